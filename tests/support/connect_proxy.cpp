#include "support/connect_proxy.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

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
    FD_ZERO(&ready);
    FD_SET(s, &ready);
    if (other != no_socket) FD_SET(other, &ready);
    timeval wait{0, 100 * 1000};
    const int highest = static_cast<int>(other != no_socket && other > s ? other : s);
    return ::select(highest + 1, &ready, nullptr, nullptr, &wait) > 0;
}

bool send_all(Socket s, const char* data, std::size_t size) {
    while (size > 0) {
        const auto n = ::send(s, data, static_cast<int>(size), 0);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

ConnectProxy::ConnectProxy() {
#ifdef _WIN32
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
#endif
    Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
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
    stopping_ = true;
    acceptor_.join();
    close_socket(as_socket(listener_));
    for (auto& t : tunnels_) t.join();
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
        tunnels_.emplace_back([this, client] { tunnel(static_cast<std::intptr_t>(client)); });
    }
}

void ConnectProxy::tunnel(std::intptr_t client_handle) {
    const Socket client = as_socket(client_handle);
    // The request head, up to its empty line.
    std::string head;
    char buffer[16384];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384 && !stopping_) {
        fd_set ready;
        if (!wait_readable(client, no_socket, ready)) continue;
        const auto n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    const auto end = head.find("\r\n\r\n");
    if (end == std::string::npos) {
        close_socket(client);
        return;
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    {
        std::lock_guard<std::mutex> guard(lock_);
        requests_.push_back(line);
    }
    // "CONNECT host:port HTTP/1.1"
    int port = 0;
    const auto target_end = line.rfind(' ');
    const auto colon = line.rfind(':', target_end);
    if (line.rfind("CONNECT ", 0) == 0 && colon != std::string::npos && target_end != std::string::npos)
        port = std::atoi(line.substr(colon + 1, target_end - colon - 1).c_str());
    Socket upstream = port > 0 ? ::socket(AF_INET, SOCK_STREAM, 0) : no_socket;
    const sockaddr_in address = loopback(port);
    if (upstream == no_socket ||
        ::connect(upstream, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const char refused[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
        send_all(client, refused, sizeof refused - 1);
        if (upstream != no_socket) close_socket(upstream);
        close_socket(client);
        return;
    }
    const char established[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    bool open = send_all(client, established, sizeof established - 1);
    const std::string early = head.substr(end + 4);
    if (open && !early.empty()) open = send_all(upstream, early.data(), early.size());
    while (open && !stopping_) {
        fd_set ready;
        if (!wait_readable(client, upstream, ready)) continue;
        for (const auto& [from, to] : {std::pair{client, upstream}, std::pair{upstream, client}}) {
            if (!open || !FD_ISSET(from, &ready)) continue;
            const auto n = ::recv(from, buffer, sizeof buffer, 0);
            open = n > 0 && send_all(to, buffer, static_cast<std::size_t>(n));
        }
    }
    close_socket(upstream);
    close_socket(client);
}

}  // namespace tovik::test
