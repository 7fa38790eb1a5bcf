// POSIX implementation of the loopback connection: the socket at the other
// end of a connection is asked of the kernel's socket diagnostics by its
// address, its process found among the descriptors of the editor's.
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <variant>

#include "base/os_error.h"
#include "platform/loopback.h"
#include "platform/loopback_peers.h"

namespace tovik::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, for poll().
int millis_left(Clock::time_point deadline) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 60000));
}

// Waits until `fd` is writable; 1, 0 on time-out, or -1 with errno set.
int wait_writable(int fd, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, millis_left(deadline));
        if (ready >= 0 || errno != EINTR) return ready;
    }
}

// The socket whose local and remote pairs are `local` and `remote`, asked
// of the kernel's socket diagnostics by its exact address: one request,
// however many sockets the machine has. No row where the kernel names none.
Result<std::vector<TcpSocketRow>> diagnosed_socket(const TcpEnd& local, const TcpEnd& remote) {
    const OwnedHandle diagnosis(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG),
                                HandleKind::socket);
    if (!diagnosis.valid()) return errno_error(errno);
    const int fd = static_cast<int>(diagnosis.get());
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = local.ipv6 ? AF_INET6 : AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0u;
    query.request.id.idiag_sport = htons(static_cast<std::uint16_t>(local.port));
    query.request.id.idiag_dport = htons(static_cast<std::uint16_t>(remote.port));
    std::memcpy(query.request.id.idiag_src, local.address.data(), local.ipv6 ? 16 : 4);
    std::memcpy(query.request.id.idiag_dst, remote.address.data(), remote.ipv6 ? 16 : 4);
    // As arriving on the loopback device (its index is always 1), so that a
    // socket bound to that device is found too.
    query.request.id.idiag_if = 1;
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (::send(fd, &query, sizeof query, 0) < 0) return errno_error(errno);
    alignas(nlmsghdr) char buffer[8192];
    ssize_t n;
    do n = ::recv(fd, buffer, sizeof buffer, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return errno_error(n < 0 ? errno : EIO);
    const auto length = static_cast<unsigned>(n);
    const auto* h = reinterpret_cast<const nlmsghdr*>(buffer);
    if (!NLMSG_OK(h, length)) return errno_error(EIO);
    if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (error->error == -ENOENT) return std::vector<TcpSocketRow>();
        return errno_error(error->error < 0 ? -error->error : EIO);
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return errno_error(EIO);
    const auto& m = *static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    const bool ipv6 = m.idiag_family == AF_INET6;
    TcpSocketRow row;
    row.local = tcp_end(ipv6, reinterpret_cast<const std::uint8_t*>(m.id.idiag_src), ntohs(m.id.idiag_sport));
    row.remote =
        tcp_end(ipv6, reinterpret_cast<const std::uint8_t*>(m.id.idiag_dst), ntohs(m.id.idiag_dport));
    // Only a full connected socket carries its owner: a half-open one and one
    // its process has closed are listed with user 0 and no inode.
    row.established = m.idiag_state == TCP_ESTABLISHED;
    row.listening = m.idiag_state == TCP_LISTEN;
    row.owner = m.idiag_inode;
    row.uid = m.idiag_uid;
    return std::vector<TcpSocketRow>{row};
}

// Whether process `pid` holds a descriptor of the socket with `inode`; the
// walk ends as soon as it is found (an editor holds many descriptors).
Result<bool> holds_socket(std::uint64_t pid, std::uint64_t inode) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return errno_error(errno);
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    bool found = false;
    while (!found) {
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) break;
        if (entry->d_name[0] == '.') continue;
        char target[64];
        const ssize_t n = ::readlinkat(::dirfd(listing), entry->d_name, target, sizeof target);
        found = n == static_cast<ssize_t>(wanted.size()) && std::string_view(target, wanted.size()) == wanted;
    }
    ::closedir(listing);
    return found;
}

Result<ConnectionEnds> ends_of(int fd) {
    sockaddr_storage local{}, remote{};
    socklen_t local_length = sizeof local, remote_length = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_length) != 0)
        return errno_error(errno);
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

