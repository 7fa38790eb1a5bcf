// Real peers for the HTTP agent's tests: a proxy (Debian's tinyproxy), a
// test certificate authority and a TLS server (the openssl command), and
// scoped environment variables for the in-process agent.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"

namespace tovik::test {

// Sets (or, with no value, removes) variables of this process for the
// scope; the earlier values come back afterwards.
class ScopedEnv {
public:
    explicit ScopedEnv(std::map<std::string, std::optional<std::string>> values);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Every variable a proxy choice reads, removed (the test's own environment
// must not decide which proxy is used).
std::map<std::string, std::optional<std::string>> no_proxy_variables();

// A name that the test proxy resolves to 127.0.0.1 although it is no
// loopback spelling (those are never proxied): this machine's host name,
// when the hosts file maps it so. Empty when there is no such name.
std::string proxied_loopback_name();

// Waits until something accepts connections on 127.0.0.1:`port`.
bool wait_for_port(int port, std::chrono::milliseconds timeout);

// tinyproxy on 127.0.0.1, optionally requiring basic credentials.
class TestProxy {
public:
    TestProxy(const std::filesystem::path& dir,
              std::optional<std::pair<std::string, std::string>> credentials = {});
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Its log so far (one line per connection and request, CONNECT lines included).
    std::string log() const;

private:
    std::filesystem::path dir_;
    int port_ = 0;
    std::unique_ptr<BackgroundProcess> process_;
};

// A certificate authority made for the test, and a server certificate it
// signed for localhost and proxied_loopback_name() (not 127.0.0.1, to show
// a name mismatch).
struct TestAuthority {
    std::filesystem::path ca_certificate;
    std::filesystem::path server_certificate;
    std::filesystem::path server_key;
};
TestAuthority make_test_authority(const std::filesystem::path& dir);

// An https server (openssl s_server) on 127.0.0.1:`port`, serving the files
// of `root` by path.
std::unique_ptr<BackgroundProcess> start_tls_server(const TestAuthority& authority,
                                                    const std::filesystem::path& root, int port);

}  // namespace tovik::test
