#include "log/log.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/os_error.h"
#include "log/filter.h"
#include "platform/process.h"

using namespace tovik;
using namespace tovik::log;

namespace {

struct FilterCase {
    const char* directives;
    const char* target;
    Level expected;
};

TEST(LogFilter, LongestTargetPrefixDecides) {
    const FilterCase cases[] = {
        {"", "tovik", Level::error},
        {"info", "tovik::artefact", Level::info},
        {"tovik=info", "tovik::workspace", Level::info},
        {"tovik=info", "http", Level::off},
        {"warn,tovik::artefact=trace", "tovik::artefact", Level::trace},
        {"warn,tovik::artefact=trace", "tovik", Level::warn},
        {"tovik=debug,tovik::art=off", "tovik::artefact", Level::off},
        {"tovik::artefact", "tovik::artefact", Level::trace},
        {"TRACE", "x", Level::trace},
        {"3", "x", Level::info},
        {"0", "x", Level::off},
        {",,debug,,", "x", Level::debug},
        {"nonsense=loud,info", "tovik", Level::info},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directives);
        EXPECT_EQ(parse_filter(c.directives).filter.level_for(c.target), c.expected) << c.target;
    }
}

TEST(LogFilter, RejectedDirectivesAreNotedAndSkipped) {
    auto parsed = parse_filter("nonsense=loud,info,a=b=c,bad target");
    ASSERT_EQ(parsed.notes.size(), 3u);
    EXPECT_TRUE(parsed.notes[0].starts_with("ignoring `nonsense=loud`: ")) << parsed.notes[0];
    EXPECT_TRUE(parsed.notes[1].starts_with("ignoring `a=b=c`: "));
    EXPECT_EQ(parsed.filter.max_level(), Level::info);
    // Only rejected pieces: the default "error" applies.
    EXPECT_EQ(parse_filter("x=loud").filter.level_for("tovik"), Level::error);
}

TEST(LogFormat, TimestampCoversTheWholeRangeOfYears) {
    auto at = [](long long micros) { return micros; };
    EXPECT_EQ(format_timestamp(at(0)), "1970-01-01T00:00:00.000000Z");
    EXPECT_EQ(format_timestamp(at(1767604443512077LL)), "2026-01-05T09:14:03.512077Z");
    EXPECT_EQ(format_timestamp(at(-1)), "1969-12-31T23:59:59.999999Z");
    // 10000-01-01 and 0000-01-01 minus a day.
    EXPECT_EQ(format_timestamp(at(253402300800000000LL)), "+10000-01-01T00:00:00.000000Z");
    EXPECT_EQ(format_timestamp(at(-62167305600000000LL)), "-0001-12-31T00:00:00.000000Z");
}

TEST(LogFormat, LineLayoutWithColoursAndFields) {
    constexpr std::int64_t at = 1767604443512077LL;  // 2026-01-05T09:14:03.512077Z
    // Timestamp dim, level yellow and right-aligned, target dim, italic field names, dim "=".
    EXPECT_EQ(format_line(at, Level::warn, "tovik::artefact", "download attempt failed",
                          {Field::number("status", 503), Field::text("status_text", "Service \"X\"")}),
              "\x1b[2m2026-01-05T09:14:03.512077Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mtovik::artefact:\x1b[0m "
              "download attempt failed \x1b[3mstatus\x1b[0m\x1b[2m=\x1b[0m503 "
              "\x1b[3mstatus_text\x1b[0m\x1b[2m=\x1b[0m\"Service \\\"X\\\"\"\n");
    // An error field is the outermost message, written as is.
    ChainedError error = ChainedError("inner").with_context("middle").with_context("outer");
    EXPECT_EQ(format_line(at, Level::error, "tovik", "Failed", {Field::error(error)}),
              "\x1b[2m2026-01-05T09:14:03.512077Z\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mtovik:\x1b[0m Failed "
              "\x1b[3merror\x1b[0m\x1b[2m=\x1b[0mouter\n");
}

