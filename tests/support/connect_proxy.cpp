/*
 * Runs a CONNECT proxy on a loopback port. One thread accepts clients and gives each a thread of
 * its own, which does the TLS handshake if there is one, reads the request head, connects to the
 * requested port and then copies bytes both ways until a side ends. The threads share a stop flag,
 * which their waiting loops test between waits of at most 100 ms, and the request and thread
 * lists, which they change under one lock. Destruction joins the threads before it frees the TLS
 * context they use.
 */
#include "support/connect_proxy.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <openssl/ssl.h>

#include <cstdlib>
#include <stdexcept>

namespace tovik::test {
namespace {

#ifdef _WIN32
using Socket = SOCKET;
const Socket no_socket = INVALID_SOCKET;
void close_socket(Socket s) { ::closesocket(s); }
#else
using Socket = int;
const Socket no_socket = -1;
void close_socket(Socket s) { ::close(s); }
#endif

Socket as_socket(std::intptr_t s) { return static_cast<Socket>(s); }

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Waits up to 100 ms for `s` (and `other`, when given) to be readable; the
// ones that are come back set in `ready`.
bool wait_readable(Socket s, Socket other, fd_set& ready) {
    // select() overwrites the set with its result, so it is filled anew for each call.
    FD_ZERO(&ready);
    FD_SET(s, &ready);
    if (other != no_socket) FD_SET(other, &ready);
    timeval wait{0, 100 * 1000};
    // POSIX select() wants the highest descriptor plus one: for sockets 5 and 8 it gets 9. Windows
    // ignores this argument.
    const int highest = static_cast<int>(other != no_socket && other > s ? other : s);
    // A time-out and an error both give false, and callers simply test their stop flag and wait
    // again.
    return ::select(highest + 1, &ready, nullptr, nullptr, &wait) > 0;
}

// One send() may take only part of the data, so this goes on from where the last one ended. False
// means the connection is no longer usable, though some bytes may already have gone out.
bool send_all(Socket s, const char* data, std::size_t size) {
    while (size > 0) {
        const auto n = ::send(s, data, static_cast<int>(size), 0);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The client's side of a tunnel: the socket itself, or TLS over it.
class ClientSide {
public:
    // Takes ownership of both handles; `ssl` is null for a plain connection and must otherwise
    // have finished its handshake.
    ClientSide(Socket s, SSL* ssl) : s_(s), ssl_(ssl) {}
    ~ClientSide() {
        // The TLS closing message travels over the socket, so the socket is closed last. SSL_free
        // leaves it open, because SSL_set_fd does not hand over ownership.
        if (ssl_ != nullptr) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        close_socket(s_);
    }
    ClientSide(const ClientSide&) = delete;
    ClientSide& operator=(const ClientSide&) = delete;

    Socket socket() const { return s_; }
    // Bytes TLS has already taken off the socket.
    bool buffered() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }
    // A result of zero or less means the stream has ended or failed, with TLS and without.
    long receive(char* buffer, std::size_t size) {
        if (ssl_ != nullptr) return SSL_read(ssl_, buffer, static_cast<int>(size));
        return static_cast<long>(::recv(s_, buffer, static_cast<int>(size), 0));
    }
    bool send(const char* data, std::size_t size) {
        if (ssl_ == nullptr) return send_all(s_, data, size);
        while (size > 0) {
            const int n = SSL_write(ssl_, data, static_cast<int>(size));
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    Socket s_;
    SSL* ssl_;
};

// A client that stops mid-handshake must not hold the proxy for ever.
void limit_receive_wait(Socket s) {
#ifdef _WIN32
    // Windows takes this limit as a count of milliseconds, POSIX as a timeval; both branches set
    // ten seconds.
    const DWORD wait_ms = 10000;
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait_ms), sizeof wait_ms);
#else
    const timeval wait{10, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
#endif
}

}  // namespace

ConnectProxy::ConnectProxy() { listen(); }

ConnectProxy::ConnectProxy(const ProxyIdentity& tls) {
    tls_ = SSL_CTX_new(TLS_server_method());
    if (tls_ == nullptr || SSL_CTX_set_min_proto_version(tls_, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(tls_, tls.certificate.string().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, tls.key.string().c_str(), SSL_FILETYPE_PEM) != 1) {
        if (tls_ != nullptr) SSL_CTX_free(tls_);
        throw std::runtime_error("the test proxy's TLS identity could not be loaded");
    }
    listen();
}

// Both constructors end here. The accepting thread starts last, once the listener and port it and
// the tests rely on are set.
void ConnectProxy::listen() {
#ifdef _WIN32
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
#else
    // A client that hangs up while the proxy still writes (the TLS library
    // sends its session tickets after the handshake, when the launcher may
    // already have refused the certificate and closed) is a failed write
    // for that tunnel, not the end of the whole test process: its
    // stand-ins would live on holding the test runner's output pipe.
    ::signal(SIGPIPE, SIG_IGN);
#endif
    Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the system pick a free port, so tests running side by side do not collide;
    // getsockname() then tells which one it was.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (s == no_socket || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s, 16) != 0 || ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (s != no_socket) close_socket(s);
        throw std::runtime_error("the test proxy could not listen");
    }
    listener_ = static_cast<std::intptr_t>(s);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
    // The flag must be set before the join, or the accepting loop would never end. Once that
    // thread is gone nothing adds to `tunnels_`, so the list can be walked without the lock.
    stopping_ = true;
    acceptor_.join();
    close_socket(as_socket(listener_));
    for (auto& t : tunnels_) t.join();
    if (tls_ != nullptr) SSL_CTX_free(tls_);
#ifdef _WIN32
    ::WSACleanup();
#endif
}

std::vector<std::string> ConnectProxy::requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

void ConnectProxy::accept_loop() {
    const Socket listener = as_socket(listener_);
    while (!stopping_) {
        fd_set ready;
        if (!wait_readable(listener, no_socket, ready)) continue;
        const Socket client = ::accept(listener, nullptr, nullptr);
        if (client == no_socket) continue;
        std::lock_guard<std::mutex> guard(lock_);
        // The new thread owns the client socket from here on.
        tunnels_.emplace_back([this, client] { tunnel(static_cast<std::intptr_t>(client)); });
    }
}

void ConnectProxy::tunnel(std::intptr_t client_handle) {
    const Socket client_socket = as_socket(client_handle);
    SSL* ssl = nullptr;
    if (tls_ != nullptr) {
        // SSL_accept reads the socket directly, without the 100 ms waits that watch the stop flag,
        // so its reads need a limit of their own.
        limit_receive_wait(client_socket);
        ssl = SSL_new(tls_);
        if (ssl == nullptr || SSL_set_fd(ssl, static_cast<int>(client_socket)) != 1 || SSL_accept(ssl) != 1) {
            if (ssl != nullptr) SSL_free(ssl);
            close_socket(client_socket);
            return;
        }
    }
    // From here every return closes the client through this object; the failed handshake above had
    // to do it by hand.
    ClientSide client(client_socket, ssl);
    // Waits up to 100 ms for the client (or `other`): which of them can be read.
    auto wait_for = [&client](Socket other, bool& from_client, bool& from_other) {
        // select() sees only the socket. Bytes the TLS library has already decrypted would go
        // unnoticed there, and the tunnel could stall with data in hand.
        from_client = client.buffered();
        from_other = false;
        if (from_client) return true;
        fd_set ready;
        if (!wait_readable(client.socket(), other, ready)) return false;
        from_client = FD_ISSET(client.socket(), &ready);
        from_other = other != no_socket && FD_ISSET(other, &ready);
        return true;
    };
    // The request head, up to its empty line.
    std::string head;
    char buffer[16384];
    // The size cap ends the reading for a client that sends data but no empty line; such a request
    // is dropped without an answer.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384 && !stopping_) {
        bool from_client = false, unused = false;
        if (!wait_for(no_socket, from_client, unused)) continue;
        const auto n = client.receive(buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    const auto end = head.find("\r\n\r\n");
    if (end == std::string::npos) return;
    const std::string line = head.substr(0, head.find("\r\n"));
    {
        // Recorded before the line is parsed, so requests that are refused or are not CONNECT show
        // up in requests() too.
        std::lock_guard<std::mutex> guard(lock_);
        requests_.push_back(line);
    }
    // "CONNECT host:port HTTP/1.1"
    int port = 0;
    // In "CONNECT example.test:8443 HTTP/1.1" the last space is at 25 and the last colon before it
    // at 20, so the four characters from 21 give port 8443. Searching from the right also copes
    // with the colons of an IPv6 host.
    const auto target_end = line.rfind(' ');
    const auto colon = line.rfind(':', target_end);
    if (line.rfind("CONNECT ", 0) == 0 && colon != std::string::npos && target_end != std::string::npos)
        port = std::atoi(line.substr(colon + 1, target_end - colon - 1).c_str());
    // The port stays 0 when the line is not a CONNECT or its port is not a number, and the request
    // then gets the same 502 as a failed connection.
    Socket upstream = port > 0 ? ::socket(AF_INET, SOCK_STREAM, 0) : no_socket;
    const sockaddr_in address = loopback(port);
    if (upstream == no_socket ||
        ::connect(upstream, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const char refused[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
        client.send(refused, sizeof refused - 1);
        if (upstream != no_socket) close_socket(upstream);
        return;
    }
    const char established[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    bool open = client.send(established, sizeof established - 1);
    // A client may send tunnel data along with its head. Those bytes are already off the socket
    // and must reach the server before anything read later.
    const std::string early = head.substr(end + 4);
    if (open && !early.empty()) open = send_all(upstream, early.data(), early.size());
    while (open && !stopping_) {
        bool from_client = false, from_upstream = false;
        if (!wait_for(upstream, from_client, from_upstream)) continue;
        if (from_client) {
            const auto n = client.receive(buffer, sizeof buffer);
            open = n > 0 && send_all(upstream, buffer, static_cast<std::size_t>(n));
        }
        // Both directions use the same buffer, which works because each block is sent in full
        // before the next read. The end of either side closes the whole tunnel.
        if (open && from_upstream) {
            const auto n = ::recv(upstream, buffer, sizeof buffer, 0);
            open = n > 0 && client.send(buffer, static_cast<std::size_t>(n));
        }
    }
    close_socket(upstream);
}

}  // namespace tovik::test
