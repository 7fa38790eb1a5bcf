// The parts of the loopback service both hosts share: the text forms of
// addresses.
#include "platform/loopback.h"

namespace tovik::platform {

std::string loopback_text(Loopback address, int port) {
    return (address == Loopback::ipv4 ? "127.0.0.1:" : "[::1]:") + std::to_string(port);
}

std::string tcp_end_text(const TcpEnd& end) {
    std::string text;
    if (!end.ipv6) {
        for (std::size_t i = 0; i < 4; ++i) text += (i ? "." : "") + std::to_string(end.address[i]);
        return text + ":" + std::to_string(end.port);
    }
    unsigned groups[8];
    for (std::size_t i = 0; i < 8; ++i) groups[i] = end.address[2 * i] * 256u + end.address[2 * i + 1];
    int run_start = -1, run_length = 0;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > run_length && j - i > 1) run_start = i, run_length = j - i;
        i = j == i ? i + 1 : j;
    }
    static constexpr char digits[] = "0123456789abcdef";
    text = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == run_start) {
            text += "::";
            i += run_length - 1;
            continue;
        }
        if (i > 0 && i != run_start + run_length) text += ':';
        std::string group;
        for (unsigned g = groups[i]; g != 0 || group.empty(); g /= 16)
            group.insert(group.begin(), digits[g % 16]);
        text += group;
    }
    return text + "]:" + std::to_string(end.port);
}

}  // namespace tovik::platform
