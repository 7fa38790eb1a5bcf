#include <gtest/gtest.h>

#include <map>

#include "http/proxy.h"
#include "platform/host.h"

namespace tovik::http {
namespace {

struct Env {
    std::map<std::string, std::string> values;
    std::set<std::string> not_unicode;

    EnvLookup lookup() const {
        return [this](std::string_view name) {
            platform::EnvValue value;
            const std::string key(name);
            if (not_unicode.count(key)) {
                value.present = true;
                value.unicode = false;
                return value;
            }
            auto found = values.find(key);
            if (found == values.end()) return value;
            value.present = true;
            value.text = found->second;
            return value;
        };
    }
};

std::string describe(const ProxyChoice& choice) {
    if (choice.unusable) return "unusable: " + *choice.unusable;
    if (!choice.proxy) return "direct";
    const Proxy& p = *choice.proxy;
    static const char* names[] = {"http", "socks4", "socks4a", "socks5"};
    std::string text =
        std::string(names[static_cast<int>(p.protocol)]) + " " + p.host + ":" + std::to_string(p.port);
    if (p.username) text += " as " + *p.username + ":" + p.password.value_or("");
    return text;
}

TEST(ProxyChoice, PicksTheVariableForTheUrlScheme) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        const char* url;
        const char* expected;
    };
    const Case cases[] = {
        {"nothing set", {}, "https://example.com/", "direct"},
        {"https_proxy bare host gets http and 8080",
         {{"https_proxy", "proxy.example"}},
         "https://example.com/",
         "http proxy.example:8080"},
        {"upper-case https form", {{"HTTPS_PROXY", "p:1"}}, "https://example.com/", "http p:1"},
        {"lower case wins over upper case",
         {{"https_proxy", "low:1"}, {"HTTPS_PROXY", "up:2"}},
         "https://example.com/",
         "http low:1"},
        {"http_proxy has no upper-case form", {{"HTTP_PROXY", "p:1"}}, "http://example.com/", "direct"},
        {"http_proxy serves http", {{"http_proxy", "p:1"}}, "http://example.com/", "http p:1"},
        {"http_proxy does not serve https", {{"http_proxy", "p:1"}}, "https://example.com/", "direct"},
        {"all_proxy when the scheme's is unset",
         {{"http_proxy", "p:1"}, {"all_proxy", "a:2"}},
         "https://example.com/",
         "http a:2"},
        {"ALL_PROXY too", {{"ALL_PROXY", "a:2"}}, "http://example.com/", "http a:2"},
        {"ftp_proxy serves ftp",
         {{"ftp_proxy", "f:3"}, {"all_proxy", "a:2"}},
         "ftp://example.com/",
         "http f:3"},
        {"explicit default port is kept",
         {{"https_proxy", "http://p:80"}},
         "https://example.com/",
         "http p:80"},
        {"credentials from the user part",
         {{"https_proxy", "http://us%40r:p%3Ass@p:3128"}},
         "https://example.com/",
         "http p:3128 as us@r:p:ss"},
        {"socks5 without port", {{"https_proxy", "socks5://s"}}, "https://example.com/", "socks5 s:8080"},
        {"socks is socks5", {{"https_proxy", "socks://s:1080"}}, "https://example.com/", "socks5 s:1080"},
        {"socks4", {{"all_proxy", "socks4://s:1"}}, "https://example.com/", "socks4 s:1"},
        {"socks4a", {{"all_proxy", "socks4a://s:1"}}, "https://example.com/", "socks4a s:1"},
        {"https proxy URL cannot be used",
         {{"https_proxy", "https://p:443"}},
         "https://example.com/",
         "unusable: unsupported proxy scheme 'https' in https_proxy"},
        {"names the upper-case variable it came from",
         {{"ALL_PROXY", "ftp://p"}},
         "https://example.com/",
         "unusable: unsupported proxy scheme 'ftp' in ALL_PROXY"},
        {"no_proxy star", {{"no_proxy", "*"}, {"all_proxy", "a:2"}}, "https://example.com/", "direct"},
        {"NO_PROXY when no_proxy is unset",
         {{"NO_PROXY", "example.com"}, {"all_proxy", "a:2"}},
         "https://example.com/",
         "direct"},
        {"no_proxy hides NO_PROXY",
         {{"no_proxy", "other.org"}, {"NO_PROXY", "example.com"}, {"all_proxy", "a:2"}},
         "https://example.com/",
         "http a:2"},
        {"loopback never proxied",
         {{"all_proxy", "a:2"}, {"http_proxy", "p:1"}},
         "http://127.0.0.1:9/x",
         "direct"},
        {"localhost never proxied", {{"http_proxy", "p:1"}}, "http://localhost:9/", "direct"},
        {"::1 never proxied", {{"http_proxy", "p:1"}}, "http://[::1]:9/", "direct"},
        {"0.0.0.0 never proxied", {{"http_proxy", "p:1"}}, "http://0.0.0.0:9/", "direct"},
        {"localhost. never proxied", {{"http_proxy", "p:1"}}, "http://LocalHost.:9/", "direct"},
        {"names under localhost never proxied",
         {{"https_proxy", "p:1"}, {"all_proxy", "a:2"}},
         "https://dock.Localhost:9/",
         "direct"},
        {"a name merely ending in localhost is proxied",
         {{"http_proxy", "p:1"}},
         "http://notlocalhost:9/",
         "http p:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env{c.env, {}};
        const ProxyChoice choice = choose_proxy(c.url, env.lookup());
        EXPECT_EQ(describe(choice), c.expected);
        EXPECT_TRUE(choice.warnings.empty());
    }
}

TEST(ProxyChoice, IgnoresUnusableSettingsWithAWarning) {
    struct Case {
        std::map<std::string, std::string> env;
        std::set<std::string> not_unicode;
        const char* url;
        const char* warning;
        // The setting named in the hint of a failed request: the one that
        // would have given the proxy ("" for none).
        const char* ignored;
    };
    const Case cases[] = {
        {{{"all_proxy", "a:2"}},
         {},
         "not a url",
         "error parsing 'not a url' as Url: relative URL without a base",
         ""},
        {{{"https_proxy", "http://p:99999"}},
         {},
         "https://example.com/",
         "url parse error: invalid port number",
         "https_proxy"},
        {{{"https_proxy", "socks5://"}},
         {},
         "https://example.com/",
         "host part of the URL is empty",
         "https_proxy"},
        {{{"HTTPS_PROXY", "http://:3128"}},
         {},
         "https://example.com/",
         "url parse error: empty host",
         "HTTPS_PROXY"},
        {{{"ALL_PROXY", "file://p/x"}}, {}, "https://example.com/", "could not set URL port", "ALL_PROXY"},
        {{{"all_proxy", "a:2"}},
         {"https_proxy"},
         "https://example.com/",
         "non UTF-8 content in https_proxy/HTTPS_PROXY",
         ""},
        {{}, {"http_proxy"}, "http://example.com/", "non UTF-8 content in http_proxy/", "http_proxy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        Env env{c.env, c.not_unicode};
        const ProxyChoice choice = choose_proxy(c.url, env.lookup());
        ASSERT_EQ(choice.warnings.size(), 1u);
        EXPECT_EQ(choice.warnings[0], c.warning);
        EXPECT_FALSE(choice.unusable);
        // A non-Unicode https_proxy counts as unset, so all_proxy serves.
        if (c.not_unicode.count("https_proxy"))
            EXPECT_EQ(describe(choice), "http a:2");
        else
            EXPECT_EQ(describe(choice), "direct");
        EXPECT_EQ(choice.ignored ? choice.ignored->variable : "", c.ignored);
        if (choice.ignored) {
            EXPECT_EQ(choice.ignored->reason,
                      c.not_unicode.empty() ? c.warning : "its value is not valid UTF-8");
        }
    }
}

TEST(NoProxy, MatchesHostsAndTheDomainsAboveThem) {
    struct Case {
        const char* no_proxy;
        const char* host;
        bool matches;
    };
    const Case cases[] = {
        {"example.com", "example.com", true},
        {"example.com", "api.example.com", true},
        {".example.com", "api.example.com", true},
        {".example.com", "example.com", true},
        {".EXAMPLE.Com", "api.example.com", true},
        {"example.com", "badexample.com", false},
        {"example.com", "example.com.evil", false},
        {"a.org, ,example.com", "x.example.com", true},
        {"a.org,.,b.org", "example.com", false},
        {".", "example.com", false},
        {"", "example.com", false},
        {"*", "anything.at.all", true},
        {"*.example.com", "a.example.com", false},  // only "*" alone is a wildcard
        {"10.1.2.3", "10.1.2.3", true},
        {"1.2.3", "10.1.2.3", true},  // addresses are compared as text
        {"::5", "[::5]", true},
        {"[::5]", "[::5]", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(no_proxy_matches(c.no_proxy, c.host), c.matches) << c.no_proxy << " / " << c.host;
}

}  // namespace
}  // namespace tovik::http