// Nothing when the socket at the other end of `ours` is our user's and, when
// `pid` is given and a process holds that socket, that process's.
std::optional<std::string> peer_not_owned(const ConnectionEnds& ours, std::optional<std::uint64_t> pid) {
    const std::string where = tcp_end_text(ours.remote);
    auto rows = diagnosed_socket(ours.remote, ours.local);
    if (!rows)
        return "the socket at the other end of the connection to " + where +
               " cannot be looked up: " + rows.error().message();
    auto found = peer_row(*rows, ours);
    if (const auto* why = std::get_if<std::string>(&found)) return *why;
    const auto& peer = std::get<TcpSocketRow>(found);
    // No inode while the connection waits in its listener's queue: then its
    // owner is the one of the listener holding that queue (older kernels list
    // such a socket with user 0, whoever listens), and so is the process
    // that will take it.
    std::uint64_t holder = peer.owner;
    std::uint64_t user = peer.uid;
    if (holder == 0) {
        auto listener = diagnosed_socket(peer.local, TcpEnd{peer.local.ipv6, {}, 0});
        if (!listener)
            return "the listener at " + where + " cannot be looked up: " + listener.error().message();
        if (listener->empty() || !listener->front().listening)
            return "the system lists no listener holding the connection to " + where;
        holder = listener->front().owner;
        user = listener->front().uid;
    }
    if (user != static_cast<std::uint64_t>(::geteuid()))
        return "the socket at the other end of the connection to " + where + " belongs to user " +
               std::to_string(user);
    if (!pid) return std::nullopt;
    auto held = holds_socket(*pid, holder);
    if (!held)
        return "the descriptors of process " + std::to_string(*pid) +
               " cannot be read: " + held.error().message();
    if (!*held)
        return "the socket at the other end of the connection to " + where + " is not process " +
               std::to_string(*pid) + "'s";
    return std::nullopt;
}

}  // namespace

Result<TcpConnection> connect_loopback(Loopback address, int port, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    sockaddr_in ipv4{};
    sockaddr_in6 ipv6{};
    const sockaddr* peer;
    socklen_t peer_length;
    if (address == Loopback::ipv4) {
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(static_cast<std::uint16_t>(port));
        ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        peer = reinterpret_cast<const sockaddr*>(&ipv4);
        peer_length = sizeof ipv4;
    } else {
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_port = htons(static_cast<std::uint16_t>(port));
        ipv6.sin6_addr = in6addr_loopback;
        peer = reinterpret_cast<const sockaddr*>(&ipv6);
        peer_length = sizeof ipv6;
    }
    const int fd = ::socket(peer->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errno_error(errno);
    TcpConnection connection(fd, address, port);
    int error = ::connect(fd, peer, peer_length) == 0 ? 0 : errno;
    if (error == EINPROGRESS) {
        const int ready = wait_writable(fd, deadline);
        if (ready == 0)
            return ChainedError("timed out connecting to " + loopback_text(address, port),
                                ErrorKind::timeout);
        socklen_t length = sizeof error;
        if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    }
    if (error != 0) return errno_error(error);
    return connection;
}

std::optional<std::string> peer_not_owned_by(const TcpConnection& connection, std::uint64_t pid) {
    auto ends = ends_of(static_cast<int>(connection.handle()));
    if (!ends)
        return "the ends of the connection to " + loopback_text(connection.address(), connection.port()) +
               " cannot be read: " + ends.error().message();
    return peer_not_owned(*ends, pid);
}

std::optional<std::string> peer_not_ours(const ConnectionEnds& ours) {
    return peer_not_owned(ours, std::nullopt);
}

Status send_all(const TcpConnection& connection, std::string_view bytes, std::chrono::milliseconds limit) {
    const int fd = static_cast<int>(connection.handle());
    const auto deadline = Clock::now() + limit;
    while (!bytes.empty()) {
        const int ready = wait_writable(fd, deadline);
        if (ready < 0) return errno_error(errno);
        if (ready == 0)
            return ChainedError(
                "timed out writing to " + loopback_text(connection.address(), connection.port()),
                ErrorKind::timeout);
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return errno_error(n < 0 ? errno : EPIPE);
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return success();
}

}  // namespace tovik::platform
