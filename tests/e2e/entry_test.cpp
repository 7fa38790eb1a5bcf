// The entry as a user meets it: statuses, help, version, log output.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace tovik::test;

namespace {

RunResult tovik(const std::vector<std::string>& args, RunOptions options = {}) {
    return run(TOVIK_EXE, args, options);
}

// An entry without a value stands for a variable that is to be absent, which differs from one set
// to an empty text.
RunOptions with_env(std::map<std::string, std::optional<std::string>> env) {
    RunOptions options;
    options.env = std::move(env);
    return options;
}

// The search resumes one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa". The tests here use it to count line breaks, and so log lines.
size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// A launch that fails quickly whatever the network: the workspace path
// given does not exist.
std::vector<std::string> failing_launch(const TempDir& dir) {
    // The three artefact options share one path, which must stay uncreated for the launch to fail.
    // The version is given too, so it need not be looked up.
    return {"launch",
            "-c",
            (dir / "cache").string(),
            "workspace",
            "--version",
            "1.0",
            "--workspace-path",
            (dir / "missing").string(),
            "--kvx-path",
            (dir / "missing").string(),
            "--fsd-path",
            (dir / "missing").string()};
}

TEST(Entry, VersionHelpAndCommandLineErrors) {
    auto version = tovik({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    // The macro has to expand to a string literal, since it is joined with its neighbours at
    // compile time.
    EXPECT_EQ(version.out, "Tovik " TOVIK_VERSION "\n");
    EXPECT_EQ(version.err, "");

    auto help = tovik({"launch", "workspace", "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("Usage: tovik launch workspace"), std::string::npos);

    // The parser's messages reach standard error byte for byte, line breaks
    // and all.
    const std::string more = "\n\nFor more information, try '--help'.\n";
    // Whole messages are compared, so a change in the spacing, the usage line or the suggestion
    // shows up here. Adjacent literals are joined before the common ending is added. "strat" is
    // close enough to "start" to get a tip, while "-x" gets none.
    const std::vector<std::pair<std::vector<std::string>, std::string>> errors = {
        {{"dock", "stop"},
         "error: the following required arguments were not provided:\n  --ship-id <ship_id>\n\n"
         "Usage: tovik dock stop [OPTIONS] --ship-id <ship_id>" +
             more},
        {{"launch", "workspace", "--libc-implementation", "MUSL"},
         "error: invalid value 'MUSL' for '--libc-implementation <libc_implementation>'\n"
         "  [possible values: musl, glibc]\n\n"
         "Usage: tovik launch workspace [OPTIONS] [workspace_options]..." +
             more},
        {{"dock", "strat"},
         "error: unrecognized subcommand 'strat'\n\n  tip: a similar subcommand exists: 'start'\n\n"
         "Usage: tovik dock [OPTIONS] [COMMAND]" +
             more},
        {{"launch", "workspace", "-x"},
         "error: unexpected argument '-x' found\n\nUsage: tovik launch workspace [OPTIONS] "
         "[workspace_options]..." +
             more},
    };
    // Errors in the command line exit with 2 and leave standard output empty. Commands that were
    // understood but failed exit with 1, as the tests below show.
    for (const auto& [words, message] : errors) {
        auto r = tovik(words);
        EXPECT_EQ(r.exit_code, 2) << words.back();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, message);
    }
    auto missing_value = tovik({"launch", "workspace", "--version"});
    EXPECT_EQ(missing_value.exit_code, 2);
    EXPECT_NE(missing_value.err.find("Usage: "), std::string::npos);
    // The byte 0xff can never occur in valid UTF-8, so this tests an argument that is not proper
    // text.
    auto invalid = tovik({"\xff"});
    EXPECT_EQ(invalid.exit_code, 2);

    auto help_help = tovik({"help", "help"});
    EXPECT_EQ(help_help.exit_code, 0);
    EXPECT_TRUE(
        help_help.out.starts_with("Print this message or the help of the given subcommand(s)\n\n"
                                  "Usage: tovik help [COMMAND]...\n"))
        << help_help.out;
    EXPECT_EQ(help_help.err, "");
}

// HOME points to an empty directory and LOCALAPPDATA is taken away, so a default cache made under
// HOME would be noticed. The cache path given with -c lies in the same directory, so the one check
// at the end covers all three runs.
TEST(Entry, LaunchAndDockAloneDoNothing) {
    TempDir home;
    RunOptions options = with_env({{"HOME", home.path().string()}, {"LOCALAPPDATA", std::nullopt}});
    // The first list names its type because the element type is deduced from it; the bare braces
    // after it have none of their own.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"launch"}, {"dock"}, {"dock", "-c", (home / "c").string()}}) {
        auto r = tovik(words, options);
        EXPECT_EQ(r.exit_code, 0) << words.back() << r.out << r.err;
        EXPECT_EQ(r.out, "");
    }
    // Nothing was created in the home directory.
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

// An empty cache path would be the current directory: refused before
// anything is made there.
TEST(Entry, AnEmptyCachePathIsRefused) {
    TempDir dir;
    // This home is a folder inside the working directory that is never created. The final
    // emptiness check therefore catches both a cache made in the current directory and a fall back
    // to the default one.
    RunOptions options = with_env({{"HOME", (dir / "home").string()}, {"TOVIK_LOG", std::nullopt}});
    options.cwd = dir.path();
    // The two rows cover both ways to pass an empty value, as a separate argument and after an
    // equals sign, with one subcommand each. The expected ending starts at "subcommand error=" so
    // that it fits both.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"launch", "-c", "", "workspace", "--version", "1"},
          {"dock", "--cache-path=", "stop", "--ship-id", "x"}}) {
        auto r = tovik(words, options);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_TRUE(plain(r.out).ends_with(
            "subcommand error=Empty cache path given. Please specify a directory via -c, or leave -c out for "
            "the default cache\n"))
            << r.out;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Entry, LicensePrintsHeadingAndNotices) {
    auto r = tovik({"license"});
    EXPECT_EQ(r.exit_code, 0);
    const std::string heading = "Powered by open-source software:\n";
    // The two ASSERTs guard what follows: cutting off the heading is only right if it is there,
    // and the parser throws on text that is not JSON. The final line break is white space to it.
    ASSERT_TRUE(r.out.starts_with(heading));
    ASSERT_TRUE(r.out.ends_with("]\n"));
    auto notices = nlohmann::json::parse(r.out.substr(heading.size()));
    EXPECT_TRUE(notices.is_array());
}

TEST(Entry, FailedCommandLogsOneErrorLineAndExitsOne) {
    TempDir dir;
    // Inside this test the name is a run result and hides the helper plain() used elsewhere. The
    // raw output is wanted here anyway, because the colour codes are part of the check.
    auto plain = tovik(failing_launch(dir), with_env({{"TOVIK_LOG", std::nullopt}}));
    EXPECT_EQ(plain.exit_code, 1);
    EXPECT_EQ(count(plain.out, "\n"), 1u) << plain.out;
    // Colours even though standard output is a pipe.
    EXPECT_NE(
        plain.out.find("\x1b[31mERROR\x1b[0m \x1b[2mtovik:\x1b[0m Error while handling launch subcommand "
                       "\x1b[3merror\x1b[0m\x1b[2m=\x1b[0m"),
        std::string::npos)
        << plain.out;

    // Turning the log off removes the error line but not the failure: scripts still see exit code
    // 1.
    auto off = tovik(failing_launch(dir), with_env({{"TOVIK_LOG", "off"}}));
    EXPECT_EQ(off.exit_code, 1);
    EXPECT_EQ(off.out, "");

    // The debug flag changes nothing.
    auto words = failing_launch(dir);
    // The flag belongs to the program itself, so it goes before the subcommand.
    words.insert(words.begin(), "-d");
    auto flagged = tovik(words, with_env({{"TOVIK_LOG", "off"}}));
    EXPECT_EQ(flagged.exit_code, 1);
}

// The filter has one bad part and one good part. Only the bad one is reported, on a single line,
// and the command still succeeds.
TEST(Entry, RejectedDirectiveIsNotedOnStandardError) {
    TempDir dir;
    auto r = tovik({"--version"}, with_env({{"TOVIK_LOG", "nonsense=loud,info"}}));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.err.starts_with("ignoring `nonsense=loud`: ")) << r.err;
    EXPECT_EQ(count(r.err, "\n"), 1u);
}

}  // namespace
