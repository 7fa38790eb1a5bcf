// The head of an answer as the HTTP library hands it over, one line at a
// time: the status line of each response (interim and redirect ones
// included), its header lines, and the blank line that ends it. Kept apart
// from the transfer so that the rules can be read, and tested, as text.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovik::http {

struct ResponseHead {
    int status = 0;
    std::string status_text;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string url;  // final URL
    long redirects = 0;
};

// What has been read of an answer so far.
struct HeadReading {
    // Whether a 3xx answer naming a Location is followed (so that its head
    // is not the answer's).
    bool following = true;
    // The head of the response in progress; once `complete`, the final one.
    ResponseHead head;
    bool in_head = false;        // a status line was read, its blank line not yet
    bool location_seen = false;  // the head in progress names a Location
    bool complete = false;       // the final response's head has ended
};

// Takes one line, line ending included, as the library delivers it.
// `library_status` is the library's status code of the response the line
// belongs to: the status is never read from the text, so a header line
// that looks like a status line changes nothing. The reason phrase comes
// from the first line of each response only. Lines after the final head
// (trailers) are ignored.
void read_head_line(HeadReading& reading, std::string_view line, long library_status);

// The reason phrase of a status line ("HTTP/1.1 404 Not Found" gives
// "Not Found"); empty when there is none.
std::string reason_phrase(std::string_view status_line);

}  // namespace tovik::http
