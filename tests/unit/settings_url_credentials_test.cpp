#include <gtest/gtest.h>

#include "settings/url_credentials.h"

namespace tovik::settings {
namespace {

// The user part comes off whole, however the password is written: percent-
// encoded, or with a raw delimiter that would end the host part for a URL
// parser; a URL without one, or with an "@" only in its path, is unchanged.
TEST(UrlCredentials, TheUserPartComesOffWhole) {
    struct Case {
        const char* url;
        const char* rest;
        const char* user;  // nullptr: no credentials
        const char* password;
    };
    const Case cases[] = {
        {"https://alice:Zq9!x@mirror.example/base", "https://mirror.example/base", "alice", "Zq9!x"},
        {"http://alice:p%40ss%3A1@h:8080", "http://h:8080", "alice", "p@ss:1"},
        {"http://alice:pa#ss@h:8080/base", "http://h:8080/base", "alice", "pa#ss"},
        {"http://alice:pa/ss@h/base", "http://h/base", "alice", "pa/ss"},
        {"http://alice:pa?ss@h", "http://h", "alice", "pa?ss"},
        {"http://alice:p@ss@h", "http://h", "alice", "p@ss"},
        {"http://alice:p@/s@h/x", "http://h/x", "alice", "p@/s"},
        {"http://alice:%zz @h", "http://h", "alice", "%zz "},
        {"http://CORP%5Calice:pw@[::1]:3128", "http://[::1]:3128", "CORP\\alice", "pw"},
        {"http://alice@h", "http://h", "alice", ""},
        {"alice:pw@proxy:3128", "proxy:3128", "alice", "pw"},
        {"http://h:8080/npm/@scope/x", "http://h:8080/npm/@scope/x", nullptr, nullptr},
        {"https://mirror.example/tovik-parts", "https://mirror.example/tovik-parts", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const SplitUrl split = split_credentials(c.url);
        EXPECT_EQ(split.url, c.rest);
        EXPECT_EQ(shown_url(c.url), c.rest);
        ASSERT_EQ(split.credentials.has_value(), c.user != nullptr);
        if (c.user) {
            EXPECT_EQ(split.credentials->username, c.user);
            EXPECT_EQ(split.credentials->password, c.password);
        }
    }
}

// A configured base URL's credentials go to the requests under it, and
// only to those.
TEST(UrlCredentials, OnlyRequestsUnderTheBaseGetItsCredentials) {
    EXPECT_EQ(configured_base_url("http://u:pw@127.0.0.1:80/tovik-parts"), "http://127.0.0.1:80/tovik-parts");
    for (const char* under : {"http://127.0.0.1:80/tovik-parts", "http://127.0.0.1:80/tovik-parts/kvx17/a",
                              "http://127.0.0.1:80/tovik-parts?x"}) {
        auto found = credentials_for(under);
        ASSERT_TRUE(found.has_value()) << under;
        EXPECT_EQ(found->password, "pw");
    }
    for (const char* elsewhere : {"http://127.0.0.1:8080/tovik-parts", "http://127.0.0.1:80/tovik-parts2",
                                  "http://127.0.0.1:80/", "https://127.0.0.1:80/tovik-parts"})
        EXPECT_FALSE(credentials_for(elsewhere).has_value()) << elsewhere;
}

}  // namespace
}  // namespace tovik::settings
