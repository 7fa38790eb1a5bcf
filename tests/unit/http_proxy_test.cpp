#include <gtest/gtest.h>

#include <map>

#include "http/proxy.h"
#include "platform/host.h"

namespace tovik::http {
namespace {

// An environment made of two tables: variables with readable text, and names whose value exists
// but is not valid Unicode. A name in neither is unset.
struct Env {
    std::map<std::string, std::string> values;
    std::set<std::string> not_unicode;

    // The returned function holds a pointer to this Env, so the Env must outlive it. The tests
    // keep a named Env until the choice has been made.
    EnvLookup lookup() const {
        return [this](std::string_view name) {
            platform::EnvValue value;
            const std::string key(name);
            // Checked first, so a name listed in both tables is reported as not Unicode, and its
            // text is left unset.
            if (not_unicode.count(key)) {
                value.present = true;
                value.unicode = false;
                return value;
            }
            auto found = values.find(key);
            if (found == values.end()) return value;
            // A variable set to the empty string is still present here. Treating it like an unset
            // one is left to choose_proxy, which the rows with an empty http_proxy and https_proxy
            // rely on.
            value.present = true;
            value.text = found->second;
            return value;
        };
    }
};

// The tables below hold whatever the machine's own proxy setting is.
Result<std::optional<std::string>> no_system_setting(const platform::ProxyTarget&) {
    // An empty optional means that the system has no proxy set, which differs from an error: an
    // error would add a warning.
    return std::optional<std::string>();
}

// Gives one text per kind of outcome. An unusable proxy is looked at first, so it can't be
// mistaken for a direct connection, which also has no proxy.
std::string describe(const ProxyChoice& choice) {
    if (choice.unusable) return "unusable: " + *choice.unusable;
    if (!choice.proxy) return "direct";
    const Proxy& p = *choice.proxy;
    // Indexed by the numeric value of the protocol, so the names must stand in the order of the
    // enum's members. A new protocol needs its name here as well, or the index runs past the end.
    static const char* names[] = {"http", "socks4", "socks4a", "socks5", "https"};
    std::string text =
        std::string(names[static_cast<int>(p.protocol)]) + " " + p.host + ":" + std::to_string(p.port);
    // A missing password prints like an empty one, as "user:" with nothing behind it, so these
    // tables can't tell the two apart.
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
    // A proxy without a port gets 8080 whatever its scheme, even for socks5 and https, while a
    // port written out is kept even if it is the scheme's default. In "us%40r:p%3Ass" the user and
    // password are split at the colon before decoding, which gives "us@r" and "p:ss". With raw
    // delimiters the last "@" ends the password, so "p/w?x#y" survives whole.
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
        {"https proxy URL is a proxy over TLS",
         {{"https_proxy", "https://p:443"}},
         "https://example.com/",
         "https p:443"},
        {"https proxy URL without port",
         {{"http_proxy", "HTTPS://u:pw@p"}},
         "http://example.com/",
         "https p:8080 as u:pw"},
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
        {"an empty http_proxy leaves ALL_PROXY to serve",
         {{"http_proxy", ""}, {"ALL_PROXY", "a:2"}},
         "http://example.com/",
         "http a:2"},
        {"an empty https_proxy likewise",
         {{"https_proxy", ""}, {"all_proxy", "a:2"}},
         "https://example.com/",
         "http a:2"},
        {"raw delimiters in the password",
         {{"https_proxy", "http://CORP%5Cu:p/w?x#y@p:3128"}},
         "https://example.com/",
         "http p:3128 as CORP\\u:p/w?x#y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second table stays empty because each variable in these cases is readable text.
        Env env{c.env, {}};
        const ProxyChoice choice = choose_proxy(c.url, env.lookup(), no_system_setting);
        EXPECT_EQ(describe(choice), c.expected);
        // Holds for the unusable ftp proxy too: that outcome is reported through the choice itself
        // and not as a warning.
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
    // Most rows hold one bad setting, which is dropped with a warning so that the connection is
    // direct. The first row's URL is itself invalid, so no variable is to blame and none is named.
    // In the row with both all_proxy and a non-Unicode https_proxy, all_proxy steps in, so nothing
    // is named there either. The last message ends in "http_proxy/" because that variable has no
    // upper-case form to put after the slash.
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
        const ProxyChoice choice = choose_proxy(c.url, env.lookup(), no_system_setting);
        // An ASSERT, since the next line reads the first warning and must not run on an empty
        // list.
        ASSERT_EQ(choice.warnings.size(), 1u);
        EXPECT_EQ(choice.warnings[0], c.warning);
        // A setting that can't be parsed is ignored and the request may still go out directly.
        // This is a different outcome from "unusable", which the table above expects for a proxy
        // scheme that is not supported.
        EXPECT_FALSE(choice.unusable);
        // A non-Unicode https_proxy counts as unset, so all_proxy serves.
        if (c.not_unicode.count("https_proxy"))
            EXPECT_EQ(describe(choice), "http a:2");
        else
            EXPECT_EQ(describe(choice), "direct");
        // An absent entry is compared as "", the same value the table uses for rows where no
        // setting is named.
        EXPECT_EQ(choice.ignored ? choice.ignored->variable : "", c.ignored);
        if (choice.ignored) {
            // The reason repeats the warning's text for a value that failed to parse. For bytes
            // that are not Unicode it has a wording of its own, because the warning there already
            // names the variables.
            EXPECT_EQ(choice.ignored->reason,
                      c.not_unicode.empty() ? c.warning : "its value is not valid UTF-8");
        }
    }
}

// HTTP_PROXY is never read, but a failed request says it was there.
TEST(ProxyChoice, AnUpperCaseHttpProxyAloneIsNamed) {
    // Run for both schemes: HTTP_PROXY serves neither, yet it is named as the ignored setting in
    // both cases.
    for (const char* url : {"http://example.com/", "https://example.com/"}) {
        Env env{{{"HTTP_PROXY", "p:1"}}, {}};
        const ProxyChoice choice = choose_proxy(url, env.lookup(), no_system_setting);
        EXPECT_EQ(describe(choice), "direct");
        ASSERT_TRUE(choice.ignored.has_value()) << url;
        EXPECT_EQ(choice.ignored->variable, "HTTP_PROXY");
        // The advice names the variable that would work for this URL, so it follows the URL's
        // scheme and not the name of the variable that was found.
        EXPECT_EQ(choice.ignored->advice,
                  std::string(url).starts_with("https") ? "set https_proxy" : "set http_proxy");
    }
}

// The system's setting (Windows) is asked only when no proxy variable is set
// at all, and never for loopback or a no_proxy host.
TEST(ProxyChoice, SystemSettingWhenNoVariableIsSet) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        const char* url;
        const char* expected;
        const char* asked;  // the target the system setting was asked for, if at all
    };
    // A proxy variable for another scheme is enough to keep the system from being asked: with just
    // http_proxy set, an https URL goes direct. HTTP_PROXY does not count as set, and no_proxy
    // alone does not count either but still exempts its host.
    const Case cases[] = {
        {"nothing set", {}, "https://repo.test/a/b", "http sys:3128", "https repo.test 443"},
        {"the URL's port", {}, "http://repo.test:8080/", "http sys:3128", "http repo.test 8080"},
        {"a variable for the scheme wins", {{"https_proxy", "p:1"}}, "https://repo.test/", "http p:1", ""},
        {"a variable for another scheme still counts as set",
         {{"http_proxy", "p:1"}},
         "https://repo.test/",
         "direct",
         ""},
        {"HTTP_PROXY is never read, so it leaves the system setting",
         {{"HTTP_PROXY", "p:1"}},
         "http://repo.test/",
         "http sys:3128",
         "http repo.test 80"},
        {"no_proxy still applies", {{"no_proxy", "repo.test"}}, "https://repo.test/", "direct", ""},
        {"loopback is never proxied", {}, "http://127.0.0.1:9/", "direct", ""},
        {"names under localhost neither", {}, "https://dock.localhost:9/", "direct", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env{c.env, {}};
        // Stays empty unless the lookup below runs, so an "" in the table's last column checks
        // that the system was not asked at all.
        std::string asked;
        const ProxyChoice choice =
            choose_proxy(c.url, env.lookup(), [&](const platform::ProxyTarget& target) {
                // The lookup gets the complete URL as well as its parts, unchanged from what the
                // caller passed.
                EXPECT_EQ(target.url, c.url);
                asked = std::string(target.scheme) + " " + std::string(target.host) + " " +
                        std::to_string(target.port);
                // The system's answer is a proxy URL in the same form as a variable's value, and
                // it comes out as "http sys:3128".
                return Result<std::optional<std::string>>(std::optional<std::string>("http://sys:3128"));
            });
        EXPECT_EQ(describe(choice), c.expected);
        EXPECT_EQ(asked, c.asked);
        EXPECT_TRUE(choice.warnings.empty());
    }

    // A setting that cannot be used means direct, with the reason.
    Env env{{}, {}};
    // The lookup reports an error here, unlike no_system_setting, which succeeds with nothing set.
    const ProxyChoice failed =
        choose_proxy("https://repo.test/", env.lookup(), [](const platform::ProxyTarget&) {
            return Result<std::optional<std::string>>(ChainedError("the script failed"));
        });
    // The failure does not stop the request: it goes direct, and the error's message is carried
    // into the warning so that the reason isn't lost.
    EXPECT_EQ(describe(failed), "direct");
    EXPECT_EQ(failed.warnings,
              std::vector<std::string>{"not using the system's proxy setting: the script failed"});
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
    // The list and the host label a failing row, since these rows have no name of their own.
    for (const auto& c : cases)
        EXPECT_EQ(no_proxy_matches(c.no_proxy, c.host), c.matches) << c.no_proxy << " / " << c.host;
}

// Entries that are address ranges match the addresses written in URLs, of
// their own family only; host names are never resolved for them.
TEST(NoProxy, AddressRangesMatchAddresses) {
    struct Case {
        const char* no_proxy;
        const char* host;
        bool matches;
    };
    const Case cases[] = {
        {"10.0.0.0/8", "10.200.3.4", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"example.org, 192.168.0.0/16", "192.168.77.1", true},
        {"192.168.0.0/16", "192.169.0.1", false},
        {"172.16.0.0/12", "172.31.255.255", true},
        {"172.16.0.0/12", "172.32.0.0", false},
        {"10.1.2.3/32", "10.1.2.3", true},
        {"10.1.2.3/32", "10.1.2.4", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"10.0.0.0/8", "10.example.com", false},  // a name, not resolved
        {"10.0.0.0/8", "[::ffff:10.0.0.1]", false},
        {"10.0.0.0/33", "10.0.0.1", false},  // no such range
        {"10.0.0.0/", "10.0.0.1", false},
        {"10.0.0.0/x", "10.0.0.1", false},
        {"fd00::/8", "[fd12:3456::1]", true},
        {"fd00::/8", "[fe80::1]", false},
        {"[fd00::]/8", "[fdff::]", true},
        {"2001:db8::/32", "[2001:db8:ffff::2]", true},
        {"2001:db8::/32", "[2001:db9::2]", false},
        {"2001:db8::/129", "[2001:db8::]", false},
        {"fd00::/8", "10.0.0.1", false},
        {"::/0", "[2001:db8::1]", true},
        {".10.0.0.0/8", "10.0.0.1", true},  // a leading dot is dropped as for names
    };
    for (const auto& c : cases)
        EXPECT_EQ(no_proxy_matches(c.no_proxy, c.host), c.matches) << c.no_proxy << " / " << c.host;
}

}  // namespace
}  // namespace tovik::http
