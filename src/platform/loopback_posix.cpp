// POSIX implementation of the loopback connection: the listener behind a
// connection is found in the kernel's socket diagnostics (or /proc/net),
// its owner among the descriptors of the editor's process.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "base/os_error.h"
#include "platform/loopback.h"
#include "platform/loopback_listeners.h"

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

struct DescriptorCloser {
    int fd;
    ~DescriptorCloser() { ::close(fd); }
};

// A question to the kernel's socket diagnostics about listening TCP sockets.
struct ListenerQuery {
    nlmsghdr header;
    inet_diag_req_v2 request;
};
ListenerQuery listener_query(int family, int flags) {
    ListenerQuery query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = static_cast<std::uint16_t>(flags);
    query.request.sdiag_family = static_cast<std::uint8_t>(family);
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = 1u << 10;  // TCP_LISTEN
    return query;
}

ListeningSocket listening_socket(const inet_diag_msg& m) {
    ListeningSocket socket;
    socket.ipv6 = m.idiag_family == AF_INET6;
    std::memcpy(socket.address.data(), m.id.idiag_src, socket.ipv6 ? 16 : 4);
    socket.port = ntohs(m.id.idiag_sport);
    socket.owner = m.idiag_inode;
    socket.uid = m.idiag_uid;
    return socket;
}

// The listening socket that takes connections to `address`:`port`, looked up
// by the kernel as for an incoming connection: one bound to that very
// address before one bound to a wildcard address, an IPv6 socket for IPv4
// only where it takes IPv4 too. (Of a group of sockets sharing the port,
// which only one user can form, one is named.) Nothing where the kernel
// names none: then no listener is there, or the diagnostics for the family
// are not available, which the kernel does not tell apart.
Result<std::optional<ListeningSocket>> diagnosed_listener(Loopback address, int port) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return errno_error(errno);
    DescriptorCloser closer{fd};
    auto query = listener_query(address == Loopback::ipv4 ? AF_INET : AF_INET6, NLM_F_REQUEST);
    query.request.id.idiag_sport = htons(static_cast<std::uint16_t>(port));
    if (address == Loopback::ipv4)
        query.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    else
        std::memcpy(query.request.id.idiag_src, &in6addr_loopback, sizeof in6addr_loopback);
    // As arriving on the loopback device (its index is always 1), so that a
    // socket bound to that device is weighed as for the real connection.
    query.request.id.idiag_if = 1;
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (::send(fd, &query, sizeof query, 0) < 0) return errno_error(errno);
    alignas(nlmsghdr) char buffer[8192];
    ssize_t n;
    do n = ::recv(fd, buffer, sizeof buffer, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return errno_error(n < 0 ? errno : EIO);
    auto length = static_cast<unsigned>(n);
    const auto* h = reinterpret_cast<const nlmsghdr*>(buffer);
    if (!NLMSG_OK(h, length)) return errno_error(EIO);
    if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (error->error == -ENOENT) return std::optional<ListeningSocket>();
        return errno_error(error->error < 0 ? -error->error : EIO);
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return errno_error(EIO);
    return std::optional<ListeningSocket>(
        listening_socket(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h))));
}

// All listening TCP sockets, from the kernel's socket diagnostics: only the
// listening ones are walked, however many connections the machine has.
Result<std::vector<ListeningSocket>> diagnosed_listeners(bool with_ipv4) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return errno_error(errno);
    DescriptorCloser closer{fd};
    std::vector<ListeningSocket> found;
    for (const int family : {AF_INET, AF_INET6}) {
        if (family == AF_INET && !with_ipv4) continue;
        const auto query = listener_query(family, NLM_F_REQUEST | NLM_F_DUMP);
        if (::send(fd, &query, sizeof query, 0) < 0) return errno_error(errno);
        alignas(nlmsghdr) char buffer[16384];
        for (bool done = false; !done;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return errno_error(n < 0 ? errno : EIO);
            auto length = static_cast<unsigned>(n);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length);
                 h = NLMSG_NEXT(h, length)) {
                if (h->nlmsg_type == NLMSG_DONE) {
                    done = true;
                    break;
                }
                if (h->nlmsg_type == NLMSG_ERROR) {
                    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                    return errno_error(error->error < 0 ? -error->error : EIO);
                }
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
                found.push_back(listening_socket(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h))));
            }
        }
    }
    return found;
}

