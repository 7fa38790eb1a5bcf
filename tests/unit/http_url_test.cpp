/*
 * Checks the URL helpers: splitting a URL into parts, judging whether a host is local or fit to
 * print, and encoding text for paths and queries. The parser normalises what it reads, while the
 * two host checks take the host as bare text and answer yes or no. There are two encoders with
 * different sets of kept bytes, and the query helper's results follow the form one.
 */
#include <gtest/gtest.h>

#include "http/url.h"

namespace tovik::http {
namespace {

TEST(UrlParse, ReadsSchemeUserHostAndPort) {
    struct Case {
        const char* text;
        const char* scheme;
        const char* user;
        const char* password;
        const char* host;
        std::optional<int> port;
    };
    // User and password come out percent-decoded, so "p%3Ass" is "p:ss". For http the host is
    // lowercased and any numeric form becomes a dotted address: 2130706433 is 0x7F000001, hence
    // 127.0.0.1. Backslashes in an http URL act as slashes. The port is empty unless it was
    // written.
    const Case cases[] = {
        {"https://Example.COM/a?b#c", "https", "", "", "example.com", std::nullopt},
        {"HTTP://proxy:3128", "http", "", "", "proxy", 3128},
        {"http://u%40x:p%3Ass@h:80/", "http", "u@x", "p:ss", "h", 80},  // default port kept as written
        {"http://a@b@host/", "http", "a@b", "", "host", std::nullopt},  // the last "@" ends the user part
        {"http://[::1]:9/", "http", "", "", "[::1]", 9},
        {"http://127.1/", "http", "", "", "127.0.0.1", std::nullopt},
        {"http://0x7f.0.0.1/", "http", "", "", "127.0.0.1", std::nullopt},
        {"http://2130706433/", "http", "", "", "127.0.0.1", std::nullopt},
        {"socks5://Proxy.Example:1080", "socks5", "", "", "Proxy.Example", 1080},  // opaque host kept
        {"http:\\\\host\\path", "http", "", "", "host", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = parse_url(c.text);
        ASSERT_TRUE(url.ok()) << url.error().message();
        EXPECT_EQ(url->scheme, c.scheme);
        EXPECT_EQ(url->username, c.user);
        EXPECT_EQ(url->password, c.password);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
    }
}

TEST(UrlParse, RefusesMalformedUrls) {
    // The texts are compared whole, so rewording a parser message breaks these rows. Port 99999
    // exceeds 65535, and 256 does not fit the last byte of an IPv4 address.
    const std::pair<const char*, const char*> cases[] = {
        {"", "relative URL without a base"},
        {"example.com/path", "relative URL without a base"},
        {"http://", "empty host"},
        {"http://:80/", "empty host"},
        {"http://host:99999/", "invalid port number"},
        {"http://host:8a/", "invalid port number"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://1.2.3.256/", "invalid IPv4 address"},
        {"http://ho st/", "invalid international domain name"},
    };
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(text);
        auto url = parse_url(text);
        ASSERT_FALSE(url.ok());
        EXPECT_EQ(url.error().message(), reason);
    }
}

TEST(Loopback, RecognisesEveryFormOfTheLocalHost) {
    for (const char* host :
         {"localhost", "LocalHost", "localhost.", "LOCALHOST.", "127.0.0.1", "127.255.0.9", "127.0.0.1.",
          "[::1]", "[0:0:0:0:0:0:0:1]", "[::ffff:127.0.0.1]", "0.0.0.0", "0", "0x0.0", "[::]",
          "[::ffff:0.0.0.0]", "a.localhost", "dock.A.LocalHost", "a.localhost."})
        EXPECT_TRUE(is_loopback_host(host)) << host;
    for (const char* host : {"128.0.0.1", "localhost.example", "localhost..", "[::2]", "[::ffff:10.0.0.1]",
                             "0.0.0.1", "example.com", "[::ffff:0.0.0.1]", ".localhost", "a..localhost",
                             "alocalhost", "localhost.a", "a.localhost.."})
        EXPECT_FALSE(is_loopback_host(host)) << host;
}

// What a peer may give as a host to be printed: names and addresses, never
// a text that could carry a line break or a control sequence.
TEST(HostText, OnlyNamesAndAddresses) {
    for (const char* host :
         {"localhost", "10.0.0.5", "ship-1.example.org", "ship-1.example.org.", "my_host", "::1", "[::1]",
          "fe80::1%eth0", "[fe80::1%25eth0]", "::ffff:127.0.0.1", "2001:db8::8a2e:370:7334", "a", "0"}) {
        SCOPED_TRACE(host);
        EXPECT_TRUE(is_host_name_or_address(host));
    }
    // The bytes C2 9B are the UTF-8 form of a control character that can start a terminal sequence
    // just as ESC [ does. That literal is split because a hex escape takes every hex digit after
    // it and would swallow the 2.
    for (const char* host : {"",
                             ".",
                             "a..b",
                             "-a",
                             "a-",
                             "h\n  hint: run x",
                             "h\x1b[2J",
                             "h\xc2\x9b"
                             "2J",
                             "h\r",
                             "h\t",
                             "h o",
                             "h:80",
                             "user@h",
                             "h/p",
                             "\xc3\xa9t\xc3\xa9",
                             "[::1",
                             "::1]",
                             "[h]",
                             ":::",
                             "1::2::3",
                             "fe80::1%",
                             "fe80::1%e\nth"}) {
        SCOPED_TRACE(host);
        EXPECT_FALSE(is_host_name_or_address(host));
    }
    // A label may have 63 characters but not 64.
    EXPECT_TRUE(is_host_name_or_address(std::string(63, 'a') + ".b"));
    EXPECT_FALSE(is_host_name_or_address(std::string(64, 'a') + ".b"));
    EXPECT_FALSE(is_host_name_or_address(std::string(254, 'a')));
}

TEST(PercentEncoding, KeepsOnlyUnreservedBytes) {
    EXPECT_EQ(percent_encode("a b"), "a%20b");
    EXPECT_EQ(percent_encode("x/y?z#%+"), "x%2Fy%3Fz%23%25%2B");
    EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(percent_encode("\xc3\xa9"), "%C3%A9");
    EXPECT_EQ(percent_encode("a..b"), "a..b");
    std::string all;
    // The counter is an int so that it can reach 256 and end the loop; the string then holds every
    // byte value, including NUL.
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const std::string encoded = percent_encode(all);
    // 66 unreserved bytes stay; the other 190 take three characters each.
    EXPECT_EQ(encoded.size(), 66u + 190u * 3u);
    EXPECT_NE(encoded.find("%00"), std::string::npos);
    // A byte above 127 must be encoded as unsigned, or a negative char would not give two digits.
    EXPECT_NE(encoded.find("%FF"), std::string::npos);
}

TEST(FormEncoding, KeepsTheUnreservedSetAndEncodesTheRest) {
    EXPECT_EQ(form_encode("aZ09*-._"), "aZ09*-._");
    // Here a space becomes "+" and "~" is encoded, whereas percent_encode gives "%20" and keeps
    // "~". A real "+" must then become "%2B" to stay distinct from a space.
    EXPECT_EQ(form_encode("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9%7E");
    EXPECT_EQ(form_encode("%+"), "%25%2B");
}

TEST(FormEncoding, AppendsPairsToTheQueryBeforeTheFragment) {
    EXPECT_EQ(append_query_pair("http://h/p", "k", "v 1"), "http://h/p?k=v+1");
    EXPECT_EQ(append_query_pair("http://h/p?a=1", "release.type", "eap"), "http://h/p?a=1&release.type=eap");
    // A bare "?" already opens the query, so neither a second "?" nor an "&" is added.
    EXPECT_EQ(append_query_pair("http://h/p?", "k", "v"), "http://h/p?k=v");
    EXPECT_EQ(append_query_pair("http://h/p#top", "k", "v"), "http://h/p?k=v#top");
}

}  // namespace
}  // namespace tovik::http
