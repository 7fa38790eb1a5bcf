#include <gtest/gtest.h>

#include "base/ascii.h"

namespace tovik {
namespace {

TEST(Ascii, PercentDecodingTakesOnlyWholeEscapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"DOMAIN%5Cuser", "DOMAIN\\user"},
        {"p%40ss%3a%3A", "p@ss::"},
        {"%41%", "A%"},  // a lone "%" at the end
        {"%4", "%4"},    // too short
        {"%zz%4g", "%zz%4g"},
        {"%%41", "%A"},
        {"%00%ff", std::string("\0\xff", 2)},
        {"", ""},
    };
    for (const auto& [text, decoded] : cases) EXPECT_EQ(percent_decode(text), decoded) << text;
}

// Only A-Z change: bytes of UTF-8 letters stay as they are in every locale.
TEST(Ascii, CaseFoldingIsAsciiOnly) {
    EXPECT_EQ(ascii_lower("Proxy-Authorization ON \xC3\x89"), "proxy-authorization on \xC3\x89");
    EXPECT_EQ(ascii_lower("@[`{"), "@[`{");
    EXPECT_TRUE(equals_ignoring_case("Location", "lOCATION"));
    EXPECT_FALSE(equals_ignoring_case("Location", "Locations"));
    EXPECT_FALSE(equals_ignoring_case("\xC3\xA9", "\xC3\x89"));
    EXPECT_TRUE(ends_with_ignoring_case("Build.Example.COM", "example.com"));
    EXPECT_FALSE(ends_with_ignoring_case("com", ".com"));
    EXPECT_EQ(hex_digit_value('F'), 15);
    EXPECT_EQ(hex_digit_value('a'), 10);
    EXPECT_EQ(hex_digit_value('g'), -1);
}

}  // namespace
}  // namespace tovik
