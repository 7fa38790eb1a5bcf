// The response head as the HTTP library hands it over: any lines, with any
// status the library reports, give a head whose status is a three-digit
// code or none, and nothing after the final head changes it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/response_head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (text.empty()) return 0;
    tovik::http::HeadReading reading;
    reading.following = (text.front() & 1) != 0;
    text.remove_prefix(1);
    // Each line is preceded by two bytes of the status the library reports.
    while (text.size() >= 2) {
        const long status =
            static_cast<long>(static_cast<std::uint8_t>(text[0]) << 8 | static_cast<std::uint8_t>(text[1])) -
            1000;
        text.remove_prefix(2);
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
        text.remove_prefix(line.size());
        const bool was_complete = reading.complete;
        const tovik::http::ResponseHead before = reading.head;
        tovik::http::read_head_line(reading, line, status);
        if (was_complete && (reading.head.status != before.status || reading.head.headers != before.headers))
            std::abort();
        const int code = reading.head.status;
        if (code != 0 && (code < 100 || code > 999)) std::abort();
        if (reading.head.status_text.find('\n') != std::string::npos) std::abort();
    }
    return 0;
}
