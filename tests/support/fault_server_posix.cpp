// POSIX implementation of tests/support/fault_server.h.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/fault_server.h"

namespace tovik::test {
namespace {

// Waits up to 100 ms for `fd` to be readable; false on time-out.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // poll() also reports a hang-up or an error as an event, so a closed peer counts as readable
    // and the following recv() tells what happened.
    return ::poll(&p, 1, 100) > 0;
}

// Sends everything unless the peer goes away or the server stops; a peer
// that stops reading cannot block the server's shutdown.
bool send_all(int fd, const std::string& bytes, const std::atomic<bool>& stopping) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        if (stopping) return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        // Writable means only that some room is free, and a blocking send of a large block could
        // still hang. MSG_DONTWAIT makes it take what fits, and MSG_NOSIGNAL turns a vanished peer
        // into an error instead of a SIGPIPE.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

FaultServer::FaultServer(Choose choose) : choose_(std::move(choose)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The port is left at 0, so the system picks a free one, read back below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0)
        throw std::runtime_error("bind or listen failed");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

FaultServer::~FaultServer() {
    // Set first, since each loop runs until it sees the flag. The acceptor is joined before the
    // connections because it is the one that adds to that list.
    stopping_ = true;
    acceptor_.join();
    for (auto& connection : connections_) connection.join();
    ::close(listener_);
}

std::vector<std::string> FaultServer::requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

void FaultServer::accept_loop() {
    while (!stopping_) {
        if (!readable(listener_)) continue;
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) continue;
        std::lock_guard<std::mutex> guard(lock_);
        connections_.emplace_back([this, connection] { serve(connection); });
    }
}

void FaultServer::serve(int connection) {
    // The request head, and the body as far as its length says.
    std::string received;
    std::size_t head_end = std::string::npos;
    while (!stopping_ && head_end == std::string::npos) {
        if (!readable(connection)) continue;
        char buffer[4096];
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
        head_end = received.find("\r\n\r\n");
    }
    // The peer left or the server stopped before the head was complete: the request is not
    // recorded and `choose_` is not asked.
    if (head_end == std::string::npos) {
        ::close(connection);
        return;
    }
    const std::string line = received.substr(0, received.find("\r\n"));
    int index = 0;
    {
        // Number and entry are taken under one lock, so `index` is the request's position in
        // requests() even when connections overlap; the first gets 0.
        std::lock_guard<std::mutex> guard(lock_);
        index = static_cast<int>(requests_.size());
        requests_.push_back(line);
    }
    // Called without the lock, so it may call requests(), but also from several connection threads
    // at once: a callable that keeps state must guard it.
    const FaultAnswer answer = choose_(line, index);
    using Kind = FaultAnswer::Kind;
    switch (answer.kind) {
        case Kind::answer:
            send_all(connection,
                     "HTTP/1.1 " + std::to_string(answer.status) + " Status\r\nContent-Length: " +
                         std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n" + answer.body,
                     stopping_);
            break;
        case Kind::reset: {
            // Lingering switched on with a time of zero makes the close() after the switch send a
            // reset instead of an orderly end.
            const linger abort_on_close{1, 0};
            ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
            break;
        }
        case Kind::raw:
            send_all(connection, answer.body, stopping_);
            break;
        case Kind::raw_then_silent:
            if (!send_all(connection, answer.body, stopping_)) break;
            [[fallthrough]];
        case Kind::silent:
            // Reads and discards whatever the peer still sends, so that its closing is noticed and
            // the thread need not wait for the server to stop.
            while (!stopping_) {
                if (!readable(connection)) continue;
                char buffer[256];
                if (::recv(connection, buffer, sizeof buffer, 0) <= 0) break;
            }
            break;
        case Kind::endless_body: {
            // Without a Content-Length the body lasts until the connection closes, so the client
            // has no end to expect.
            if (!send_all(connection, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n", stopping_))
                break;
            // Whole copies are joined until the chunk holds at least 65536 bytes: a 10-byte body
            // is repeated 6554 times, giving 65540. An empty body becomes spaces, as the loop
            // would otherwise never finish.
            std::string chunk;
            while (chunk.size() < 65536) chunk += answer.body.empty() ? std::string(" ") : answer.body;
            // The condition does the sending; the loop ends when the peer goes away or the server
            // stops.
            while (!stopping_ && send_all(connection, chunk, stopping_)) {
            }
            break;
        }
        case Kind::trickled_head: {
            if (!send_all(connection, "HTTP/1.1 200 OK\r\n", stopping_)) break;
            for (int line = 0; !stopping_; ++line) {
                // The pause is slept in 20 ms slices, so a long one does not delay the server's
                // shutdown. With a pause of zero the lines follow each other at once.
                const auto next = std::chrono::steady_clock::now() + answer.pause;
                while (!stopping_ && std::chrono::steady_clock::now() < next)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (!send_all(connection, "X-Line-" + std::to_string(line) + ": more\r\n", stopping_)) break;
            }
            break;
        }
        case Kind::endless_header: {
            if (!send_all(connection, "HTTP/1.1 200 OK\r\nX-Endless: ", stopping_)) break;
            // The chunk holds no line break, so the client never sees this header line end.
            const std::string chunk(65536, 'a');
            while (!stopping_ && send_all(connection, chunk, stopping_)) {
            }
            break;
        }
    }
    ::close(connection);
}

}  // namespace tovik::test
