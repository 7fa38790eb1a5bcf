// UTF-8 checks shared by every host.
#pragma once

#include <string>
#include <string_view>

namespace tovik {

bool is_valid_utf8(std::string_view text);
// Invalid sequences replaced by U+FFFD, one per maximal invalid subpart.
std::string lossy_utf8(std::string_view text);
// Appends the UTF-8 form of the code point `c`.
void append_utf8(std::string& out, char32_t c);

}  // namespace tovik
