// The loopback connection to a running editor: connecting to it, telling
// whether the listener at the far end is the editor's, and sending it a
// request. Implemented by loopback_posix.cpp and loopback_windows.cpp; the
// rule that finds the listener behind a connection is loopback_listeners.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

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
    TcpConnection(std::intptr_t handle, Loopback address, int port)
        : handle_(handle), address_(address), port_(port) {}
    TcpConnection(TcpConnection&& other) noexcept { *this = std::move(other); }
    TcpConnection& operator=(TcpConnection&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = other.handle_;
            address_ = other.address_;
            port_ = other.port_;
            other.handle_ = -1;
        }
        return *this;
    }
    ~TcpConnection() { close(); }

    std::intptr_t handle() const { return handle_; }
    Loopback address() const { return address_; }
    int port() const { return port_; }

private:
    void close();
    std::intptr_t handle_ = -1;
    Loopback address_ = Loopback::ipv4;
    int port_ = 0;
};

// Connects to `address`:`port`. Running out of `limit` is an error of kind
// ErrorKind::timeout; a refusal is the operating system's error.
[[nodiscard]] Result<TcpConnection> connect_loopback(Loopback address, int port,
                                                     std::chrono::milliseconds limit);

// Nothing when the socket listening at the far end of `connection` belongs
// to process `pid` (and, on POSIX, to our own user); otherwise why not, or
// why the owner cannot be told, as a short text naming the address. Any
// local user can listen on the loopback address the editor left free at the
// editor's port, so nothing may be written before this is known.
std::optional<std::string> listener_not_owned_by(const TcpConnection& connection, std::uint64_t pid);

// Writes all of `bytes`; running out of `limit` is an error of kind
// ErrorKind::timeout. Nothing is read.
[[nodiscard]] Status send_all(const TcpConnection& connection, std::string_view bytes,
                              std::chrono::milliseconds limit);

}  // namespace tovik::platform
