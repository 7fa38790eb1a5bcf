// ASCII text rules shared by every module: letter case (header and scheme
// names, host names, log directives, setting values) and percent-decoding.
// Only A-Z and a-z change case, whatever the locale: the texts compared are
// protocol and setting words, never the user's prose.
#pragma once

#include <string>
#include <string_view>

namespace tovik {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);

bool equals_ignoring_case(std::string_view a, std::string_view b);
bool ends_with_ignoring_case(std::string_view text, std::string_view tail);

// The value of a hexadecimal digit of either case; -1 for any other byte.
int hex_digit_value(char c);

// Every "%" followed by two hexadecimal digits becomes the byte they give;
// anything else, a lone or short "%" too, stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace tovik
