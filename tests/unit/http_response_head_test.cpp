// Reading a response head as the HTTP library delivers it: which status
// line counts, where the reason phrase comes from, when the head is the
// answer's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/response_head.h"

namespace tovik::http {
namespace {

struct Line {
    std::string text;
    long status;  // the library's code for the response the line belongs to
};

// Plays the library's part by feeding the lines one at a time into the same reading, so whatever
// one head leaves behind is still there when the next one begins. The following flag is set before
// the first line because it decides whether a redirect's head counts as the answer.
HeadReading read(const std::vector<Line>& lines, bool following = true) {
    HeadReading reading;
    reading.following = following;
    for (const auto& line : lines) read_head_line(reading, line.text, line.status);
    return reading;
}

TEST(ResponseHead, TheStatusIsTheLibrarysAndTheReasonComesFromTheFinalStatusLine) {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        std::vector<Line> lines;
        bool following;
        bool complete;
        // Expected from the code passed along with the lines, not from their text: in the second
        // row a line reads 200, but the code stays 404. In the last row the codes 1000 and -1
        // leave 0, though the head still completes and its reason is still read.
        int status;
        std::string reason;
        // Compared as an ordered list, with names as received. A continuation line joins the value
        // before it with one space, so "one" and "two" give "one two". A line without a colon adds
        // nothing, while a header with an empty value is kept.
        Headers headers;
    };
    // The rows differ mainly in which blank line completes the reading. The 100 head and the
    // followed 302 with a Location are passed over, and nothing of them remains, so a later status
    // line has to clear what was gathered. With following off, or without a Location as in the 304
    // row, the 3xx head is itself the answer. Once complete, the reading ignores further lines,
    // even one that looks like a status line.
    const Case cases[] = {
        {"a plain answer",
         {{"HTTP/1.1 200 OK\r\n", 200}, {"Content-Length: 3\r\n", 200}, {"\r\n", 200}},
         true,
         true,
         200,
         "OK",
         {{"Content-Length", "3"}}},
        {"a header that looks like a status line changes nothing",
         {{"HTTP/1.1 404 Not Found\r\n", 404}, {"HTTP/1.1 200: OK\r\n", 404}, {"\r\n", 404}},
         true,
         true,
         404,
         "Not Found",
         {{"HTTP/1.1 200", "OK"}}},
        {"an interim answer, then the real one",
         {{"HTTP/1.1 100 Continue\r\n", 100},
          {"\r\n", 100},
          {"HTTP/1.1 201 Created\r\n", 201},
          {"X-A: 1\r\n", 201},
          {"\r\n", 201}},
         true,
         true,
         201,
         "Created",
         {{"X-A", "1"}}},
        {"a followed redirect leaves only the final head",
         {{"HTTP/1.1 302 Found\r\n", 302},
          {"Location: /b\r\n", 302},
          {"\r\n", 302},
          {"HTTP/1.0 203 Non-Authoritative Information\r\n", 203},
          {"\r\n", 203}},
         true,
         true,
         203,
         "Non-Authoritative Information",
         {}},
        {"a redirect that is not followed is the answer",
         {{"HTTP/1.1 307 Temporary Redirect\r\n", 307},
          {"Location: http://elsewhere/\r\n", 307},
          {"\r\n", 307}},
         false,
         true,
         307,
         "Temporary Redirect",
         {{"Location", "http://elsewhere/"}}},
        {"a 3xx without a Location is the answer",
         {{"HTTP/1.1 304 Not Modified\r\n", 304}, {"\r\n", 304}},
         true,
         true,
         304,
         "Not Modified",
         {}},
        {"no reason phrase, white space trimmed, folded and odd lines",
         {{"HTTP/1.1 500\r\n", 500},
          {"X-Long:  one \r\n", 500},
          {"\t two\r\n", 500},
          {"no colon here\r\n", 500},
          {"X-Empty:\r\n", 500},
          {"\n", 500}},
         true,
         true,
         500,
         "",
         {{"X-Long", "one two"}, {"X-Empty", ""}}},
        {"trailers after the head are not headers",
         {{"HTTP/1.1 200 OK\r\n", 200},
          {"\r\n", 200},
          {"HTTP/1.1 500 Bad\r\n", 500},
          {"X-Trailer: t\r\n", 500}},
         true,
         true,
         200,
         "OK",
         {}},
        {"a head not yet ended",
         {{"HTTP/1.1 200 OK\r\n", 200}, {"X-A: 1\r\n", 200}},
         true,
         false,
         200,
         "OK",
         {{"X-A", "1"}}},
        {"a status the library did not give is no status",
         {{"HTTP/1.1 1000 OK\r\n", 1000}, {"\r\n", -1}},
         true,
         true,
         0,
         "OK",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HeadReading reading = read(c.lines, c.following);
        EXPECT_EQ(reading.complete, c.complete);
        EXPECT_EQ(reading.head.status, c.status);
        EXPECT_EQ(reading.head.status_text, c.reason);
        EXPECT_EQ(reading.head.headers, c.headers);
    }
}

TEST(ResponseHead, ReasonPhrase) {
    EXPECT_EQ(reason_phrase("HTTP/1.1 404 Not Found\r\n"), "Not Found");
    // A colon inside the reason belongs to it; in the table above, "HTTP/1.1 200: OK" is a header
    // because the colon comes right after the code.
    EXPECT_EQ(reason_phrase("HTTP/1.1 200 OK: fine  \r\n"), "OK: fine");
    EXPECT_EQ(reason_phrase("HTTP/1.1 200\r\n"), "");
    EXPECT_EQ(reason_phrase("HTTP/1.1 200 \r\n"), "");
    // The version has to open the line, so a status line inside a header's value gives no reason.
    EXPECT_EQ(reason_phrase("X-Header: HTTP/1.1 200 OK"), "");
    EXPECT_EQ(reason_phrase(""), "");
}

}  // namespace
}  // namespace tovik::http
