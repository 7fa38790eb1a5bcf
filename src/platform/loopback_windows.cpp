// Windows implementation of the loopback connection: the socket at the
// other end of a connection is found in the system's table of TCP
// connections, which names the owning process.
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
#include <variant>
#include <vector>

#include "platform/loopback.h"
#include "platform/loopback_peers.h"
#include "platform/windows_native.h"

namespace tovik::platform {
namespace {

using native::os_error;

}  // namespace

// ---- loopback connection to a running editor ------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// Starts Winsock once per process; startup_error keeps the outcome, so every later caller gets the
// same answer, a failure included. It has to succeed before the first socket call.
Status start_sockets() {
    static std::once_flag started;
    static int startup_error = 0;
    std::call_once(started, [] {
        WSADATA data;
        startup_error = ::WSAStartup(MAKEWORD(2, 2), &data);
    });
    // WSAStartup returns its error code directly, so it is taken from there and not from
    // WSAGetLastError.
    if (startup_error != 0) return os_error(static_cast<DWORD>(startup_error));
    return success();
}

// Must follow the failed call directly: another Winsock call in between may overwrite the thread's
// last error.
ChainedError socket_error() { return os_error(static_cast<DWORD>(::WSAGetLastError())); }

// Waits until `s` is writable (connected) or failed, up to `deadline`:
// 1 writable, 0 time-out, -1 failed (connect errors show in the except set).
int wait_writable(SOCKET s, Clock::time_point deadline) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A deadline already passed gives 0, so select only looks and returns at once; a single wait
    // lasts a minute at most.
    const long long bounded = std::clamp<long long>(ms, 0, 60000);
    // Whole seconds and the rest in microseconds: 2500 ms becomes 2 s and 500000 us.
    timeval limit{static_cast<long>(bounded / 1000), static_cast<long>(bounded % 1000 * 1000)};
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    // Winsock ignores the first argument. On return the sets hold only the sockets that are ready,
    // so membership of `failed` tells a refused connect from a finished one.
    const int ready = ::select(0, nullptr, &writable, &failed, &limit);
    if (ready == 0) return 0;
    if (ready < 0 || FD_ISSET(s, &failed)) return -1;
    return 1;
}

// The system's table of TCP sockets of one address family, every state,
// with the process that owns each.
template <typename Table>
Result<std::vector<char>> socket_table(ULONG family) {
    // Room for the header and at least 64 rows in either family, as the IPv6 row is the larger
    // one: 60 + 64 * 56 = 3644 bytes for IPv6, which fits 65 rows.
    std::vector<char> buffer(sizeof(Table) + 64 * sizeof(MIB_TCP6ROW_OWNER_PID));
    for (int attempt = 0; attempt < 8; ++attempt) {
        DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD rc =
            ::GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
        if (rc == NO_ERROR) return buffer;
        if (rc != ERROR_INSUFFICIENT_BUFFER) return os_error(rc);
        // The failed call has put the needed size in `size`; 16 spare rows make it likelier that
        // the next attempt fits. After eight attempts the function gives up, so a busy machine
        // cannot hold it forever.
        buffer.resize(size + 16 * sizeof(MIB_TCP6ROW_OWNER_PID));  // the table may grow meanwhile
    }
    return ChainedError("the table of TCP sockets kept growing");
}

// The table keeps a port in network byte order in the low 16 bits, and the upper bits may hold
// anything, so the cast drops them first. Port 8080 (0x1F90) reads as 0x901F on a little-endian
// machine, and ntohs turns it back.
int port_of(DWORD field) { return ntohs(static_cast<u_short>(field)); }

