// The HTTP agent over TLS against real servers on loopback: which roots are
// trusted, how the extra CA file is read, refused certificates and protocol
// versions, and redirects that would leave https.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "http/http.h"
#include "support/http_fixtures.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/tls_fixtures.h"

namespace tovik::http {
namespace {

using test::LoopbackHttpServer;
using test::ScopedEnv;

class Https : public ::testing::Test {
protected:
    ScopedEnv env_{test::no_proxy_variables()};
    test::TempDir dir_;
    test::TestAuthority authority_ = test::make_test_authority(dir_ / "ca");
    static void routes(httplib::Server& s) {
        s.Get("/index.txt", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("over tls", "text/plain");
        });
    }
    static Result<std::string> fetch(const std::string& url) {
        auto response = build_agent(url).send(Request{"GET", url, {}});
        if (!response) return response.error();
        return response->text();
    }
};

TEST_F(Https, TrustsOnlyTheBuiltInRootsAndTheExtraFile) {
    test::TlsServer server(authority_, routes);
    const std::string url = server.url("/index.txt");
    {
        // The system's places for certificates are never consulted.
        ScopedEnv env({{"SSL_CERT_FILE", authority_.ca_certificate.string()},
                       {"SSL_CERT_DIR", (dir_ / "ca").string()},
                       {"CURL_CA_BUNDLE", authority_.ca_certificate.string()}});
        auto refused = fetch(url);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message().rfind(url + ": Connection Failed: ", 0), 0u)
            << refused.error().message();
    }
    {
        ScopedEnv env({{"TOVIK_EXTRA_CA_CERTS", authority_.ca_certificate.string()}});
        auto trusted = fetch(url);
        ASSERT_TRUE(trusted.ok()) << trusted.error().message();
        EXPECT_EQ(*trusted, "over tls");
    }
    {
        ScopedEnv env({{"TOVIK_EXTRA_CA_CERTS", (dir_ / "missing.pem").string()}});
        auto unreadable = fetch(url);
        ASSERT_FALSE(unreadable.ok());
        EXPECT_NE(unreadable.error().message().find("TOVIK_EXTRA_CA_CERTS"), std::string::npos);
    }
}

// The forms Windows writes a certificate in by default all trust the
// authority: a DER ".cer" and PEM with a UTF-8 or UTF-16 byte-order mark.
TEST_F(Https, TheExtraFileIsReadInDerAndByteOrderMarkedPem) {
    test::TlsServer server(authority_, routes);
    const std::string pem = test::read_file(authority_.ca_certificate);
    auto utf16 = [&](bool little) {
        std::string out = little ? "\xff\xfe" : "\xfe\xff";
        for (char c : pem) {
            if (c == '\n') out += little ? std::string("\r\0", 2) : std::string("\0\r", 2);
            out += little ? std::string{c, '\0'} : std::string{'\0', c};
        }
        return out;
    };
    const std::pair<const char*, std::string> files[] = {
        {"ca.cer", test::read_file(authority_.ca_certificate_der)},
        {"utf8-bom.pem", "\xef\xbb\xbf" + pem},
        {"utf16le.pem", utf16(true)},
        {"utf16be.pem", utf16(false)},
    };
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        test::write_file(dir_ / name, bytes);
        ScopedEnv env({{"TOVIK_EXTRA_CA_CERTS", (dir_ / name).string()}});
        auto trusted = fetch(server.url("/index.txt"));
        ASSERT_TRUE(trusted.ok()) << trusted.error().full_chain();
        EXPECT_EQ(*trusted, "over tls");
    }
}

// With the test authority trusted, every other fault of the server still
// fails the request as a transport error, before anything is sent.
TEST_F(Https, RefusesWrongNamesExpiredCertificatesAndOldProtocols) {
    ScopedEnv env({{"TOVIK_EXTRA_CA_CERTS", authority_.ca_certificate.string()}});
    struct Case {
        const char* name;
        test::TlsServerOptions options;
        std::string host;
    };
    const Case cases[] = {
        {"a name the certificate does not hold", {}, "127.0.0.1"},
        {"an expired certificate", {authority_.expired_certificate, test::TlsOffer::current}, "localhost"},
        {"only TLS 1.0 and 1.1 offered", {{}, test::TlsOffer::legacy_only}, "localhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool served = false;
        test::TlsServer server(
            authority_,
            [&](httplib::Server& s) {
                s.Get("/index.txt", [&](const httplib::Request&, httplib::Response& res) {
                    served = true;
                    res.set_content("over tls", "text/plain");
                });
            },
            c.options);
        const std::string url = server.url("/index.txt", c.host);
        auto refused = fetch(url);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message().rfind(url + ": Connection Failed: ", 0), 0u)
            << refused.error().message();
        EXPECT_FALSE(served);
    }
}