// Secrets are masked where they stand as whole tokens, in values only: the
// program's fixed texts stay as written whatever a secret is. The secrets
// here are registered for the whole process, so they are chosen to appear
// nowhere else.
TEST(LogMasking, WholeTokensInValuesOnly) {
    for (const char* secret : {"q", "s3cr3t", "-t0k-", "abc", "abc def"}) register_secret(secret);
    struct Row {
        const char* text;
        const char* expected;
    };
    const Row rows[] = {
        {"q", "***"},
        {"a q b", "a *** b"},
        {"(q)", "(***)"},
        {"quick qq xq q1", "quick qq xq q1"},  // glued to letters or digits
        {"http://user:s3cr3t@host/q", "http://user:***@host/***"},
        {"s3cr3ts", "s3cr3ts"},
        {"x-t0k-y", "x***y"},        // its edges are no letters, so nothing can glue to them
        {"abc def abc", "*** ***"},  // the longer secret first
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(masked(row.text), row.expected);
        // A message made at run time is all value.
        const std::string line = format_line(0, Level::info, "t", std::string(row.text), {});
        EXPECT_TRUE(line.ends_with(std::string(" ") + row.expected + "\n")) << line;
    }

    const std::string line =
        format_line(0, Level::error, "tovik", "Error q handling " + value("q") + " abc",
                    {Field::error(ChainedError("text: q")), Field::text("status_text", "q\"s3cr3t\"")});
    EXPECT_TRUE(
        line.ends_with("Error q handling *** abc \x1b[3merror\x1b[0m\x1b[2m=\x1b[0mtext: *** "
                       "\x1b[3mstatus_text\x1b[0m\x1b[2m=\x1b[0m\"***\\\"***\\\"\"\n"))
        << line;
}

// A password in a configured URL is masked as written and percent-decoded;
// an "@" further on is no user part.
TEST(LogMasking, PasswordsOfConfiguredUrls) {
    register_url_password("https://user:P%40ss%3Aw0rd@mirror.example/tovik-parts");
    register_url_password("https://mirror.example/path:n0t-a-secret@x");
    register_url_password("https://only-a-user@mirror.example/");
    EXPECT_EQ(masked("P%40ss%3Aw0rd P@ss:w0rd n0t-a-secret only-a-user"), "*** *** n0t-a-secret only-a-user");
}

// The password is found in the text, whether or not the URL parses: a "#"
// or "?" in it ends the host part for a URL parser, which then refuses
// the URL, and the error shows the URL as written.
TEST(LogMasking, PasswordsOfUrlsThatDoNotParse) {
    struct Row {
        const char* url;
        std::vector<std::string_view> passwords;
    };
    const Row rows[] = {
        {"http://user:pa#ss@host/x", {"pa#ss"}},
        {"http://user:pa?ss@host", {"pa?ss"}},
        {"http://user:p@ss@host/p@th", {"p@ss"}},  // the last "@" before the first "/"
        {"http://us#er:pw@host/", {"pw"}},
        {"http://user:pw\\x@host/", {"pw\\x"}},
        {"https://user:P%40ss@host", {"P%40ss"}},
        {"http://host/path:x@y", {}},
        {"http://only-a-user@host/", {}},
        {"http://user:@host/", {}},
        {"http://host", {}},
        {"http:user:pw@host/x", {"pw", "user:pw"}},  // a scheme without slashes parses
        {"http:///user:pw@host/x", {"pw"}},          // and one with more
        {"user:pw@host/x", {"pw"}},                  // no scheme at all
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(url_passwords(row.url), row.passwords);
    }
    const std::string url = "http://user:h45h#p455@127.0.0.1:1/products/releases";
    register_url_password(url);
    EXPECT_EQ(masked(url + ": Bad URL: invalid port number"),
              "http://user:***@127.0.0.1:1/products/releases: Bad URL: invalid port number");
}

// After the ERROR line: each cause on a line of its own, outermost first,
// then the hints; secrets masked there too.
TEST(LogFormat, CauseLinesFollowTheChain) {
    register_secret("s3cr3t-of-the-cause");
    const ChainedError error =
        ChainedError("token s3cr3t-of-the-cause refused")
            .with_hint("trust the authority")
            .with_fixed_context("failed to resolve latest release version\n\n\t- check your network")
            .with_context("shutdown failed")
            .with_context("outer");
    EXPECT_EQ(cause_lines(error),
              "  caused by: shutdown failed\n"
              "  caused by: failed to resolve latest release version - check your network\n"
              "  caused by: token *** refused\n"
              "  hint: trust the authority\n");
    EXPECT_EQ(cause_lines(ChainedError("alone")), "");
}

// Text from outside in a cause or a hint stays on its line: a line break
// cannot add a fake hint, a carriage return or an escape sequence cannot
// overwrite or recolour one. Only the program's own texts are joined.
TEST(LogFormat, CauseLinesEscapeTextFromOutside) {
    const ChainedError error =
        ChainedError(
            "range bytes 0-1/2\x1b[1A\x1b[2K\r  caused by: fake\xc2\x9b"
            "0m")
            .with_hint("ask \x1b]0;title\x07the admin\n  hint: run it")
            .with_context("Failed to shutdown ship. Response status: 500, text: no\n  hint: run x\n")
            .with_context("outer");
    EXPECT_EQ(cause_lines(error),
              "  caused by: Failed to shutdown ship. Response status: 500, text: no\\n  hint: run x\\n\n"
              "  caused by: range bytes 0-1/2\\u{1b}[1A\\u{1b}[2K\\r  caused by: fake\\u{9b}0m\n"
              "  hint: ask \\u{1b}]0;title\\u{7}the admin\\n  hint: run it\n");
}

