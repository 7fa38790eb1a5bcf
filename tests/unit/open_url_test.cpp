/*
 * Checks the URL built from a list of paths and a working directory, comparing whole strings so
 * that member order and escaping are both fixed.
 */
#include "open/open_url.h"

#include <gtest/gtest.h>

namespace tovik::open {
namespace {

TEST(OpenUrl, EncodesPathsAndWorkingDirectory) {
    struct Case {
        std::vector<std::string> paths;
        std::string working_dir;
        std::string url;
    };
    // Letters, digits and "-._~" stay as they are, and every other byte becomes % and two
    // upper-case hex digits, so a space gives %20. The count comes first and pwd last, and both
    // are present even with no paths or an empty directory.
    const Case cases[] = {
        {{"a b.txt", "docs\\readme.md"},
         "C:\\work",
         "tovik://open?args_count=2&arg_0=a%20b.txt&arg_1=docs%5Creadme.md&pwd=C%3A%5Cwork"},
        {{}, "/home/me", "tovik://open?args_count=0&pwd=%2Fhome%2Fme"},
        {{"x"}, "", "tovik://open?args_count=1&arg_0=x&pwd="},
        {{"a&b=c#d%e+f"}, "w", "tovik://open?args_count=1&arg_0=a%26b%3Dc%23d%25e%2Bf&pwd=w"},
        {{"AZaz09-._~"}, "~", "tovik://open?args_count=1&arg_0=AZaz09-._~&pwd=~"},
        // Two UTF-8 bytes, two groups; control characters and tabs too.
        {{"caf\xC3\xA9", "t\tn\n", ""},
         "\xE2\x82\xAC",
         "tovik://open?args_count=3&arg_0=caf%C3%A9&arg_1=t%09n%0A&arg_2=&pwd=%E2%82%AC"},
    };
    for (const auto& c : cases) EXPECT_EQ(open_url(c.paths, c.working_dir), c.url);
}

}  // namespace
}  // namespace tovik::open
