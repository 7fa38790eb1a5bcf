// The HTTP library's own diagnostic records, passed to the log under the
// library's target with every credential masked.
#pragma once

#include <string>
#include <string_view>

namespace tovik::http {

// The target of the library's records. Deliberately outside "tovik", so a
// filter for the program's own targets admits none of them.
inline constexpr std::string_view library_target = "curl";

// Whether the filter admits any library record (the library is asked for
// its records only then).
bool library_log_enabled();

// An informational text of the library, at DEBUG.
void library_text(std::string_view text);
// A block of request (`outgoing`) or response header lines, at TRACE, with
// the values of credential headers masked.
void library_headers(bool outgoing, std::string_view block);

// The header line with its value masked when the header carries a
// credential (Authorization, Proxy-Authorization, the dock token).
std::string mask_header_line(std::string_view line);

}  // namespace tovik::http
