// TLS peers for tests on every host: a certificate authority made for the
// test with the TLS library's own API, and an https server inside the test
// process (cpp-httplib over the same library), so nothing depends on a
// command-line tool of one host.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tovik::test {

// A name that only the test proxy resolves (to 127.0.0.1): the launcher
// sends requests for it through a proxy.
inline constexpr const char* proxied_test_host = "tovik-test.invalid";

// PEM files (and DER files) of a certificate authority made for the test, and of server
// certificates it signed for localhost, 0.0.0.0, proxied_test_host and
// proxied_loopback_name() (not 127.0.0.1, to show a name mismatch): one
// valid for two days, one that expired yesterday. Also an intermediate
// authority it signed, and a server certificate for the same names (and
// key) signed by that intermediate.
struct TestAuthority {
    std::filesystem::path ca_certificate;
    std::filesystem::path ca_certificate_der;  // the same certificate in DER
    std::filesystem::path server_certificate;
    std::filesystem::path expired_certificate;
    std::filesystem::path server_key;
    std::filesystem::path intermediate_der;           // the intermediate authority, DER
    std::filesystem::path intermediate_server_alone;  // signed by the intermediate, PEM
    std::filesystem::path intermediate_server_chain;  // the same, then the intermediate
};
TestAuthority make_test_authority(const std::filesystem::path& dir);

// The protocol versions a test server offers.
enum class TlsOffer {
    current,      // TLS 1.2 and 1.3
    tls13_only,   // TLS 1.3
    legacy_only,  // TLS 1.0 and 1.1, nothing newer
};

struct TlsServerOptions {
    std::filesystem::path certificate;  // empty: the authority's valid server certificate
    TlsOffer offer = TlsOffer::current;
};

// An https server on 127.0.0.1 inside the test process.
class TlsServer {
public:
    TlsServer(const TestAuthority& authority, const std::function<void(httplib::Server&)>& routes,
              const TlsServerOptions& options = {}, int port = 0);
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path, const std::string& host = "localhost") const {
        return "https://" + host + ":" + std::to_string(port_) + path;
    }
    // The protocol of the last completed handshake ("TLSv1.3"), or "".
    std::string negotiated() const;
    void record_handshake(std::string protocol);

private:
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex lock_;
    std::string negotiated_;
};

// An https server on 127.0.0.1:`port` serving the files of `root` by path.
std::unique_ptr<TlsServer> start_tls_server(const TestAuthority& authority, const std::filesystem::path& root,
                                            int port);

}  // namespace tovik::test
