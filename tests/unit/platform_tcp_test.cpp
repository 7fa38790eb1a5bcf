// The loopback send of the open request against peers that hang: one that
// never accepts and one that accepts but never reads. Both end within the
// limits the caller gives, as time-out errors.
#ifndef _WIN32  // the hung peers are made with POSIX sockets
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tovik::platform {
namespace {

using namespace std::chrono_literals;

// A listener on 127.0.0.1 with the smallest queue; `fill` connects to it
// until a connection no longer completes, so that the next one waits.
struct Listener {
    explicit Listener(bool fill) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd, 0), 0);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        for (int i = 0; fill && i < 256; ++i) {
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            fillers.push_back(filler);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
            pollfd p{filler, POLLOUT, 0};
            if (::poll(&p, 1, 300) == 0) break;
        }
    }
    ~Listener() {
        for (int filler : fillers) ::close(filler);
        ::close(fd);
    }
    int fd = -1;
    int port = 0;
    std::vector<int> fillers;
};

TEST(PlatformTcpSend, HungPeersEndInATimeOut) {
    struct Row {
        const char* name;
        bool fill_queue;
        std::size_t size;
        std::string expected;
    };
    // More than any socket buffers take: a peer that never reads stalls it.
    const std::size_t huge = std::size_t{64} << 20;
    const Row rows[] = {
        {"never accepts", true, 10, "timed out connecting to 127.0.0.1:"},
        {"accepts but never reads", false, huge, "timed out writing to 127.0.0.1:"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Listener peer(row.fill_queue);
        const std::string bytes(row.size, 'm');
        const auto start = std::chrono::steady_clock::now();
        auto sent = tcp_send("127.0.0.1", peer.port, bytes, 400ms, 400ms);
        const auto waited = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(sent.ok());
        EXPECT_TRUE(sent.error().has_kind(ErrorKind::timeout)) << sent.error().message();
        EXPECT_EQ(sent.error().message().rfind(row.expected, 0), 0u) << sent.error().message();
        EXPECT_GE(waited, 390ms);
    }

    // A peer that takes everything: the limits do not cut a sound send short.
    Listener sound(false);
    auto sent = tcp_send("127.0.0.1", sound.port, "hello", 400ms, 400ms);
    EXPECT_TRUE(sent.ok()) << sent.error().message();
}

}  // namespace
}  // namespace tovik::platform
#endif
