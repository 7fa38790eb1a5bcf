#include "open/open_request.h"

#include "platform/platform.h"

namespace tovik::open {

std::string json_string(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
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
    out += '"';
    return out;
}

std::string open_message(std::string_view url, std::string_view secret) {
    return "{\"url\":" + json_string(url) + ",\"secret\":" + json_string(secret) + "}";
}

Status send_open_request(std::int32_t port, std::string_view secret, std::string_view url) {
    if (port < 0 || port > 65535)
        return ChainedError("invalid socket address: localhost:" + std::to_string(port));
    return platform::tcp_send("localhost", port, open_message(url, secret), open_connect_limit,
                              open_write_limit);
}

}  // namespace tovik::open
