/*
 * Quotes and escapes text in one pass over its bytes, after a validity check that picks either the
 * text itself or its lossy_utf8 form.
 */
#include "json/json_string.h"

#include "base/utf8.h"

namespace tovik {
namespace {

// Going byte by byte is enough: the bytes of a multi-byte UTF-8 character are all 0x80 or above,
// so none matches a case here.
void append_escaped(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += hex[byte >> 4];
                    out += hex[byte & 0xF];
                } else {
                    out += c;
                }
        }
    }
}

}  // namespace

std::string json_string(std::string_view text) {
    std::string out = "\"";
    // append_escaped copies bytes from 0x80 up unchecked, so validity must be settled first.
    if (is_valid_utf8(text))
        append_escaped(out, text);
    else
        append_escaped(out, lossy_utf8(text));
    out += '"';
    return out;
}

}  // namespace tovik
