// Real peers for the HTTP agent's tests: a proxy (Debian's tinyproxy), the
// TLS peers of support/tls_fixtures.h, and scoped environment variables for
// the in-process agent.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/tls_fixtures.h"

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

// A variable of this process, as UTF-8; nothing when it is not set.
std::optional<std::string> env_variable(const std::string& name);
// Sets it, or with no value removes it.
void set_env_variable(const std::string& name, const std::optional<std::string>& value);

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
    int port() const { return port_.port(); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
    // Its log so far (one line per connection and request, CONNECT lines included).
    std::string log() const;

private:
    std::filesystem::path dir_;
    HeldPort port_;
    std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace tovik::test
