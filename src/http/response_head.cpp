#include "http/response_head.h"

#include "base/ascii.h"

namespace tovik::http {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && (is_blank(text.back()) || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// Status codes have three digits; anything else is no status.
int status_of(long library_status) {
    return library_status >= 100 && library_status <= 999 ? static_cast<int>(library_status) : 0;
}

}  // namespace

std::string reason_phrase(std::string_view status_line) {
    const std::string_view line = trim(status_line);
    if (line.substr(0, 5) != "HTTP/") return {};
    const auto version_end = line.find(' ');
    if (version_end == std::string_view::npos) return {};
    const auto code_end = line.find(' ', version_end + 1);
    if (code_end == std::string_view::npos) return {};
    return std::string(trim(line.substr(code_end + 1)));
}

void read_head_line(HeadReading& reading, std::string_view line, long library_status) {
    if (reading.complete) return;
    if (!reading.in_head) {
        // The first line of a response: an earlier (interim or redirect)
        // response is over.
        if (trim(line).empty()) return;
        reading.head = ResponseHead{};
        reading.location_seen = false;
        reading.in_head = true;
        reading.head.status = status_of(library_status);
        reading.head.status_text = reason_phrase(line);
        return;
    }
    if (trim(line).empty()) {
        reading.in_head = false;
        const int status = status_of(library_status);
        reading.head.status = status;
        if (status >= 100 && status < 200) return;  // interim response; the real one follows
        // The library follows this one to the next response.
        if (reading.following && status >= 300 && status < 400 && reading.location_seen) return;
        reading.complete = true;
        return;
    }
    // An obsolete folded line continues the previous header's value.
    if (is_blank(line.front())) {
        if (!reading.head.headers.empty()) {
            std::string& value = reading.head.headers.back().second;
            const std::string_view more = trim(line);
            if (!value.empty() && !more.empty()) value += ' ';
            value += more;
        }
        return;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string name(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    if (equals_ignoring_case(name, "location") && !value.empty()) reading.location_seen = true;
    reading.head.headers.emplace_back(std::move(name), std::move(value));
}

}  // namespace tovik::http
