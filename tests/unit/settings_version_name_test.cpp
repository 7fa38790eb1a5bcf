#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "settings/version_name.h"

namespace tovik::settings {
namespace {

using namespace std::string_view_literals;

TEST(VersionName, PlainNamesPass) {
    const std::string longest(128, '7');
    for (std::string_view good :
         {"242.1"sv, "653.14"sv, "latest"sv, "1.0.5-rc.1+build_7"sv, "..x"sv, "x.."sv, "..."sv, "COM0"sv,
          "LPT10"sv, "CONSOLE"sv, "nul-1"sv, std::string_view(longest)}) {
        auto name = VersionName::parse(good);
        ASSERT_TRUE(name.ok()) << good;
        EXPECT_EQ(name->text(), good);
    }
}

TEST(VersionName, EverythingElseIsRefused) {
    const std::string too_long(129, '7');
    for (std::string_view bad :
         {// empty, too long, or naming the folder itself or its parent
          ""sv, std::string_view(too_long), "."sv, ".."sv,
          // paths: separators, roots, drives, nesting one version in another
          "a/b"sv, "1.0.5/workspace"sv, "../x"sv, "/etc"sv, "//server/share"sv, "a\\b"sv, "C:"sv,
          // characters that change a URL
          "2 b"sv, "1.0?x=1"sv, "1.0#f"sv, "1%2e0"sv, "1.0&a"sv,
          // control characters, C0, DEL and C1 (CSI as UTF-8 and as a byte)
          "1.0\n"sv, "1\0.0"sv, "\t1.0"sv, "1.0\x7f"sv, "1.0\r"sv,
          "1.0\xc2\x9b"
          "31m"sv,
          "1.0\x9b"sv, "1.0\xc3\xa9"sv,
          // Windows device names, with or without extension, in any case
          "CON"sv, "con"sv, "Prn.1"sv, "aux.tar"sv, "NUL"sv, "com1"sv, "COM9.0.1"sv, "lpt1"sv, "LPT9"sv}) {
        auto name = VersionName::parse(bad);
        ASSERT_FALSE(name.ok()) << bad;
        EXPECT_TRUE(name.error().message().starts_with("Invalid version ")) << name.error().message();
    }
}

// The refusal reaches the terminal: nothing of a hostile text may act on it.
TEST(VersionName, TheRefusalShowsTheTextEscapedAndShort) {
    const std::string hostile =
        "1.0\n\x1b[2J\xc2\x9b"
        "31m" +
        std::string(100000, 'x');
    auto name = VersionName::parse(hostile);
    ASSERT_FALSE(name.ok());
    const std::string& message = name.error().message();
    for (char c : message) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte >= 0x20 && byte < 0x7f) << message;
    }
    EXPECT_TRUE(message.starts_with(R"(Invalid version "1.0\x{0a}\x{1b}[2J\x{c2}\x{9b}31mxxx)")) << message;
    EXPECT_LT(message.size(), 400u);
}

}  // namespace
}  // namespace tovik::settings