// The rows of one family's table; an IPv4 connection taken by an IPv6
// socket may be listed in the IPv6 table, with its addresses mapped.
Result<std::vector<TcpSocketRow>> tcp_sockets(bool ipv6) {
    std::vector<TcpSocketRow> rows;
    if (!ipv6) {
        auto buffer = socket_table<MIB_TCPTABLE_OWNER_PID>(AF_INET);
        if (!buffer) return buffer.error();
        // The table lies inside `buffer`, which must outlive `table` and each row reference taken
        // from it; the rows pushed below are copies.
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer->data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID& r = table->table[i];
            TcpSocketRow row;
            row.local =
                tcp_end(false, reinterpret_cast<const std::uint8_t*>(&r.dwLocalAddr), port_of(r.dwLocalPort));
            row.remote = tcp_end(false, reinterpret_cast<const std::uint8_t*>(&r.dwRemoteAddr),
                                 port_of(r.dwRemotePort));
            row.established = r.dwState == MIB_TCP_STATE_ESTAB;
            // The owner is a process id here, where the POSIX implementation stores a socket inode
            // in the same field.
            row.owner = r.dwOwningPid;
            rows.push_back(row);
        }
        return rows;
    }
    auto buffer = socket_table<MIB_TCP6TABLE_OWNER_PID>(AF_INET6);
    if (!buffer) return buffer.error();
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer->data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& r = table->table[i];
        TcpSocketRow row;
        row.local = tcp_end(true, r.ucLocalAddr, port_of(r.dwLocalPort));
        row.remote = tcp_end(true, r.ucRemoteAddr, port_of(r.dwRemotePort));
        row.established = r.dwState == MIB_TCP_STATE_ESTAB;
        row.owner = r.dwOwningPid;
        rows.push_back(row);
    }
    return rows;
}

// The row of the socket at the other end of `ours`, or why it cannot be
// named: from the table of our family, and for IPv4 from the IPv6 table
// where the IPv4 one lists none.
std::variant<TcpSocketRow, std::string> peer_socket(const ConnectionEnds& ours) {
    const std::string where = tcp_end_text(ours.remote);
    auto rows = tcp_sockets(ours.remote.ipv6);
    if (!rows) return "the TCP sockets cannot be listed: " + rows.error().message();
    auto found = peer_row(*rows, ours);
    // An IPv6 connection has no second table to try, so its answer is final, whether a row or a
    // reason.
    if (ours.remote.ipv6 || std::holds_alternative<TcpSocketRow>(found)) return found;
    auto mapped = tcp_sockets(true);
    if (!mapped) return "the TCP sockets cannot be listed: " + mapped.error().message();
    auto found_mapped = peer_row(*mapped, ours);
    // When neither table has the row, the reason from the IPv4 table is given, since that is the
    // connection's own family.
    return std::holds_alternative<TcpSocketRow>(found_mapped) ? found_mapped : found;
}

// The user a process's token names.
Result<std::vector<char>> token_user(HANDLE process) {
    // Returns the raw buffer and not the SID, because the Sid pointer in TOKEN_USER points into
    // that same buffer: callers must keep the vector alive while they use it.
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return native::last_error();
    OwnedHandle owned = native::own(token);
    // The first query passes no buffer and is expected to fail; it only fills in `size`. If it
    // leaves 0, the one-byte buffer lets the second query fail with an error to report.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<char> user(size == 0 ? 1 : size);
    if (!::GetTokenInformation(token, TokenUser, user.data(), size, &size)) return native::last_error();
    return user;
}

// Whether process `pid` runs as our user.
Result<bool> runs_as_us(DWORD pid) {
    // The limited right is enough to open the token and is granted for more processes than the
    // full query right. A process that cannot be opened, or has ended, gives an error and not
    // false, so callers can tell unknown from another user.
    OwnedHandle process = native::own(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.valid()) return native::last_error();
    auto theirs = token_user(native::raw(process));
    if (!theirs) return theirs.error();
    // GetCurrentProcess returns a pseudo handle that needs no closing, so it is not wrapped in an
    // OwnedHandle.
    auto ours = token_user(::GetCurrentProcess());
    if (!ours) return ours.error();
    // SIDs vary in length and sit behind pointers, so they are compared by content; both buffers
    // are still alive here.
    return ::EqualSid(reinterpret_cast<const TOKEN_USER*>(theirs->data())->User.Sid,
                      reinterpret_cast<const TOKEN_USER*>(ours->data())->User.Sid) != 0;
}

Result<ConnectionEnds> ends_of(SOCKET s) {
    sockaddr_storage local{}, remote{};
    int local_length = sizeof local, remote_length = sizeof remote;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
        ::getpeername(s, reinterpret_cast<sockaddr*>(&remote), &remote_length) != 0)
        return socket_error();
    // Ports are turned to host order and addresses left as network-order bytes, the same form
    // tcp_sockets gives its rows, so that peer_row can compare the two.
    auto end = [](const sockaddr_storage& name) {
        if (name.ss_family == AF_INET6) {
            const auto& v6 = reinterpret_cast<const sockaddr_in6&>(name);
            return tcp_end(true, v6.sin6_addr.s6_addr, ntohs(v6.sin6_port));
        }
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(name);
        return tcp_end(false, reinterpret_cast<const std::uint8_t*>(&v4.sin_addr), ntohs(v4.sin_port));
    };
    return ConnectionEnds{end(local), end(remote)};
}

}  // namespace

