// Debian's squid on 127.0.0.1, as a company proxy that lets a client through
// only after an NTLM sign-in (its fake helper takes any user and password,
// and offers nothing else). It resolves proxied_test_host to 127.0.0.1 from
// a hosts file of its own. POSIX only.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/process.h"

namespace tovik::test {

class SquidProxy {
public:
    explicit SquidProxy(const std::filesystem::path& dir);
    ~SquidProxy();
    SquidProxy(const SquidProxy&) = delete;
    SquidProxy& operator=(const SquidProxy&) = delete;

    // Empty where squid and its helper are installed; else what is missing.
    static std::string missing();

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // One line per finished transaction: status, method, target, user.
    std::string access_log() const;

private:
    std::filesystem::path dir_;
    std::string name_;  // names its shared memory
    int port_ = 0;
    std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace tovik::test
