/*
 * Encodes text for a URL path byte by byte, so that a ship id stays one segment: a slash inside it
 * becomes %2F.
 */
#include "dock/requests.h"

namespace tovik::dock {

std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        // A negative char would shift to a negative index; as unsigned, byte 0xC3 gives %C3.
        const auto u = static_cast<unsigned char>(c);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 0xf];
        }
    }
    return out;
}

std::string ship_path_segment(std::string_view ship_id) {
    // Dot segments would be resolved away by the HTTP client.
    if (ship_id == ".") return "%2E";
    // percent_encode leaves dots as they are, so it could not do this.
    if (ship_id == "..") return "%2E%2E";
    return percent_encode(ship_id);
}

}  // namespace tovik::dock