// Plain http to a loopback host needs no CA file: a broken setting must not
// make a local peer look absent. Everything else names the variable, and a
// command can check it before it starts anything.
TEST_F(Https, PlainLoopbackRequestsNeedNoCaFile) {
    LoopbackHttpServer plain(routes);
    test::TlsServer tls(authority_, routes);
    ScopedEnv env({{"TOVIK_EXTRA_CA_CERTS", (dir_ / "missing.pem").string()}});
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        auto text = fetch("http://" + host + ":" + std::to_string(plain.port()) + "/index.txt");
        ASSERT_TRUE(text.ok()) << text.error().message();
        EXPECT_EQ(*text, "over tls");
    }
    auto remote = build_agent("http://example.invalid/").send(Request{"GET", "http://example.invalid/", {}});
    ASSERT_FALSE(remote.ok());
    EXPECT_NE(remote.error().message().find("TOVIK_EXTRA_CA_CERTS"), std::string::npos);
    auto secure = fetch(tls.url("/index.txt"));
    ASSERT_FALSE(secure.ok());
    EXPECT_NE(secure.error().message().find("TOVIK_EXTRA_CA_CERTS"), std::string::npos);
    Status checked = check_tls_settings();
    ASSERT_FALSE(checked.ok());
    EXPECT_NE(checked.error().message().find("TOVIK_EXTRA_CA_CERTS"), std::string::npos);
}

// A redirect from https leads only to https, wherever it comes in a chain;
// an http URL may still be redirected to https.
TEST_F(Https, RedirectsNeverLeaveHttpsForHttp) {
    ScopedEnv env({{"TOVIK_EXTRA_CA_CERTS", authority_.ca_certificate.string()}});
    std::atomic<int> plain_answers{0};
    std::string tls_base;
    LoopbackHttpServer plain([&](httplib::Server& s) {
        s.Get("/index.txt", [&](const httplib::Request&, httplib::Response& res) {
            ++plain_answers;
            res.set_content("over plain http", "text/plain");
        });
        s.Get(R"(/to-tls(/.*))", [&](const httplib::Request& req, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", tls_base + req.matches[1].str());
        });
    });
    const std::string plain_base = "http://127.0.0.1:" + std::to_string(plain.port());
    test::TlsServer tls(authority_, [&](httplib::Server& s) {
        routes(s);
        s.Get(R"(/to-plain(/.*))", [&](const httplib::Request& req, httplib::Response& res) {
            res.status = 301;
            res.set_header("Location", plain_base + req.matches[1].str());
        });
        s.Get("/to-self", [](const httplib::Request&, httplib::Response& res) {
            res.status = 307;
            res.set_header("Location", "/index.txt");
        });
    });
    tls_base = "https://localhost:" + std::to_string(tls.port());

    struct Row {
        const char* name;
        std::string url;
        std::optional<std::string> body;  // nothing: refused
    };
    const Row rows[] = {
        {"https to http", tls_base + "/to-plain/index.txt", std::nullopt},
        {"http to https to http", plain_base + "/to-tls/to-plain/index.txt", std::nullopt},
        {"https to https", tls_base + "/to-self", "over tls"},
        {"http to https", plain_base + "/to-tls/index.txt", "over tls"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto text = fetch(row.url);
        if (row.body) {
            ASSERT_TRUE(text.ok()) << text.error().message();
            EXPECT_EQ(*text, *row.body);
            continue;
        }
        ASSERT_FALSE(text.ok());
        EXPECT_EQ(text.error().message(),
                  row.url + ": Unknown Scheme: a redirect from https leads only to https, not to " +
                      plain_base + "/index.txt");
    }
    EXPECT_EQ(plain_answers, 0);
}

TEST_F(Https, UsesTheNewestProtocolTheServerOffers) {
    ScopedEnv env({{"TOVIK_EXTRA_CA_CERTS", authority_.ca_certificate.string()}});
    for (const auto offer : {test::TlsOffer::current, test::TlsOffer::tls13_only}) {
        test::TlsServer server(authority_, routes, {{}, offer});
        auto text = fetch(server.url("/index.txt"));
        ASSERT_TRUE(text.ok()) << text.error().message();
        EXPECT_EQ(server.negotiated(), "TLSv1.3");
    }
}

}  // namespace
}  // namespace tovik::http
