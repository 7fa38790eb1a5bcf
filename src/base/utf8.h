// UTF-8 checks shared by every host.
#pragma once

#include <string>
#include <string_view>

namespace tovik {

bool is_valid_utf8(std::string_view text);
// The length of the well-formed UTF-8 sequence that starts at byte `at` of
// `text`, or 0 when none does there.
size_t utf8_sequence_length(std::string_view text, size_t at);
// Invalid sequences replaced by U+FFFD, one per maximal invalid subpart.
std::string lossy_utf8(std::string_view text);
// Appends the UTF-8 form of the code point `c`.
void append_utf8(std::string& out, char32_t c);

}  // namespace tovik