// The same from /proc/net/tcp and tcp6, where socket diagnostics are not
// available (the kernel module missing, a sandbox refusing netlink).
Result<std::vector<ListeningSocket>> listed_listeners(bool with_ipv4) {
    std::vector<ListeningSocket> found;
    for (const bool ipv6 : {false, true}) {
        if (!ipv6 && !with_ipv4) continue;
        const char* table = ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp";
        const int fd = ::open(table, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (ipv6 && errno == ENOENT) continue;  // IPv6 is off
            return errno_error(errno);
        }
        DescriptorCloser closer{fd};
        std::string text;
        char buffer[16384];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno_error(errno);
            text.append(buffer, static_cast<size_t>(n));
        }
        // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...",
        // the address as the kernel's 32-bit words in hexadecimal.
        std::istringstream lines(text);
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string slot, local, remote, state, queues, timer, retransmits;
            std::uint64_t uid = 0, timeout = 0, inode = 0;
            if (!(words >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                  timeout >> inode))
                continue;
            const auto colon = local.find(':');
            const std::size_t words_of_address = ipv6 ? 4 : 1;
            if (state != "0A" || colon != 8 * words_of_address) continue;
            ListeningSocket socket;
            socket.ipv6 = ipv6;
            for (std::size_t i = 0; i < words_of_address; ++i) {
                const auto word = static_cast<std::uint32_t>(std::stoul(local.substr(8 * i, 8), nullptr, 16));
                std::memcpy(socket.address.data() + 4 * i, &word, 4);
            }
            socket.port = static_cast<int>(std::stoul(local.substr(colon + 1), nullptr, 16));
            socket.owner = inode;
            socket.uid = uid;
            found.push_back(socket);
        }
    }
    return found;
}

// Whether process `pid` holds a descriptor of each of `sockets`; the walk
// ends as soon as all are found (an editor holds many descriptors).
Result<bool> holds_sockets(std::uint64_t pid, const std::vector<ListeningSocket>& sockets) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return errno_error(errno);
    std::vector<bool> found(sockets.size(), false);
    std::size_t missing = sockets.size();
    static constexpr std::string_view prefix = "socket:[";
    while (missing > 0) {
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) break;
        if (entry->d_name[0] == '.') continue;
        char target[64];
        const ssize_t n = ::readlinkat(::dirfd(listing), entry->d_name, target, sizeof target - 1);
        if (n <= static_cast<ssize_t>(prefix.size()) || std::string_view(target, prefix.size()) != prefix)
            continue;
        target[n] = '\0';
        const std::uint64_t inode = std::strtoull(target + prefix.size(), nullptr, 10);
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            if (!found[i] && sockets[i].owner == inode) {
                found[i] = true;
                --missing;
            }
        }
    }
    ::closedir(listing);
    return missing == 0;
}

}  // namespace

std::string loopback_text(Loopback address, int port) {
    return (address == Loopback::ipv4 ? "127.0.0.1:" : "[::1]:") + std::to_string(port);
}

void TcpConnection::close() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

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

std::optional<std::string> listener_not_owned_by(const TcpConnection& connection, std::uint64_t pid) {
    const bool ipv4 = connection.address() == Loopback::ipv4;
    const std::string where = ipv4 ? "127.0.0.1" : "::1";
    // The kernel's own lookup names the one listener; where it names none,
    // the listeners are listed and the rule of the lookup applied to them.
    std::vector<ListeningSocket> takers;
    if (auto found = diagnosed_listener(connection.address(), connection.port()); found && *found) {
        takers.push_back(**found);
    } else {
        auto listening = diagnosed_listeners(ipv4);
        if (!listening) listening = listed_listeners(ipv4);
        if (!listening)
            return "the listeners on " + where + " cannot be listed: " + listening.error().message();
        takers = listeners_taking(*listening, connection.address(), connection.port());
    }
    if (takers.empty()) return "the system lists no listener on " + where;
    const auto own_uid = static_cast<std::uint64_t>(::geteuid());
    for (const auto& taker : takers)
        if (taker.uid != own_uid)
            return "the listener on " + where + " belongs to user " + std::to_string(taker.uid);
    auto held = holds_sockets(pid, takers);
    if (!held)
        return "the descriptors of process " + std::to_string(pid) +
               " cannot be read: " + held.error().message();
    if (!*held) return "the listener on " + where + " is not a socket of process " + std::to_string(pid);
    return std::nullopt;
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
