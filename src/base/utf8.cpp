#include "base/utf8.h"

#include <cstdint>

namespace tovik {
namespace {

// Length of the valid sequence at `i`, or 0 when it is invalid. Follows the
// well-formed table of the Unicode standard (no overlongs, no surrogates).
size_t valid_sequence(std::string_view s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t b0 = byte(i);
    if (b0 < 0x80) return 1;
    size_t length;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF)
        length = 2;
    else if (b0 == 0xE0)
        length = 3, lo = 0xA0;
    else if (b0 >= 0xE1 && b0 <= 0xEC)
        length = 3;
    else if (b0 == 0xED)
        length = 3, hi = 0x9F;
    else if (b0 >= 0xEE && b0 <= 0xEF)
        length = 3;
    else if (b0 == 0xF0)
        length = 4, lo = 0x90;
    else if (b0 >= 0xF1 && b0 <= 0xF3)
        length = 4;
    else if (b0 == 0xF4)
        length = 4, hi = 0x8F;
    else
        return 0;
    if (i + 1 >= s.size() || byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (size_t k = 2; k < length; ++k)
        if (i + k >= s.size() || (byte(i + k) & 0xC0) != 0x80) return 0;
    return length;
}

// Length of the maximal subpart of an invalid sequence at `i` (at least 1).
size_t invalid_subpart(std::string_view s, size_t i) {
    // The lead byte plus as many continuation bytes as would still be valid.
    size_t k = 1;
    while (k < 4 && i + k < s.size()) {
        std::string prefix(s.substr(i, k + 1));
        // Pad with continuation bytes to see whether this prefix could be valid.
        std::string padded = prefix + std::string(4, '\x80');
        size_t len = valid_sequence(padded, 0);
        if (len == 0 || len <= k) break;
        ++k;
    }
    return k;
}

}  // namespace

size_t utf8_sequence_length(std::string_view text, size_t at) { return valid_sequence(text, at); }

bool is_valid_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        size_t n = valid_sequence(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t n = valid_sequence(text, i);
        if (n != 0) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += invalid_subpart(text, i);
        }
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace tovik
