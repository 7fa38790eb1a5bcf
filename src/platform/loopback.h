// The loopback connection to a running editor: connecting to it, telling
// whether the socket at the other end is the editor's, and sending it a
// request. Implemented by loopback_posix.cpp and loopback_windows.cpp, with
// the text forms both share in loopback.cpp; the rule that picks the socket at the other end of a connection
// from the system's table is loopback_peers.h.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/handle.h"

namespace tovik::platform {

// The two loopback addresses. "localhost" means both and is loopback by
// definition, so they are connected to directly: no resolver and no hosts
// file take part.
enum class Loopback { ipv4, ipv6 };

// "127.0.0.1:PORT" or "[::1]:PORT".
std::string loopback_text(Loopback address, int port);

// A connected TCP socket, closed when destroyed.
class TcpConnection {
public:
    TcpConnection() = default;
    TcpConnection(std::intptr_t socket, Loopback address, int port)
        : socket_(socket, HandleKind::socket), address_(address), port_(port) {}

    std::intptr_t handle() const { return socket_.get(); }
    Loopback address() const { return address_; }
    int port() const { return port_; }

private:
    OwnedHandle socket_;
    Loopback address_ = Loopback::ipv4;
    int port_ = 0;
};

// Connects to `address`:`port`. Running out of `limit` is an error of kind
// ErrorKind::timeout; a refusal is the operating system's error.
[[nodiscard]] Result<TcpConnection> connect_loopback(Loopback address, int port,
                                                     std::chrono::milliseconds limit);

// One end of a TCP connection. An IPv4 address is in the first four bytes.
struct TcpEnd {
    bool ipv6 = false;
    std::array<std::uint8_t, 16> address{};
    int port = 0;
    friend bool operator==(const TcpEnd&, const TcpEnd&) = default;
};

// "127.0.0.1:80" or "[::1]:80" (the longest run of zero groups shortened).
std::string tcp_end_text(const TcpEnd& end);

// Both ends of a connection as our socket sees them.
struct ConnectionEnds {
    TcpEnd local;
    TcpEnd remote;
};

// The ends of a connection another part of the program made, from the
// addresses as text ("127.0.0.1", "::1"); nothing when one is not an address.
std::optional<ConnectionEnds> connection_ends(std::string_view local_address, int local_port,
                                              std::string_view remote_address, int remote_port);

// Nothing when the socket at the other end of `connection` itself belongs
// to process `pid` (on Linux: to our own user, and to the process once it
// has accepted the connection, which is when the kernel can tell);
// otherwise why not, or why that socket cannot be named exactly, as a short
// text naming the address. Any local user can listen on the loopback
// address the editor left free at the editor's port and take a connection
// there, so nothing may be written before this is known.
std::optional<std::string> peer_not_owned_by(const TcpConnection& connection, std::uint64_t pid);

// Nothing when the socket at the other end of the connection between
// `ours.local` and `ours.remote` (made by other code, still open) belongs to
// our own user; otherwise why not, or why it cannot be told, as above.
std::optional<std::string> peer_not_ours(const ConnectionEnds& ours);

// Writes all of `bytes`; running out of `limit` is an error of kind
// ErrorKind::timeout. Nothing is read.
[[nodiscard]] Status send_all(const TcpConnection& connection, std::string_view bytes,
                              std::chrono::milliseconds limit);

}  // namespace tovik::platform
