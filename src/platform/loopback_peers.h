// Which socket is at the other end of a TCP connection on this machine: the
// rule by which loopback_posix.cpp and loopback_windows.cpp pick it from
// the system's table of TCP sockets, where its address and port pairs
// mirror those of our own socket. Pure, tested on every host.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/loopback.h"

namespace tovik::platform {

// A TCP socket as the system's table lists it.
struct TcpSocketRow {
    TcpEnd local;
    TcpEnd remote;
    bool established = false;
    bool listening = false;
    std::uint64_t owner = 0;  // the owning process (Windows) or the socket's inode (Linux; 0 while no
                              // process holds it, as when it waits in a listener's queue)
    std::uint64_t uid = 0;    // the owning user (Linux)
};

// The end as the system lists it, `bytes` 4 or 16 long. An IPv4 address that
// an IPv6 socket shows as ::ffff:a.b.c.d is kept as the IPv4 address, so
// that both sides of a connection compare alike.
inline TcpEnd tcp_end(bool ipv6, const std::uint8_t* bytes, int port) {
    TcpEnd end;
    end.port = port;
    static constexpr std::uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    bool mapped = ipv6;
    for (int i = 0; mapped && i < 12; ++i) mapped = bytes[i] == mapped_prefix[i];
    if (ipv6 && !mapped) {
        end.ipv6 = true;
        for (std::size_t i = 0; i < 16; ++i) end.address[i] = bytes[i];
    } else {
        for (std::size_t i = 0; i < 4; ++i) end.address[i] = bytes[(mapped ? 12 : 0) + i];
    }
    return end;
}

// The socket at the other end of `ours`: the only row whose local end is our
// remote end and whose remote end is our local end, and which is connected
// (not closing, not half-open). Otherwise why it cannot be named, naming
// our remote end.
inline std::variant<TcpSocketRow, std::string> peer_row(const std::vector<TcpSocketRow>& rows,
                                                        const ConnectionEnds& ours) {
    const std::string where = tcp_end_text(ours.remote);
    std::vector<const TcpSocketRow*> mirrored;
    for (const auto& row : rows)
        if (row.local == ours.remote && row.remote == ours.local) mirrored.push_back(&row);
    if (mirrored.empty()) return "the system lists no socket at the other end of the connection to " + where;
    if (mirrored.size() > 1)
        return "the system lists " + std::to_string(mirrored.size()) +
               " sockets at the other end of the connection to " + where;
    if (!mirrored.front()->established)
        return "the socket at the other end of the connection to " + where + " is not connected";
    return *mirrored.front();
}

}  // namespace tovik::platform
