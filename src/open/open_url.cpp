#include "open/open_url.h"

namespace tovik::open {

std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        }
    }
    return out;
}

std::string open_url(const std::vector<std::string>& paths, std::string_view working_dir) {
    std::string url = "tovik://open?args_count=" + std::to_string(paths.size()) + "&";
    for (std::size_t i = 0; i < paths.size(); ++i)
        url += "arg_" + std::to_string(i) + "=" + percent_encode(paths[i]) + "&";
    url += "pwd=" + percent_encode(working_dir);
    return url;
}

}  // namespace tovik::open
