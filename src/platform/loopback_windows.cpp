// Windows implementation of the loopback connection: the listener behind a
// connection is found in the system's table of listening sockets, which
// names the owning process.
// The Windows headers depend on this order (winsock2.h before windows.h).
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/loopback.h"
#include "platform/loopback_listeners.h"
#include "platform/windows_native.h"

namespace tovik::platform {
namespace {

using native::os_error;

}  // namespace

// ---- loopback connection to a running editor ------------------------------

namespace {

using Clock = std::chrono::steady_clock;

Status start_sockets() {
    static std::once_flag started;
    static int startup_error = 0;
    std::call_once(started, [] {
        WSADATA data;
        startup_error = ::WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (startup_error != 0) return os_error(static_cast<DWORD>(startup_error));
    return success();
}

ChainedError socket_error() { return os_error(static_cast<DWORD>(::WSAGetLastError())); }

// Waits until `s` is writable (connected) or failed, up to `deadline`:
// 1 writable, 0 time-out, -1 failed (connect errors show in the except set).
int wait_writable(SOCKET s, Clock::time_point deadline) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const long long bounded = std::clamp<long long>(ms, 0, 60000);
    timeval limit{static_cast<long>(bounded / 1000), static_cast<long>(bounded % 1000 * 1000)};
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    const int ready = ::select(0, nullptr, &writable, &failed, &limit);
    if (ready == 0) return 0;
    if (ready < 0 || FD_ISSET(s, &failed)) return -1;
    return 1;
}

// The system's table of listening TCP sockets of one address family, with
// the process that owns each.
template <typename Table>
Result<std::vector<char>> listener_table(ULONG family) {
    std::vector<char> buffer(sizeof(Table) + 64 * sizeof(MIB_TCP6ROW_OWNER_PID));
    for (int attempt = 0; attempt < 8; ++attempt) {
        DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD rc =
            ::GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
        if (rc == NO_ERROR) return buffer;
        if (rc != ERROR_INSUFFICIENT_BUFFER) return os_error(rc);
        buffer.resize(size + 16 * sizeof(MIB_TCP6ROW_OWNER_PID));  // the table may grow meanwhile
    }
    return ChainedError("the table of listening sockets kept growing");
}

Result<std::vector<ListeningSocket>> listening_sockets(bool with_ipv4) {
    std::vector<ListeningSocket> found;
    if (with_ipv4) {
        auto buffer = listener_table<MIB_TCPTABLE_OWNER_PID>(AF_INET);
        if (!buffer) return buffer.error();
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer->data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID& row = table->table[i];
            ListeningSocket socket;
            std::memcpy(socket.address.data(), &row.dwLocalAddr, 4);
            socket.port = ntohs(static_cast<u_short>(row.dwLocalPort));
            socket.owner = row.dwOwningPid;
            found.push_back(socket);
        }
    }
    auto buffer = listener_table<MIB_TCP6TABLE_OWNER_PID>(AF_INET6);
    if (!buffer) return buffer.error();
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer->data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
        ListeningSocket socket;
        socket.ipv6 = true;
        std::memcpy(socket.address.data(), row.ucLocalAddr, 16);
        socket.port = ntohs(static_cast<u_short>(row.dwLocalPort));
        socket.owner = row.dwOwningPid;
        found.push_back(socket);
    }
    return found;
}

}  // namespace

std::string loopback_text(Loopback address, int port) {
    return (address == Loopback::ipv4 ? "127.0.0.1:" : "[::1]:") + std::to_string(port);
}

void TcpConnection::close() {
    if (handle_ != -1) ::closesocket(static_cast<SOCKET>(handle_));
    handle_ = -1;
}

Result<TcpConnection> connect_loopback(Loopback address, int port, std::chrono::milliseconds limit) {
    if (auto started = start_sockets(); !started) return started.error();
    const auto deadline = Clock::now() + limit;
    sockaddr_in ipv4{};
    sockaddr_in6 ipv6{};
    const sockaddr* peer;
    int peer_length;
    if (address == Loopback::ipv4) {
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(static_cast<u_short>(port));
        ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        peer = reinterpret_cast<const sockaddr*>(&ipv4);
        peer_length = sizeof ipv4;
    } else {
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_port = htons(static_cast<u_short>(port));
        ipv6.sin6_addr.s6_addr[15] = 1;  // ::1
        peer = reinterpret_cast<const sockaddr*>(&ipv6);
        peer_length = sizeof ipv6;
    }
    const SOCKET s =
        ::WSASocketW(peer->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return socket_error();
    TcpConnection connection(static_cast<std::intptr_t>(s), address, port);
    u_long non_blocking = 1;
    if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) return socket_error();
    if (::connect(s, peer, peer_length) == 0) return connection;
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return socket_error();
    const int ready = wait_writable(s, deadline);
    if (ready == 1) return connection;
    if (ready == 0)
        return ChainedError("timed out connecting to " + loopback_text(address, port), ErrorKind::timeout);
    int error = 0;
    int length = sizeof error;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
    return error != 0 ? os_error(static_cast<DWORD>(error)) : socket_error();
}

std::optional<std::string> listener_not_owned_by(const TcpConnection& connection, std::uint64_t pid) {
    const bool ipv4 = connection.address() == Loopback::ipv4;
    const std::string where = ipv4 ? "127.0.0.1" : "::1";
    auto listening = listening_sockets(ipv4);
    if (!listening) return "the listeners on " + where + " cannot be listed: " + listening.error().message();
    const auto takers = listeners_taking(*listening, connection.address(), connection.port());
    if (takers.empty()) return "the system lists no listener on " + where;
    for (const auto& taker : takers)
        if (taker.owner != pid)
            return "the listener on " + where + " belongs to process " + std::to_string(taker.owner);
    return std::nullopt;
}

Status send_all(const TcpConnection& connection, std::string_view bytes, std::chrono::milliseconds limit) {
    const auto s = static_cast<SOCKET>(connection.handle());
    const auto deadline = Clock::now() + limit;
    while (!bytes.empty()) {
        const int chunk = static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20));
        const int n = ::send(s, bytes.data(), chunk, 0);
        if (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) {
            const int ready = wait_writable(s, deadline);
            if (ready == 1) continue;
            if (ready == 0)
                return ChainedError(
                    "timed out writing to " + loopback_text(connection.address(), connection.port()),
                    ErrorKind::timeout);
            return socket_error();
        }
        if (n <= 0) return socket_error();
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    // An orderly end of the stream, so the peer reads all we wrote.
    ::shutdown(s, SD_SEND);
    return success();
}

}  // namespace tovik::platform
