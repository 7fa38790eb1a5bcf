// An HTTP proxy inside the test process that serves CONNECT tunnels, for
// suites where no proxy program can run beside the tests (Windows under
// Wine). Every tunnel leads to the requested port on 127.0.0.1, whatever
// host the request names, so a test can address its servers by a name the
// launcher does not treat as loopback. With a certificate it is a proxy
// over TLS (an https:// proxy URL): TLS first, then CONNECT inside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace tovik::test {

// The certificate (PEM, chain) and key (PEM) a proxy over TLS shows.
struct ProxyIdentity {
    std::filesystem::path certificate;
    std::filesystem::path key;
};

class ConnectProxy {
public:
    ConnectProxy();
    explicit ConnectProxy(const ProxyIdentity& tls);
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // The proxy URL under `host` (the certificate of a proxy over TLS
    // names localhost, not 127.0.0.1).
    std::string url(const std::string& host = "localhost") const {
        return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
    }

    // The request lines received so far ("CONNECT host:port HTTP/1.1").
    std::vector<std::string> requests() const;

private:
    void listen();
    void accept_loop();
    void tunnel(std::intptr_t client);

    SSL_CTX* tls_ = nullptr;
    std::intptr_t listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex lock_;
    std::vector<std::thread> tunnels_;
    std::vector<std::string> requests_;
};

}  // namespace tovik::test
