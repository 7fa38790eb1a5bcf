// Which listening socket takes a connection made to a loopback address: the
// rule by which loopback_posix.cpp and loopback_windows.cpp find the
// listener behind a connection in the system's table of listening sockets.
// Pure, tested on every host.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/loopback.h"

namespace tovik::platform {

// A listening TCP socket as the system lists it.
struct ListeningSocket {
    bool ipv6 = false;
    std::array<std::uint8_t, 16> address{};  // an IPv4 address in the first four bytes
    int port = 0;
    std::uint64_t owner = 0;  // the owning process (Windows) or the socket's inode (Linux)
    std::uint64_t uid = 0;    // the owning user (Linux)
};

namespace loopback_rules {

enum class Match { none, wildcard, exact };

inline Match match(const ListeningSocket& socket, Loopback address) {
    const auto& a = socket.address;
    auto zeros = [&](int from, int to) {
        for (int i = from; i < to; ++i)
            if (a[static_cast<std::size_t>(i)] != 0) return false;
        return true;
    };
    // ::ffff:a.b.c.d, the form an IPv6 socket gives IPv4 peers.
    const bool mapped = socket.ipv6 && zeros(0, 10) && a[10] == 0xff && a[11] == 0xff;
    if (address == Loopback::ipv4) {
        const std::size_t at = socket.ipv6 ? 12 : 0;
        if (!socket.ipv6 || mapped) {
            if (a[at] == 127 && a[at + 1] == 0 && a[at + 2] == 0 && a[at + 3] == 1) return Match::exact;
            if (zeros(static_cast<int>(at), static_cast<int>(at) + 4)) return Match::wildcard;
            return Match::none;
        }
        // An IPv6 socket on "::" may take IPv4 connections too, unless it
        // was made IPv6-only, which the tables do not tell.
        return zeros(0, 16) ? Match::wildcard : Match::none;
    }
    if (!socket.ipv6) return Match::none;
    if (zeros(0, 15) && a[15] == 1) return Match::exact;
    return zeros(0, 16) ? Match::wildcard : Match::none;
}

}  // namespace loopback_rules

// The sockets of `listening` that may have taken a connection to
// `address`:`port`: those bound to that very address when there are any (the
// system prefers them), else those bound to a wildcard address.
inline std::vector<ListeningSocket> listeners_taking(const std::vector<ListeningSocket>& listening,
                                                     Loopback address, int port) {
    std::vector<ListeningSocket> exact, wildcard;
    for (const auto& socket : listening) {
        if (socket.port != port) continue;
        const auto m = loopback_rules::match(socket, address);
        if (m == loopback_rules::Match::exact)
            exact.push_back(socket);
        else if (m == loopback_rules::Match::wildcard)
            wildcard.push_back(socket);
    }
    return exact.empty() ? wildcard : exact;
}

}  // namespace tovik::platform
