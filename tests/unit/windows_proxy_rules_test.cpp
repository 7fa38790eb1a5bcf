#include "platform/windows_proxy_rules.h"

#include <gtest/gtest.h>

namespace tovik::platform::windows_proxy_rules {
namespace {

TEST(WindowsProxyRules, PicksTheEntryForTheScheme) {
    struct Case {
        const char* list;
        const char* scheme;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"", "https", std::nullopt},
        {"proxy:3128", "https", "http://proxy:3128"},
        {"proxy:3128", "http", "http://proxy:3128"},
        {"http://proxy:3128/", "https", "http://proxy:3128"},
        // An entry for the scheme wins over one for every scheme, wherever it stands.
        {"any:1;https=secure:2", "https", "http://secure:2"},
        {"HTTPS=secure:2 http=plain:3", "http", "http://plain:3"},
        // Only entries for other schemes: direct.
        {"http=plain:3", "https", std::nullopt},
        {"socks=s:1080", "https", std::nullopt},
        {"socks=s:1080;https=secure:2", "https", "http://secure:2"},
        // A list: the first usable entry; separators may be repeated and mixed.
        {";; a:1 ;\tb:2", "https", "http://a:1"},
        {"https=;https=:8;https=b:2", "https", "http://b:2"},
        {"socks://s:1 c:3", "https", "http://c:3"},
        {"https=http://secure:2", "https", "http://secure:2"},
        {"https=https://secure:2", "https", std::nullopt},
        {"[fd00::1]:3128", "https", "http://[fd00::1]:3128"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(proxy_for_scheme(c.list, c.scheme), c.expected) << c.list << " for " << c.scheme;
}

TEST(WindowsProxyRules, BypassListMatchesHostsByPattern) {
    struct Case {
        const char* bypass;
        const char* scheme;
        const char* host;
        int port;
        bool expected;
    };
    const Case cases[] = {
        {"", "https", "example.com", 443, false},
        {"<local>", "https", "intranet", 443, true},
        {"<local>", "https", "intranet.corp", 443, false},
        {"<local>", "https", "10.1.2.3", 443, false},
        {"<local>", "https", "[fd00::1]", 443, false},
        {"example.com", "https", "EXAMPLE.com", 443, true},
        {"example.com", "https", "www.example.com", 443, false},
        {"*.example.com", "https", "www.example.com", 443, true},
        {"*.example.com", "https", "example.com", 443, false},
        {"*example.com", "https", "example.com", 443, true},
        {"10.*", "http", "10.20.30.40", 80, true},
        {"10.*", "http", "110.20.30.40", 80, false},
        {"a.test; b.test,c.test\t*.corp", "https", "x.corp", 443, true},
        {"a.test; b.test,c.test", "https", "c.test", 443, true},
        // A scheme in front limits the entry to that scheme; a port to that port.
        {"http://plain.test", "http", "plain.test", 80, true},
        {"http://plain.test", "https", "plain.test", 443, false},
        {"repo.test:8443", "https", "repo.test", 8443, true},
        {"repo.test:8443", "https", "repo.test", 443, false},
        {"fd00::1", "https", "[fd00::1]", 443, true},
        {"[fd00::*]", "https", "[fd00::1]", 443, true},
        {"*", "https", "anything.example", 443, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bypass_matches(c.bypass, c.scheme, c.host, c.port), c.expected)
            << "'" << c.bypass << "' for " << c.scheme << "://" << c.host << ":" << c.port;
}

}  // namespace
}  // namespace tovik::platform::windows_proxy_rules