Result<TcpConnection> connect_loopback(Loopback address, int port, std::chrono::milliseconds limit) {
    if (auto started = start_sockets(); !started) return started.error();
    const auto deadline = Clock::now() + limit;
    sockaddr_in ipv4{};
    sockaddr_in6 ipv6{};
    // Points at one of the two structures above, which therefore live until connect has been
    // called.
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
    // The handle is not inheritable: a child process that inherited it would keep the connection
    // open after we close ours.
    const SOCKET s =
        ::WSASocketW(peer->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return socket_error();
    TcpConnection connection(static_cast<std::intptr_t>(s), address, port);
    // Set before connect, which would otherwise block past the deadline. The socket stays
    // non-blocking, and send_all relies on that to notice a full send buffer.
    u_long non_blocking = 1;
    if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) return socket_error();
    if (::connect(s, peer, peer_length) == 0) return connection;
    // Winsock reports a connect still under way as WSAEWOULDBLOCK, not as WSAEINPROGRESS; any
    // other code is a real failure.
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return socket_error();
    const int ready = wait_writable(s, deadline);
    if (ready == 1) return connection;
    if (ready == 0)
        return ChainedError("timed out connecting to " + loopback_text(address, port), ErrorKind::timeout);
    // A connect that fails later leaves its code on the socket, not in the thread's last error, so
    // SO_ERROR is asked first; the last error serves only when that gives 0.
    int error = 0;
    int length = sizeof error;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
    return error != 0 ? os_error(static_cast<DWORD>(error)) : socket_error();
}

// Nothing when the socket at the other end belongs to process `pid`, otherwise the reason. A
// failed lookup is a reason as well, so an unknown owner never passes for the right one.
std::optional<std::string> peer_not_owned_by(const TcpConnection& connection, std::uint64_t pid) {
    auto ends = ends_of(static_cast<SOCKET>(connection.handle()));
    if (!ends)
        return "the ends of the connection to " + loopback_text(connection.address(), connection.port()) +
               " cannot be read: " + ends.error().message();
    auto found = peer_socket(*ends);
    if (const auto* why = std::get_if<std::string>(&found)) return *why;
    const auto owner = std::get<TcpSocketRow>(found).owner;
    if (owner != pid)
        return "the socket at the other end of the connection to " + tcp_end_text(ends->remote) +
               " belongs to process " + std::to_string(owner);
    return std::nullopt;
}

// Takes bare ends and no connection, so the sockets may not have been started yet. It asks for the
// owner's user and accepts any process of ours; failing to learn that user counts as a reason too.
std::optional<std::string> peer_not_ours(const ConnectionEnds& ours) {
    if (auto started = start_sockets(); !started)
        return "the TCP sockets cannot be listed: " + started.error().message();
    auto found = peer_socket(ours);
    if (const auto* why = std::get_if<std::string>(&found)) return *why;
    // Nothing is lost by narrowing: the value came from a DWORD process id in the table.
    const auto owner = static_cast<DWORD>(std::get<TcpSocketRow>(found).owner);
    const std::string where = tcp_end_text(ours.remote);
    auto ours_too = runs_as_us(owner);
    if (!ours_too)
        return "the user of process " + std::to_string(owner) +
               ", which holds the socket at the other end of the connection to " + where +
               ", cannot be told: " + ours_too.error().message();
    if (!*ours_too)
        return "the socket at the other end of the connection to " + where + " belongs to process " +
               std::to_string(owner) + " of another user";
    return std::nullopt;
}

// Success ends our side of the stream, even for empty `bytes`, so everything must go in one call:
// a later one with data would fail. After a time-out or an error part of the data may already be
// sent.
Status send_all(const TcpConnection& connection, std::string_view bytes, std::chrono::milliseconds limit) {
    const auto s = static_cast<SOCKET>(connection.handle());
    const auto deadline = Clock::now() + limit;
    while (!bytes.empty()) {
        // send takes its length as an int, which a size_t may overflow; 2.5 MiB goes out in three
        // calls or more.
        const int chunk = static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20));
        // Sends first and waits only when the buffer is full, so the deadline is checked only when
        // a send would block.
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
        // send may take fewer bytes than offered, so only what it accepted is dropped and the loop
        // goes on with the rest.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    // An orderly end of the stream, so the peer reads all we wrote.
    ::shutdown(s, SD_SEND);
    return success();
}

}  // namespace tovik::platform
