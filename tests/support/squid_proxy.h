// A company network's sign-in, played by Debian's programs on loopback: a
// Kerberos realm (its KDC), and squid as a proxy that lets a client through
// only after an NTLM sign-in (its fake helper takes any user and password)
// or a Negotiate (Kerberos) one. POSIX only.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/process.h"

namespace tovik::test {

// The realm TOVIK.TEST, its KDC on 127.0.0.1, a user "jdoe" and the
// proxy's service HTTP/localhost, whose key is in keytab().
class KerberosRealm {
public:
    explicit KerberosRealm(const std::filesystem::path& dir);
    ~KerberosRealm();
    KerberosRealm(const KerberosRealm&) = delete;
    KerberosRealm& operator=(const KerberosRealm&) = delete;

    // Empty where the KDC and the user's tools are installed; else what is missing.
    static std::string missing();

    // What a program needs to find the realm; with `ticket`, also the
    // ticket cache where the user signed in (kinit), else an empty one.
    std::map<std::string, std::optional<std::string>> env(bool ticket) const;
    std::filesystem::path keytab() const { return dir_ / "http.keytab"; }
    static constexpr const char* service = "HTTP/localhost@TOVIK.TEST";

private:
    std::filesystem::path dir_;
    HeldPort port_{true};  // the KDC listens on TCP and UDP
    std::unique_ptr<BackgroundProcess> kdc_;
};

class SquidProxy {
public:
    // Asks for NTLM; with a realm, for Negotiate with that realm's tickets.
    explicit SquidProxy(const std::filesystem::path& dir, const KerberosRealm* realm = nullptr);
    // Refusing: asks for NTLM and Basic, and refuses every user and
    // password it is given, counting its checks of each scheme.
    struct Refusing {};
    SquidProxy(const std::filesystem::path& dir, Refusing);
    ~SquidProxy();
    SquidProxy(const SquidProxy&) = delete;
    SquidProxy& operator=(const SquidProxy&) = delete;

    // Empty where squid and its helper are installed; else what is missing.
    static std::string missing();

    int port() const { return port_.port(); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
    // One line per finished transaction: status, method, target, user.
    std::string access_log() const;
    // A refusing proxy's checks of a user and password so far, by scheme.
    std::size_t ntlm_checks() const { return checks("ntlm"); }
    std::size_t basic_checks() const { return checks("basic"); }

private:
    void start(const std::string& sign_in, const KerberosRealm* realm);
    std::size_t checks(const std::string& scheme) const;

    std::filesystem::path dir_;
    std::string name_;  // names its shared memory
    HeldPort port_;
    std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace tovik::test
