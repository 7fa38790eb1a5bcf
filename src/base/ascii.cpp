/*
 * Compares, converts and decodes text byte by byte, without the C library's locale-dependent
 * functions.
 */
#include "base/ascii.h"

namespace tovik {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool ends_with_ignoring_case(std::string_view text, std::string_view tail) {
    // The size test must come first: with a longer tail the unsigned subtraction would wrap.
    return tail.size() <= text.size() && equals_ignoring_case(text.substr(text.size() - tail.size()), tail);
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = ascii_lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: "%41" has size 3, so 0 + 2 < 3 holds and 4 * 16 +
        // 1 gives 65, an "A".
        const bool escape = text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
                            hex_digit_value(text[i + 2]) >= 0;
        if (escape) {
            out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
            // Skipping the digits means output is not decoded twice: "%2541" becomes "%41".
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace tovik
