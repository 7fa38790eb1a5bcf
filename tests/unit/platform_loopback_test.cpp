// The loopback connection of the open request: which socket is at the
// other end of a connection, whose it is, and peers that hang (one that
// never accepts and one that accepts but never reads), which end within the
// caller's limits as time-out errors.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "platform/loopback.h"
#include "platform/loopback_peers.h"

#ifndef _WIN32  // the peers are made with POSIX sockets
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace tovik::platform {
namespace {

using namespace std::chrono_literals;

// The length of the address picks the family: 16 bytes make an IPv6 end, and the tests pass four
// bytes for IPv4.
TcpEnd end_at(std::vector<std::uint8_t> address, int port) {
    return tcp_end(address.size() == 16, address.data(), port);
}

TEST(LoopbackPeers, AddressesAsTheSystemListsThem) {
    // The bytes are in network order. The mapped address is ten zero bytes, two of 0xff and then
    // the IPv4 address, which reads ::ffff:127.0.0.1. In v6_other, byte 14 is the high half of the
    // last group, so 0x0a there gives 0x0a00, printed as "a00".
    std::vector<std::uint8_t> v6_loopback(16, 0), v6_mapped(16, 0), v6_other(16, 0);
    v6_loopback[15] = 1;
    v6_mapped[10] = v6_mapped[11] = 0xff;
    v6_mapped[12] = 127;
    v6_mapped[15] = 1;
    v6_other[0] = 0xfe;
    v6_other[1] = 0x80;
    v6_other[14] = 0x0a;
    // An IPv4 peer of an IPv6 socket compares as the IPv4 address it is.
    EXPECT_EQ(end_at(v6_mapped, 80), end_at({127, 0, 0, 1}, 80));
    // Both are loopback addresses, but of different families, so they must not match; only the
    // mapped form is folded into IPv4.
    EXPECT_NE(end_at(v6_loopback, 80), end_at({127, 0, 0, 1}, 80));
    EXPECT_NE(end_at({127, 0, 0, 1}, 80), end_at({127, 0, 0, 1}, 81));
    EXPECT_EQ(tcp_end_text(end_at(v6_mapped, 80)), "127.0.0.1:80");
    EXPECT_EQ(tcp_end_text(end_at(v6_loopback, 8080)), "[::1]:8080");
    EXPECT_EQ(tcp_end_text(end_at(v6_other, 1)), "[fe80::a00]:1");
    EXPECT_EQ(tcp_end_text(end_at(std::vector<std::uint8_t>(16, 0), 0)), "[::]:0");

    // The mapped local address is folded into IPv4 here too, so ends parsed from text compare
    // equal to ends built from bytes.
    const auto parsed = connection_ends("::ffff:127.0.0.1", 5000, "127.0.0.1", 80);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->local, end_at({127, 0, 0, 1}, 5000));
    EXPECT_EQ(parsed->remote, end_at({127, 0, 0, 1}, 80));
    // Names are not looked up and an empty text is no address; one bad side is enough to give no
    // ends at all.
    EXPECT_FALSE(connection_ends("localhost", 5000, "127.0.0.1", 80));
    EXPECT_FALSE(connection_ends("127.0.0.1", 5000, "", 80));

    // The address forms the HTTP library reports, read alike on every host.
    const std::vector<std::uint8_t> v6_any(16, 0);
    struct Case {
        const char* text;
        std::vector<std::uint8_t> address;  // empty: not an address
    };
    // Each refused text breaks one rule: a number above 255, a leading zero, too few or too many
    // groups, a second "::", or a group of five hex digits. Brackets belong to the printed form
    // with a port and are not accepted here, and a dotted part may stand only at the end of an
    // IPv6 address.
    const Case cases[] = {
        {"127.0.0.1", {127, 0, 0, 1}},
        {"255.255.255.255", {255, 255, 255, 255}},
        {"::1", v6_loopback},
        {"0:0:0:0:0:0:0:1", v6_loopback},
        {"::", v6_any},
        {"FE80::A00", v6_other},
        {"::ffff:127.0.0.1", {127, 0, 0, 1}},
        {"256.0.0.1", {}},
        {"127.0.0.01", {}},
        {"127.0.0", {}},
        {"127.0.0.1.", {}},
        {"1::2::3", {}},
        {"1:2:3:4:5:6:7", {}},
        {"1:2:3:4:5:6:7:8:9", {}},
        {"::12345", {}},
        {"[::1]", {}},
        {":::", {}},
        {"1.2.3.4::", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The remote side is the same valid address each time, so a refusal can only come from the
        // text under test.
        const auto ends = connection_ends(c.text, 1, "127.0.0.1", 80);
        if (c.address.empty()) {
            EXPECT_FALSE(ends);
            continue;
        }
        ASSERT_TRUE(ends);
        EXPECT_EQ(ends->local, end_at(c.address, 1));
    }
}

// The other end's row is recognised by having our pair swapped: its local end is our remote end
// and its remote end is our local one. For v4 that is the row from port 80 to port 50000.
TEST(LoopbackPeers, TheRowWhosePairsMirrorTheConnection) {
    std::vector<std::uint8_t> v6_loopback(16, 0), v6_mapped(16, 0), v6_any(16, 0);
    v6_loopback[15] = 1;
    v6_mapped[10] = v6_mapped[11] = 0xff;
    v6_mapped[12] = 127;
    v6_mapped[15] = 1;
    const ConnectionEnds v4{end_at({127, 0, 0, 1}, 50000), end_at({127, 0, 0, 1}, 80)};
    const ConnectionEnds v6{end_at(v6_loopback, 50000), end_at(v6_loopback, 80)};
    // Each row made below gets a different owner number, so the owner returned tells which row was
    // chosen.
    auto row = [](TcpEnd local, TcpEnd remote, std::uint64_t owner, bool established = true) {
        TcpSocketRow r;
        r.local = local;
        r.remote = remote;
        r.owner = owner;
        r.established = established;
        return r;
    };
    const auto ours_v4 = row(v4.local, v4.remote, 1);  // our own socket is listed too
    const auto peer_v4 = row(v4.remote, v4.local, 2);
    const auto peer_v6 = row(v6.remote, v6.local, 3);
    // A listener has the right local port but no remote end, only the zero address and port 0, so
    // it must not pass for the peer.
    const auto listener_v4 = row(end_at({127, 0, 0, 1}, 80), end_at({0, 0, 0, 0}, 0), 4);
    const auto listener_v6_any = row(end_at(v6_any, 80), end_at(v6_any, 0), 5);
    const auto peer_mapped = row(end_at(v6_mapped, 80), end_at(v6_mapped, 50000), 6);
    // It shares the server's end with v4 and differs only in the client port, 50001 instead of
    // 50000, so matching the local end alone would pick it wrongly.
    const auto other_connection = row(v4.remote, end_at({127, 0, 0, 1}, 50001), 7);
    const auto closing_peer = row(v4.remote, v4.local, 8, false);

    const std::string no_socket = "the system lists no socket at the other end of the connection to ";
    struct Case {
        const char* name;
        std::vector<TcpSocketRow> rows;
        ConnectionEnds ours;
        std::variant<std::uint64_t, std::string> expected;  // the owner, or why none
    };
    // A match has to be single and established. With peer_v4 and peer_mapped both in the table two
    // rows mirror the connection, and the answer is a reason instead of a guess between owners 2
    // and 6. A mirrored row that is not established gets a message of its own, apart from finding
    // no row.
    const Case cases[] = {
        {"IPv4 peer", {ours_v4, listener_v4, other_connection, peer_v4}, v4, std::uint64_t{2}},
        {"IPv6 peer", {peer_v4, peer_v6}, v6, std::uint64_t{3}},
        {"taken by an IPv6 socket, addresses mapped", {ours_v4, peer_mapped}, v4, std::uint64_t{6}},
        {"only our own socket", {ours_v4}, v4, no_socket + "127.0.0.1:80"},
        {"only listeners, the connection's gone",
         {listener_v4, listener_v6_any},
         v4,
         no_socket + "127.0.0.1:80"},
        {"another connection at the port", {other_connection}, v4, no_socket + "127.0.0.1:80"},
        {"the other family only", {peer_v4}, v6, no_socket + "[::1]:80"},
        {"empty table", {}, v4, no_socket + "127.0.0.1:80"},
        {"two rows",
         {peer_v4, peer_mapped},
         v4,
         "the system lists 2 sockets at the other end of the connection to 127.0.0.1:80"},
        {"closing or half-open",
         {closing_peer},
         v4,
         "the socket at the other end of the connection to 127.0.0.1:80 is not connected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = peer_row(c.rows, c.ours);
        if (const auto* owner = std::get_if<std::uint64_t>(&c.expected)) {
            // The message is evaluated only when the assertion fails, which is when the variant
            // holds the text; reading it on success would throw.
            ASSERT_TRUE(std::holds_alternative<TcpSocketRow>(found)) << std::get<std::string>(found);
            EXPECT_EQ(std::get<TcpSocketRow>(found).owner, *owner);
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(found));
            EXPECT_EQ(std::get<std::string>(found), std::get<std::string>(c.expected));
        }
    }
}

#ifndef _WIN32
// A listener on `address` with the smallest queue; `fill` connects to it
// until a connection no longer completes, so that the next one waits.
struct Listener {
    explicit Listener(bool fill, Loopback address = Loopback::ipv4) {
        sockaddr_in6 v6{};
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
        // The pointer refers to whichever local struct fits the family. getsockname later writes
        // the chosen port into that same struct, so the filling connects below reach this listener
        // through it.
        auto* name =
            address == Loopback::ipv4 ? reinterpret_cast<sockaddr*>(&v4) : reinterpret_cast<sockaddr*>(&v6);
        socklen_t length = address == Loopback::ipv4 ? sizeof v4 : sizeof v6;
        fd = ::socket(name->sa_family, SOCK_STREAM, 0);
        // The checks are EXPECT ones because the ASSERT macros return from the function, which a
        // constructor does not allow. The port is still zero here, so the system picks a free one.
        EXPECT_EQ(::bind(fd, name, length), 0);
        EXPECT_EQ(::listen(fd, 0), 0);
        ::getsockname(fd, name, &length);
        port = ntohs(address == Loopback::ipv4 ? v4.sin_port : v6.sin6_port);
        // The bound of 256 keeps the constructor from running on without end on a system whose
        // queue does not fill.
        for (int i = 0; fill && i < 256; ++i) {
            // A non-blocking socket lets connect return at once, which leaves the waiting to the
            // poll below and its own limit.
            const int filler = ::socket(name->sa_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
            fillers.push_back(filler);
            ::connect(filler, name, length);
            pollfd p{filler, POLLOUT, 0};
            // Poll returns 0 when the socket did not become writable within 300 ms, which means
            // that this connection is left waiting and the queue is full.
            if (::poll(&p, 1, 300) == 0) break;
        }
    }
    // The fillers stay open until here, since closing them earlier could free places in the queue
    // and let the connection under test complete.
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
        // The lower bound shows that the call really waited for its limit; the 10 ms of slack
        // allow for rounding between timers.
        EXPECT_GE(waited, 390ms);
    }
    {
        SCOPED_TRACE("accepts but never reads");
        // The queue is left unfilled, so the system completes the handshake by itself and the
        // connect succeeds although the test never calls accept.
        Listener peer(false, Loopback::ipv6);
        auto connection = connect_loopback(Loopback::ipv6, peer.port, 400ms);
        ASSERT_TRUE(connection.ok()) << connection.error().message();
        const auto start = std::chrono::steady_clock::now();
        // The data is 64 MiB. Once the buffers on both sides are full nothing drains them, and the
        // send can make no further progress.
        auto sent = send_all(*connection, huge, 400ms);
        const auto waited = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(sent.ok());
        EXPECT_TRUE(sent.error().has_kind(ErrorKind::timeout)) << sent.error().message();
        EXPECT_EQ(sent.error().message(), "timed out writing to [::1]:" + std::to_string(peer.port));
        EXPECT_GE(waited, 390ms);
    }

    // A refusal is the system's error, at once.
    Listener closed(false);
    // Binding and then closing gives a port that had a listener a moment ago and now has none, so
    // a connect to it is refused rather than left waiting.
    const int port = closed.port;
    ::close(closed.fd);
    // The destructor closes fd again, and by then the old number could belong to another
    // descriptor; closing -1 merely fails.
    closed.fd = -1;
    auto refused = connect_loopback(Loopback::ipv4, port, 400ms);
    ASSERT_FALSE(refused.ok());
    // 111 is the number of ECONNREFUSED on Linux, so the expected text holds for that system.
    EXPECT_EQ(refused.error().message(), "Connection refused (os error 111)");
}

// The sockets here are this process's own: the one at the other end of a
// connection belongs to it and to no other process, on either address,
// while the connection waits in the listener's queue and once accepted.
// Once that socket is closed, the connection has nobody to send to.
TEST(PlatformLoopback, PeerIsTheProcessHoldingTheSocketAtTheOtherEnd) {
    const auto own = static_cast<std::uint64_t>(::getpid());
    // The parent is another real process that does not hold the socket, which makes its id a
    // believable wrong owner.
    const auto parent = static_cast<std::uint64_t>(::getppid());
    for (const auto address : {Loopback::ipv4, Loopback::ipv6}) {
        Listener peer(false, address);
        const std::string where = loopback_text(address, peer.port);
        SCOPED_TRACE(where);
        const std::string not_parents = "the socket at the other end of the connection to " + where +
                                        " is not process " + std::to_string(parent) + "'s";
        auto connection = connect_loopback(address, peer.port, 2s);
        ASSERT_TRUE(connection.ok()) << connection.error().message();
        {
            SCOPED_TRACE("queued");
            // An empty result means that the process does own the peer socket; otherwise the text
            // says why not.
            EXPECT_EQ(peer_not_owned_by(*connection, own), std::nullopt);
            // The socket is found here as well, so the reason must name the wrong process and not
            // a missing socket.
            EXPECT_EQ(peer_not_owned_by(*connection, parent), not_parents);
        }
        const int accepted = ::accept(peer.fd, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        {
            SCOPED_TRACE("accepted");
            EXPECT_EQ(peer_not_owned_by(*connection, own), std::nullopt);
            EXPECT_EQ(peer_not_owned_by(*connection, parent), not_parents);
        }
        ::close(accepted);
        // Our own end is still open, so the closed socket stays listed in a closing state. The
        // expected reason is therefore "not connected" and not that no socket was found.
        EXPECT_EQ(peer_not_owned_by(*connection, own),
                  "the socket at the other end of the connection to " + where + " is not connected");
    }
}

// A listener on a wildcard address takes loopback connections too (an IPv6
// one on "::" those to 127.0.0.1 as well, unless it is IPv6-only, when the
// peer socket shows the addresses mapped), and the socket it gives is found
// at the other end; so are the ends of a connection named as text.
TEST(PlatformLoopback, PeerOfAListenerOnAWildcardAddressIsFound) {
    struct Case {
        bool ipv6_socket;
        Loopback connect_to;
    };
    // The fourth combination is left out because an IPv4 socket cannot take a connection to ::1.
    for (const Case c :
         {Case{false, Loopback::ipv4}, Case{true, Loopback::ipv4}, Case{true, Loopback::ipv6}}) {
        SCOPED_TRACE((c.ipv6_socket ? "[::] from " : "0.0.0.0 from ") +
                     std::string(c.connect_to == Loopback::ipv4 ? "127.0.0.1" : "::1"));
        const int fd = ::socket(c.ipv6_socket ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        // The zeroed address is the wildcard and the zeroed port asks for a free one, so only the
        // family needs setting.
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
        const int accepted = ::accept(fd, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        EXPECT_EQ(peer_not_owned_by(*connection, static_cast<std::uint64_t>(::getpid())), std::nullopt);
        const auto parent = static_cast<std::uint64_t>(::getppid());
        EXPECT_EQ(peer_not_owned_by(*connection, parent),
                  "the socket at the other end of the connection to " + loopback_text(c.connect_to, port) +
                      " is not process " + std::to_string(parent) + "'s");

        // sockaddr_storage is large enough for both families, and the family that getsockname
        // fills in decides which port field is read.
        sockaddr_storage local{};
        socklen_t local_length = sizeof local;
        ::getsockname(static_cast<int>(connection->handle()), reinterpret_cast<sockaddr*>(&local),
                      &local_length);
        const int local_port =
            ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(local).sin6_port
                                              : reinterpret_cast<sockaddr_in&>(local).sin_port);
        const char* loopback = c.connect_to == Loopback::ipv4 ? "127.0.0.1" : "::1";
        // The local port is the one the system gave our socket, so the text names exactly the
        // connection made above, seen from the client's side.
        const auto ends = connection_ends(loopback, local_port, loopback, port);
        ASSERT_TRUE(ends);
        // This check starts from the two ends alone, without the connection's handle, and must
        // find the accepted socket all the same.
        EXPECT_EQ(peer_not_ours(*ends), std::nullopt);
        ::close(accepted);
        *connection = TcpConnection();
        ::close(fd);
    }
}
#endif

}  // namespace
}  // namespace tovik::platform