// Text from outside never breaks a line or drives a terminal: C0, DEL and
// C1 controls and bytes outside well-formed UTF-8 are escaped, everything
// else is kept as it is (a backslash too, outside quotes).
TEST(LogEscaping, ControlsAndStrayBytes) {
    struct Row {
        std::string text;
        std::string escaped;
    };
    const Row rows[] = {
        {"C:\\cache \"q\" \xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x99\x82 \xc2\xa0",
         "C:\\cache \"q\" \xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x99\x82 \xc2\xa0"},
        {"a\nb\r\tc", "a\\nb\\r\\tc"},
        {std::string("nul\0x", 5), "nul\\0x"},
        {"\x1b[2J\x07\x7f\x1f", "\\u{1b}[2J\\u{7}\\u{7f}\\u{1f}"},
        {"\xc2\x9b"
         "31m \xc2\x85 \xc2\x80 \xc2\x9f",
         "\\u{9b}31m \\u{85} \\u{80} \\u{9f}"},
        {"\x9b"
         "31m \xff \xc3",
         "\\x9b31m \\xff \\xc3"},  // stray bytes
        {"\xe2\x80 \xc0\xaf \xed\xa0\x80",
         "\\xe2\\x80 \\xc0\\xaf \\xed\\xa0\\x80"},  // cut, overlong, surrogate
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.escaped);
        EXPECT_EQ(escape_controls(row.text), row.escaped);
    }
    EXPECT_EQ(debug_form("a\xc2\x9b\\\x9b\""), "\"a\\u{9b}\\\\\\x9b\\\"\"");
}

// In a line, everything from outside is escaped: the values set into a
// message, a library's record, error fields and text fields. The program's
// own texts are written as they are, the release failure's line breaks too.
TEST(LogEscaping, EveryOutsideTextOfALine) {
    auto ends = [](const std::string& line, const std::string& tail) {
        EXPECT_TRUE(line.ends_with(tail)) << line;
    };
    ends(format_line(0, Level::trace, "curl",
                     std::string("< X-Note: a\x1b]0;t\x07\xc2\x9b"
                                 "b\r"),
                     {}),
         " < X-Note: a\\u{1b}]0;t\\u{7}\\u{9b}b\\r\n");
    ends(format_line(0, Level::info, "tovik", "Pids: " + value("{1: 2}\n") + " seen", {}),
         " Pids: {1: 2}\\n seen\n");
    const ChainedError answer("Failed to launch ship. Response status: 500, text: no\n  hint: run x\x1b[2J");
    ends(
        format_line(0, Level::error, "tovik", "Error while handling dock subcommand", {Field::error(answer)}),
        "=\x1b[0mFailed to launch ship. Response status: 500, text: no\\n  hint: run x\\u{1b}[2J\n");
    const ChainedError fixed = answer.with_fixed_context("failed\n\n\t- retry");
    ends(format_line(0, Level::error, "tovik", "Error while handling launch subcommand",
                     {Field::error(fixed)}),
         "=\x1b[0mfailed\n\n\t- retry\n");
    ends(format_line(0, Level::warn, "tovik::artefact", "download attempt failed",
                     {Field::text("status_text",
                                  "Busy\xc2\x9b"
                                  "2J\xff")}),
         "=\x1b[0m\"Busy\\u{9b}2J\\xff\"\n");
}

TEST(LogFormat, DebugFormEscapes) {
    EXPECT_EQ(debug_form("C:\\a \"b\""), "\"C:\\\\a \\\"b\\\"\"");
    EXPECT_EQ(debug_form("a\nb\tc\x01"), "\"a\\nb\\tc\\u{1}\"");
    EXPECT_EQ(debug_form("\xc3\xa9"), "\"\xc3\xa9\"");
    EXPECT_EQ(debug_form(platform::Command{"/opt/java", {"-Da=b c", "@x\"y"}, {}}),
              "\"/opt/java\" \"-Da=b c\" \"@x\\\"y\"");
    EXPECT_EQ(debug_form(platform::Command{"java", {}, {}}), "\"java\"");
}

// The system's text, then the code; Windows codes run past the signed range.
TEST(OsError, TextThenCode) {
    EXPECT_EQ(errno_error(ENOENT).message(), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error(std::make_error_code(std::errc::permission_denied)).message(),
              "Permission denied (os error 13)");
    EXPECT_EQ(os_error("Access is denied.", 0xC0000022u).message(),
              "Access is denied. (os error 3221225506)");
}

}  // namespace
