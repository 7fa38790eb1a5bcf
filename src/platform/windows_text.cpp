/*
 * Converts text between UTF-16 and UTF-8. The two conversions to UTF-8 share one loop, which on an
 * unpaired surrogate either gives up or substitutes U+FFFD; the way back repairs invalid input
 * first, so its decoding loop has no error path.
 */
#include "platform/windows_text.h"

#include "base/utf8.h"

namespace tovik::platform::windows_text {
namespace {

// Converts, replacing unpaired surrogates when `lossy`; false when not lossy
// and one was found.
bool convert(std::wstring_view text, std::string& out, bool lossy) {
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = static_cast<char16_t>(text[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // Each half of the pair carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600. The ++i then steps over the second half.
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(text[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            if (!lossy) return false;
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    return true;
}

}  // namespace

std::optional<std::string> to_utf8(std::wstring_view text) {
    std::string out;
    if (!convert(text, out, false)) return std::nullopt;
    return out;
}

std::string to_utf8_lossy(std::wstring_view text) {
    std::string out;
    convert(text, out, true);
    return out;
}

std::wstring to_wide(std::string_view input) {
    std::string valid;
    if (!is_valid_utf8(input)) {
        valid = lossy_utf8(input);
        // The view now points into `valid`, which is declared outside this block so that it
        // outlives the loop below.
        input = valid;
    }
    std::wstring out;
    out.reserve(input.size());
    for (size_t i = 0; i < input.size();) {
        // Looks ahead without a bounds check: the lead byte alone decides the length, which holds
        // only for valid UTF-8.
        auto b = [&](size_t k) { return static_cast<unsigned char>(input[i + k]); };
        char32_t c;
        if (b(0) < 0x80)
            c = b(0), i += 1;
        else if (b(0) < 0xE0)
            c = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F), i += 2;
        else if (b(0) < 0xF0)
            c = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), i += 3;
        else
            c = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F), i += 4;
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (c >> 10));
            out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<wchar_t>(c);
        }
    }
    return out;
}

}  // namespace tovik::platform::windows_text
