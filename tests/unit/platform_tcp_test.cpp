// The loopback connection of the open request: which listener takes a
// connection, whose it is, and peers that hang (one that never accepts and
// one that accepts but never reads), which end within the caller's limits
// as time-out errors.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/loopback.h"
#include "platform/loopback_listeners.h"

#ifndef _WIN32  // the peers are made with POSIX sockets
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace tovik::platform {
namespace {

using namespace std::chrono_literals;

ListeningSocket bound(std::vector<std::uint8_t> address, int port) {
    ListeningSocket socket;
    socket.ipv6 = address.size() == 16;
    std::copy(address.begin(), address.end(), socket.address.begin());
    socket.port = port;
    socket.owner = address.size() * 1000 + address.back();
    return socket;
}

TEST(LoopbackListeners, TheSystemsChoiceOfListenerForAConnection) {
    const std::vector<std::uint8_t> v4_loopback = {127, 0, 0, 1}, v4_any = {0, 0, 0, 0},
                                    v4_other = {127, 0, 0, 2};
    std::vector<std::uint8_t> v6_loopback(16, 0), v6_any(16, 0), v6_mapped(16, 0), v6_mapped_any(16, 0);
    v6_loopback[15] = 1;
    for (auto* mapped : {&v6_mapped, &v6_mapped_any}) (*mapped)[10] = (*mapped)[11] = 0xff;
    v6_mapped[12] = 127;
    v6_mapped[15] = 1;

    struct Row {
        const char* name;
        std::vector<ListeningSocket> listening;
        Loopback address;
        std::vector<std::uint64_t> takers;  // owners
    };
    // The expected owners are compared in order. The mapped addresses yield the same numbers as
    // the plain IPv6 ones, 16001 and 16000, so a row must not list both kinds if it is to tell
    // them apart.
    const Row rows[] = {
        {"IPv4 exact", {bound(v4_loopback, 80), bound(v6_loopback, 80)}, Loopback::ipv4, {4001}},
        {"IPv6 exact", {bound(v4_loopback, 80), bound(v6_loopback, 80)}, Loopback::ipv6, {16001}},
        {"another port", {bound(v4_loopback, 81)}, Loopback::ipv4, {}},
        {"another IPv4 loopback address", {bound(v4_other, 80)}, Loopback::ipv4, {}},
        {"exact before wildcard", {bound(v4_any, 80), bound(v4_loopback, 80)}, Loopback::ipv4, {4001}},
        {"IPv4 wildcard", {bound(v4_any, 80)}, Loopback::ipv4, {4000}},
        {"IPv6 wildcard takes IPv4 too", {bound(v6_any, 80)}, Loopback::ipv4, {16000}},
        {"IPv6 wildcard", {bound(v6_any, 80)}, Loopback::ipv6, {16000}},
        {"IPv4 wildcard never takes IPv6", {bound(v4_any, 80)}, Loopback::ipv6, {}},
        {"IPv4-mapped loopback", {bound(v6_mapped, 80)}, Loopback::ipv4, {16001}},
        {"IPv4-mapped wildcard", {bound(v6_mapped_any, 80)}, Loopback::ipv4, {16000}},
        {"IPv4-mapped never takes IPv6", {bound(v6_mapped, 80)}, Loopback::ipv6, {}},
        {"every wildcard counts", {bound(v4_any, 80), bound(v6_any, 80)}, Loopback::ipv4, {4000, 16000}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::uint64_t> owners;
        // The connection is to port 80 in every row, so the listener on 81 has to yield an empty
        // list.
        for (const auto& taker : listeners_taking(row.listening, row.address, 80))
            owners.push_back(taker.owner);
        EXPECT_EQ(owners, row.takers);
    }
}

#ifndef _WIN32
// A listener on `address` with the smallest queue; `fill` connects to it
// until a connection no longer completes, so that the next one waits.
struct Listener {
    // The port stays 0 in both addresses, so bind lets the system pick a free one and tests
    // running side by side do not collide.
    explicit Listener(bool fill, Loopback address = Loopback::ipv4) {
        sockaddr_in6 v6{};
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
        // Points into the address of the chosen family. getsockname later writes the real port
        // through it, and the filling connections then use that same address.
        auto* name =
            address == Loopback::ipv4 ? reinterpret_cast<sockaddr*>(&v4) : reinterpret_cast<sockaddr*>(&v6);
        socklen_t length = address == Loopback::ipv4 ? sizeof v4 : sizeof v6;
        fd = ::socket(name->sa_family, SOCK_STREAM, 0);
        EXPECT_EQ(::bind(fd, name, length), 0);
        // Nothing ever calls accept on this socket. The system completes connections by itself
        // until the queue is full, so even a backlog of 0 can let some through.
        EXPECT_EQ(::listen(fd, 0), 0);
        ::getsockname(fd, name, &length);
        port = ntohs(address == Loopback::ipv4 ? v4.sin_port : v6.sin6_port);
        // Without `fill` the loop does not run at all; the limit of 256 ends it if the queue never
        // seems to fill.
        for (int i = 0; fill && i < 256; ++i) {
            // Non-blocking, so that connect returns at once and the poll below decides whether the
            // connection completed.
            const int filler = ::socket(name->sa_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
            // Kept open until the destructor, since the queue has to remain full while the test
            // connects.
            fillers.push_back(filler);
            ::connect(filler, name, length);
            pollfd p{filler, POLLOUT, 0};
            // Zero means that the socket did not become writable within 300 ms: the handshake is
            // stuck, and the next connection will wait as well.
            if (::poll(&p, 1, 300) == 0) break;
        }
    }
    // A test that closes `fd` itself must set it to -1 first, so that this close fails on an
    // invalid number instead of hitting a reused one.
    ~Listener() {
        for (int filler : fillers) ::close(filler);
        ::close(fd);
    }
    int fd = -1;
    int port = 0;
    std::vector<int> fillers;
};

TEST(PlatformLoopback, HungPeersEndInATimeOut) {
    // More than any socket buffers take: a peer that never reads stalls it.
    const std::string huge(std::size_t{64} << 20, 'm');
    {
        SCOPED_TRACE("never accepts");
        Listener peer(true);
        const auto start = std::chrono::steady_clock::now();
        auto connection = connect_loopback(Loopback::ipv4, peer.port, 400ms);
        const auto waited = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(connection.ok());
        EXPECT_TRUE(connection.error().has_kind(ErrorKind::timeout)) << connection.error().message();
        EXPECT_EQ(connection.error().message(),
                  "timed out connecting to " + loopback_text(Loopback::ipv4, peer.port));
        // The lower bound shows that the error came from waiting, not from an early failure; it
        // leaves 10 ms of slack under the 400 ms limit.
        EXPECT_GE(waited, 390ms);
    }
    {
        SCOPED_TRACE("accepts but never reads");
        // The queue is left empty, so the system completes the connection though no code accepts
        // it, and what is sent piles up in the socket buffers.
        Listener peer(false, Loopback::ipv6);
        auto connection = connect_loopback(Loopback::ipv6, peer.port, 400ms);
        ASSERT_TRUE(connection.ok()) << connection.error().message();
        const auto start = std::chrono::steady_clock::now();
        // The 64 MiB cannot fit in the buffers, so sending stops partway and must give up when the
        // limit is reached.
        auto sent = send_all(*connection, huge, 400ms);
        const auto waited = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(sent.ok());
        EXPECT_TRUE(sent.error().has_kind(ErrorKind::timeout)) << sent.error().message();
        EXPECT_EQ(sent.error().message(), "timed out writing to [::1]:" + std::to_string(peer.port));
        EXPECT_GE(waited, 390ms);
    }

    // A refusal is the system's error, at once.
    Listener closed(false);
    // Once its only listener is closed, this port has nobody listening, and a connection to it is
    // refused instead of left waiting.
    const int port = closed.port;
    ::close(closed.fd);
    // Keeps the destructor from closing the old number again, which the socket of the next
    // connection may have been given meanwhile.
    closed.fd = -1;
    auto refused = connect_loopback(Loopback::ipv4, port, 400ms);
    ASSERT_FALSE(refused.ok());
    // The number 111 is ECONNREFUSED on Linux, so this text is specific to that system.
    EXPECT_EQ(refused.error().message(), "Connection refused (os error 111)");
}

// The listeners here are this process's own: they belong to it and to no
// other process, on either address.
TEST(PlatformLoopback, ListenerOwnerIsTheProcessHoldingIt) {
    for (const auto address : {Loopback::ipv4, Loopback::ipv6}) {
        const std::string where = address == Loopback::ipv4 ? "127.0.0.1" : "::1";
        SCOPED_TRACE(where);
        Listener peer(false, address);
        auto connection = connect_loopback(address, peer.port, 2s);
        ASSERT_TRUE(connection.ok()) << connection.error().message();
        // An empty optional means that the listener does belong to the given process; otherwise
        // the text says why not.
        EXPECT_EQ(listener_not_owned_by(*connection, static_cast<std::uint64_t>(::getpid())), std::nullopt);
        // The parent is a real process with another number, so the refusal below is about who
        // holds the socket, not about a process that does not exist.
        const auto parent = static_cast<std::uint64_t>(::getppid());
        EXPECT_EQ(listener_not_owned_by(*connection, parent),
                  "the listener on " + where + " is not a socket of process " + std::to_string(parent));
        // Asking for the owner must leave the connection usable.
        EXPECT_TRUE(send_all(*connection, "hello", 2s).ok());
    }
}

// A listener on a wildcard address takes loopback connections too (an IPv6
// one on "::" those to 127.0.0.1 as well, unless it is IPv6-only), and it is
// found behind them.
TEST(PlatformLoopback, ListenerOnAWildcardAddressIsFoundBehindTheConnection) {
    struct Case {
        bool ipv6_socket;
        Loopback connect_to;
    };
    for (const Case c :
         {Case{false, Loopback::ipv4}, Case{true, Loopback::ipv4}, Case{true, Loopback::ipv6}}) {
        const std::string where = c.connect_to == Loopback::ipv4 ? "127.0.0.1" : "::1";
        SCOPED_TRACE((c.ipv6_socket ? "[::] from " : "0.0.0.0 from ") + where);
        const int fd = ::socket(c.ipv6_socket ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        const int off = 0;
        if (c.ipv6_socket) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        auto* name = c.ipv6_socket ? reinterpret_cast<sockaddr*>(&v6) : reinterpret_cast<sockaddr*>(&v4);
        socklen_t length = c.ipv6_socket ? sizeof v6 : sizeof v4;
        ASSERT_EQ(::bind(fd, name, length), 0);
        ASSERT_EQ(::listen(fd, 4), 0);
        ::getsockname(fd, name, &length);
        const int port = ntohs(c.ipv6_socket ? v6.sin6_port : v4.sin_port);
        auto connection = connect_loopback(c.connect_to, port, 2s);
        ASSERT_TRUE(connection.ok()) << connection.error().message();
        // The connection's far end is a loopback address while the listener is bound to the
        // wildcard, so a search for the exact address alone would miss it.
        EXPECT_EQ(listener_not_owned_by(*connection, static_cast<std::uint64_t>(::getpid())), std::nullopt);
        const auto parent = static_cast<std::uint64_t>(::getppid());
        // The message names the address connected to, not the wildcard the socket is bound to.
        EXPECT_EQ(listener_not_owned_by(*connection, parent),
                  "the listener on " + where + " is not a socket of process " + std::to_string(parent));
        *connection = TcpConnection();
        ::close(fd);
    }
}
#endif

}  // namespace
}  // namespace tovik::platform
