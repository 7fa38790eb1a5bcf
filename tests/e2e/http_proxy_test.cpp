// The agent through a real HTTP proxy (tinyproxy): a CONNECT tunnel for
// http and https, basic proxy credentials, and the cases that bypass it;
// and through squid asking for an NTLM sign-in.
// Loopback spellings are never proxied, so the servers are addressed by
// this machine's host name, which the proxy resolves to 127.0.0.1 (the
// tests that need it are skipped where the hosts file says otherwise).
#ifndef _WIN32  // the proxy and the listener below are POSIX programs and calls
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "http/http.h"
#include "log/log.h"
#include "support/http_fixtures.h"
#include "support/http_server.h"
#include "support/skip.h"
#include "support/squid_proxy.h"
#include "support/temp_dir.h"

namespace tovik::http {
namespace {

using test::LoopbackHttpServer;
using test::ScopedEnv;

std::map<std::string, std::optional<std::string>> with(
    std::map<std::string, std::optional<std::string>> extra) {
    auto vars = test::no_proxy_variables();
    for (auto& [name, value] : extra) vars[name] = value;
    return vars;
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class HttpProxy : public ::testing::Test {
protected:
    HttpProxy()
        : server_([this](httplib::Server& s) {
              s.Get("/where", [this](const httplib::Request& req, httplib::Response& res) {
                  seen_target_ = req.target;
                  res.set_content("here", "text/plain");
              });
          }) {}

    Result<std::string> fetch(const std::string& url) {
        auto response = build_agent(url).send(Request{"GET", url, {}});
        if (!response) return response.error();
        return response->text();
    }

    test::TempDir dir_;
    LoopbackHttpServer server_;
    std::string seen_target_;
    const std::string proxied_ = test::proxied_loopback_name();
};

#define SKIP_WITHOUT_PROXIED_NAME() \
    if (proxied_.empty()) GTEST_SKIP() << "this machine's host name does not resolve to 127.0.0.1"

TEST_F(HttpProxy, PlainHttpGoesThroughAConnectTunnel) {
    SKIP_WITHOUT_PROXIED_NAME();
    test::TestProxy proxy(dir_ / "proxy");
    const std::string url = server_.url("/where?x=1", proxied_);
    ScopedEnv env(with({{"http_proxy", proxy.address()}}));
    auto text = fetch(url);
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(*text, "here");
    // Through the tunnel the server sees an origin-form request line.
    EXPECT_EQ(seen_target_, "/where?x=1");
    EXPECT_EQ(count(proxy.log(), "CONNECT " + proxied_ + ":" + std::to_string(server_.port()) + " HTTP/1.1"),
              1u)
        << proxy.log();
}

TEST_F(HttpProxy, HttpsGoesThroughTheTunnelWithTlsInside) {
    SKIP_WITHOUT_PROXIED_NAME();
    test::TestProxy proxy(dir_ / "proxy");
    const auto authority = test::make_test_authority(dir_ / "ca");
    std::filesystem::create_directories(dir_ / "www");
    test::write_file(dir_ / "www" / "f.txt", "secret page");
    auto tls = test::start_tls_server(authority, dir_ / "www", 0);
    const int port = tls->port();
    const std::string url = "https://" + proxied_ + ":" + std::to_string(port) + "/f.txt";

    ScopedEnv env(with({{"HTTPS_PROXY", "http://" + proxy.address()},
                        {"TOVIK_EXTRA_CA_CERTS", authority.ca_certificate.string()}}));
    auto text = fetch(url);
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_NE(text->find("secret page"), std::string::npos);
    EXPECT_EQ(count(proxy.log(), "CONNECT " + proxied_ + ":" + std::to_string(port) + " HTTP/1.1"), 1u)
        << proxy.log();
}

TEST_F(HttpProxy, BasicCredentialsFromTheProxyUrl) {
    SKIP_WITHOUT_PROXIED_NAME();
    test::TestProxy proxy(dir_ / "proxy", std::make_pair(std::string("alice"), std::string("s3cr.et")));
    const std::string url = server_.url("/where", proxied_);
    {
        // The user part is percent-decoded ("%61" is "a").
        ScopedEnv env(with({{"http_proxy", "http://%61lice:s3cr.et@" + proxy.address()}}));
        auto text = fetch(url);
        ASSERT_TRUE(text.ok()) << text.error().message();
        EXPECT_EQ(*text, "here");
    }
    // Refused credentials are named with the proxy and the user, and not
    // tried again in the run; credentials that were never given are not
    // called incorrect: the advice says how to give them, in the variable
    // that named the proxy.
    {
        ScopedEnv env(with({{"http_proxy", "http://alice:wrong@" + proxy.address()}}));
        const std::size_t connects_before = count(proxy.log(), "): CONNECT ");
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto refused = fetch(url);
            ASSERT_FALSE(refused.ok());
            EXPECT_EQ(refused.error().message(),
                      "the proxy at " + proxy.address() + " refused the sign-in of alice");
            ASSERT_NE(refused.error().cause(), nullptr);
            EXPECT_EQ(refused.error().cause()->message().rfind(
                          url + ": Provided proxy credentials are incorrect: ", 0),
                      0u)
                << refused.error().cause()->message();
            ASSERT_NE(refused.error().hint(), nullptr);
            EXPECT_NE(refused.error().hint()->find("check the user name and password in http_proxy"),
                      std::string::npos);
        }
        // The second request was never sent.
        EXPECT_LE(count(proxy.log(), "): CONNECT "), connects_before + 1) << proxy.log();
    }
    ScopedEnv env(with({{"http_proxy", "http://" + proxy.address()}}));
    auto refused = fetch(url);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message().rfind(url + ": Proxy failed to connect: ", 0), 0u)
        << refused.error().message();
    ASSERT_NE(refused.error().hint(), nullptr);
    EXPECT_NE(refused.error().hint()->find("in the URL of http_proxy, as http_proxy=http://USER:PASSWORD@"),
              std::string::npos)
        << *refused.error().hint();
}

TEST_F(HttpProxy, LoopbackAndNoProxyHostsBypassTheProxy) {
    test::TestProxy proxy(dir_ / "proxy");
    struct Case {
        const char* name;
        std::map<std::string, std::optional<std::string>> env;
        std::string url;
    };
    const std::string port = std::to_string(server_.port());
    const Case cases[] = {
        {"loopback literal",
         {{"http_proxy", proxy.address()}, {"all_proxy", proxy.address()}},
         server_.url("/where", "127.0.0.1")},
        {"localhost", {{"http_proxy", proxy.address()}}, server_.url("/where", "localhost")},
        {"the unspecified address", {{"http_proxy", proxy.address()}}, server_.url("/where", "0.0.0.0")},
        {"no_proxy names the host",
         {{"http_proxy", proxy.address()}, {"no_proxy", "example.org, " + proxied_}},
         server_.url("/where", proxied_)},
        {"NO_PROXY star",
         {{"http_proxy", proxy.address()}, {"NO_PROXY", "*"}},
         server_.url("/where", proxied_)},
        {"only HTTP_PROXY, which is never read",
         {{"HTTP_PROXY", proxy.address()}},
         server_.url("/where", proxied_)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (proxied_.empty() && c.url.find("http://:") == 0) continue;  // no name to reach the server by
        ScopedEnv env(with(c.env));
        auto text = fetch(c.url);
        ASSERT_TRUE(text.ok()) << text.error().message();
        EXPECT_EQ(*text, "here");
    }
    EXPECT_EQ(count(proxy.log(), "): CONNECT "), 0u) << proxy.log();
}

TEST_F(HttpProxy, ProxyFailures) {
    SKIP_WITHOUT_PROXIED_NAME();
    const std::string url = server_.url("/where", proxied_);
    const test::HeldPort nobody;  // held, so nothing listens there
    const std::string dead = "127.0.0.1:" + std::to_string(nobody.port());
    struct Case {
        std::map<std::string, std::optional<std::string>> env;
        std::string expected_prefix;
    };
    const Case cases[] = {
        {{{"http_proxy", dead}}, url + ": Proxy failed to connect: "},
        {{{"http_proxy", "socks5://" + dead}}, url + ": Proxy failed to connect: SOCKS feature disabled."},
        {{{"all_proxy", "socks4://h"}}, url + ": Proxy failed to connect: SOCKS feature disabled."},
        {{{"http_proxy", "https://" + dead}}, url + ": Proxy failed to connect: "},
        {{{"http_proxy", "ftp://" + dead}},
         url + ": Malformed proxy: unsupported proxy scheme 'ftp' in http_proxy"},
    };
    for (const auto& c : cases) {
        ScopedEnv env(with(c.env));
        auto text = fetch(url);
        ASSERT_FALSE(text.ok()) << c.expected_prefix;
        EXPECT_EQ(text.error().message().rfind(c.expected_prefix, 0), 0u) << text.error().message();
    }
    // A setting that cannot be read as a proxy is ignored, with a warning:
    // the request goes out directly.
    ScopedEnv env(with({{"http_proxy", "http://:1"}}));
    log::setup_from("warn");
    ::testing::internal::CaptureStdout();
    const bool direct = fetch(url).ok();
    const std::string output = ::testing::internal::GetCapturedStdout();
    log::setup_from("");
    EXPECT_TRUE(direct);
    EXPECT_NE(output.find("WARN\x1b[0m \x1b[2mtovik::http:\x1b[0m url parse error: empty host\n"),
              std::string::npos)
        << output;
}

TEST_F(HttpProxy, LibraryRecordsNeverShowCredentials) {
    SKIP_WITHOUT_PROXIED_NAME();
    test::TestProxy proxy(dir_ / "proxy", std::make_pair(std::string("bob"), std::string("hunter2")));
    const std::string url = server_.url("/where", proxied_);
    ScopedEnv env(with({{"http_proxy", "http://bob:hunter2@" + proxy.address()}}));
    log::setup_from("trace");
    ::testing::internal::CaptureStdout();
    auto agent = build_agent(url);
    Request request = agent.get_request(url);
    request.set_header("Tovik-CSRF-Token", "dock-token-value");
    request.set_header("Authorization", "Bearer abc.def");
    auto response = agent.send(request);
    const std::string output = ::testing::internal::GetCapturedStdout();
    log::setup_from("");
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_NE(output.find("CONNECT " + proxied_), std::string::npos) << output;  // the records are there
    EXPECT_NE(output.find("Tovik-CSRF-Token: ***"), std::string::npos) << output;
    for (const char* secret : {"hunter2", "Ym9iOmh1bnRlcjI=", "dock-token-value", "abc.def"})
        EXPECT_EQ(output.find(secret), std::string::npos) << secret << " in\n" << output;
}

// A proxy that asks for NTLM only: the user and password of the proxy URL
// answer it (the user written DOMAIN%5Cuser, as in a Windows domain), and
// no record shows what was sent. Without credentials a Linux host has no
// signed-in user for NTLM, so the request fails with the proxy's 407.
TEST(HttpProxySignIn, NtlmAnsweredWithTheCredentialsOfTheProxyUrl) {
    TOVIK_SKIP_IF_MISSING(test::SquidProxy::missing());
    test::TempDir dir;
    test::SquidProxy squid(dir / "squid");
    LoopbackHttpServer server([](httplib::Server& s) {
        s.Get("/where",
              [](const httplib::Request&, httplib::Response& res) { res.set_content("here", "text/plain"); });
    });
    const std::string url = server.url("/where", test::proxied_test_host);
    auto fetch = [&url]() -> Result<std::string> {
        auto response = build_agent(url).send(Request{"GET", url, {}});
        if (!response) return response.error();
        return response->text();
    };
    {
        ScopedEnv env(with({{"http_proxy", "http://CORP%5Cjdoe:Winter-2026@" + squid.address()}}));
        log::setup_from("trace");
        ::testing::internal::CaptureStdout();
        auto text = fetch();
        const std::string output = ::testing::internal::GetCapturedStdout();
        log::setup_from("");
        ASSERT_TRUE(text.ok()) << text.error().message() << "\n" << squid.access_log();
        EXPECT_EQ(*text, "here");
        EXPECT_NE(output.find("Proxy-Authorization: ***"), std::string::npos) << output;
        // Neither the password nor the NTLM answer made from it.
        for (const char* secret : {"Winter-2026", "TlRMTVNTUAAD"})
            EXPECT_EQ(output.find(secret), std::string::npos) << secret << " in\n" << output;
    }
    for (const std::string& proxy : {"http://" + squid.address(), squid.address()}) {
        ScopedEnv env(with({{"http_proxy", proxy}}));
        auto refused = fetch();
        ASSERT_FALSE(refused.ok()) << proxy;
        EXPECT_NE(refused.error().message().find("407"), std::string::npos) << refused.error().message();
    }
    const std::string log = squid.access_log();
    EXPECT_EQ(count(log, "TCP_TUNNEL/200"), 1u) << log;
    EXPECT_NE(
        log.find("CONNECT " + std::string(test::proxied_test_host) + ":" + std::to_string(server.port())),
        std::string::npos)
        << log;
}

// The tunnel request on the wire, as a proxy receives it: read by a
// listener that answers 407 and keeps what it got.
TEST(HttpProxyWire, ConnectRequestCarriesTheExactHeaders) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int proxy_port = ntohs(address.sin_port);
    std::string received;
    std::thread proxy([&] {
        const int connection = ::accept(listener, nullptr, nullptr);
        char buffer[4096];
        while (received.find("\r\n\r\n") == std::string::npos) {
            const auto n = ::read(connection, buffer, sizeof buffer);
            if (n <= 0) break;
            received.append(buffer, static_cast<size_t>(n));
        }
        const std::string answer = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n";
        (void)::write(connection, answer.data(), answer.size());
        ::close(connection);
    });

    ScopedEnv env(with({{"https_proxy", "http://alice:s3cret@127.0.0.1:" + std::to_string(proxy_port)}}));
    const std::string url = "https://updates.example:8443/x";
    auto response = build_agent(url).send(Request{"GET", url, {}});
    proxy.join();
    ::close(listener);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(received,
              "CONNECT updates.example:8443 HTTP/1.1\r\n"
              "Host: updates.example:8443\r\n"
              "User-Agent: something/1.0.0\r\n"
              "Proxy-Connection: Keep-Alive\r\n"
              "Proxy-Authorization: basic YWxpY2U6czNjcmV0\r\n"
              "\r\n");
}

// Takes about 7 s: squid answers CONNECT only once it reached the origin,
// here one whose queue of connections is full for 6 s, so that squid's
// first attempts to connect are dropped. The answer to CONNECT has the
// connect allowance, not the 5 seconds of a read.
TEST(HttpProxySignIn, AnOriginSlowToAcceptIsReachedThroughSquid) {
    TOVIK_SKIP_IF_MISSING(test::SquidProxy::missing());
    test::TempDir dir;
    test::SquidProxy squid(dir / "squid");
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
    // A connection nobody accepts fills the queue.
    const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::thread origin([listener] {
        std::this_thread::sleep_for(std::chrono::seconds(6));
        ::close(::accept(listener, nullptr, nullptr));  // the filler
        const int connection = ::accept(listener, nullptr, nullptr);
        std::string received;
        char buffer[4096];
        while (received.find("\r\n\r\n") == std::string::npos) {
            const auto n = ::read(connection, buffer, sizeof buffer);
            if (n <= 0) break;
            received.append(buffer, static_cast<size_t>(n));
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nhere";
        (void)::write(connection, answer.data(), answer.size());
        ::close(connection);
    });
    const std::string url =
        "http://" + std::string(test::proxied_test_host) + ":" + std::to_string(port) + "/where";
    ScopedEnv env(with({{"http_proxy", "http://CORP%5Cjdoe:Winter-2026@" + squid.address()}}));
    const auto start = std::chrono::steady_clock::now();
    auto response = build_agent(url).send(Request{"GET", url, {}});
    const auto waited = std::chrono::steady_clock::now() - start;
    Result<std::string> text = response ? response->text() : Result<std::string>(response.error());
    origin.join();
    ::close(filler);
    ::close(listener);
    ASSERT_TRUE(text.ok()) << text.error().message() << "\n" << squid.access_log();
    EXPECT_EQ(*text, "here");
    EXPECT_GE(waited, std::chrono::seconds(5)) << "the origin was not slow to accept";
}

}  // namespace
}  // namespace tovik::http
#endif
