/*
 * Feeds lists of words to the command-line parser and checks the outcome that comes back: its
 * kind, the text to print, the exit code and the parsed arguments. All tests go through parse(),
 * so the process's own command line plays no part. When words are accepted, the optional members
 * nested in args show which subcommand was chosen, and a test asserts the kind or the member
 * before it looks deeper. When they are refused, text holds the complete message, which is
 * compared in part or byte for byte.
 */
#include <gtest/gtest.h>

#include "cli/parser.h"

using namespace tovik::cli;
using Kind = ParseOutcome::Kind;

namespace {

// The words start after the program name, so parse({}) stands for a bare command with nothing
// typed behind it. Taking the vector by value lets the tests pass braced lists.
ParseOutcome parse(std::vector<std::string> words) { return parse_command_line(words); }

// A subcommand word counts as one only while no path has been given. In "a.txt launch" the first
// word is already a path, so the second is a path too.
TEST(CommandLine, SubcommandWordsAfterPathsAreOpenedAsPaths) {
    EXPECT_EQ(parse({}).args.paths, std::vector<std::string>{});
    auto two = parse({"a.txt", "launch"});
    EXPECT_EQ(two.args.paths, (std::vector<std::string>{"a.txt", "launch"}));
    EXPECT_FALSE(two.args.launch);
    EXPECT_TRUE(parse({"launch"}).args.launch);
    // The "--" is dropped from the result and turns what follows into plain paths, which is how a
    // file named "launch" can be opened.
    EXPECT_EQ(parse({"--", "launch"}).args.paths, std::vector<std::string>{"launch"});
    // At the top level an unknown word is a valid path, so a misspelt subcommand runs without a
    // complaint. Under dock and launch, which take no paths, the same kind of slip is an error
    // with a tip.
    auto misspelt = parse({"lisence"});
    EXPECT_EQ(misspelt.kind, Kind::run);
    EXPECT_EQ(misspelt.args.paths, std::vector<std::string>{"lisence"});
    // -d and --debug are one switch, so using both forms counts as a repetition and is refused,
    // even with a path between them.
    auto debug = parse({"-d", "x", "--debug"});
    EXPECT_EQ(debug.kind, Kind::error);  // given twice
    // The switch takes no value: "x" is left over as the first path.
    auto flagged = parse({"-d", "x", "y"});
    EXPECT_TRUE(flagged.args.debug);
    EXPECT_EQ(flagged.args.paths, (std::vector<std::string>{"x", "y"}));
    EXPECT_TRUE(parse({"license"}).args.license);
}

TEST(CommandLine, LaunchWorkspaceForwardsTrailingValues) {
    // Options bind to the level they follow: -c comes before "workspace" and sets launch's cache
    // path, while -v comes after it and sets the version. The first plain value, "z", ends option
    // parsing, so -x and --y are forwarded although no such options exist.
    auto r = parse(
        {"launch", "-c", "/c", "--machine-readable-progress", "workspace", "-v", "1.0.5", "z", "-x", "--y"});
    ASSERT_EQ(r.kind, Kind::run) << r.text;
    // Both optionals must hold a value here, because the checks below dereference them.
    ASSERT_TRUE(r.args.launch && r.args.launch->workspace);
    EXPECT_EQ(r.args.launch->cache_path, "/c");
    EXPECT_TRUE(r.args.launch->machine_readable_progress);
    EXPECT_EQ(r.args.launch->workspace->artefacts.version, "1.0.5");
    EXPECT_EQ(r.args.launch->workspace->workspace_options, (std::vector<std::string>{"z", "-x", "--y"}));

    // Without the "--", --help would ask for the help text. Behind it the word is forwarded as a
    // value, and "a b" stays one word.
    auto dashed = parse({"launch", "workspace", "--version", "1", "--", "--help", "a b"});
    ASSERT_EQ(dashed.kind, Kind::run);
    EXPECT_EQ(dashed.args.launch->workspace->workspace_options, (std::vector<std::string>{"--help", "a b"}));
    // An option's value may be the next word or follow an equals sign, and giving no trailing
    // values at all is allowed.
    auto empty = parse({"launch", "workspace", "--libc-implementation", "musl", "--kvx-path=/k"});
    ASSERT_EQ(empty.kind, Kind::run) << empty.text;
    EXPECT_EQ(empty.args.launch->workspace->artefacts.kvx_path, "/k");
    EXPECT_TRUE(empty.args.launch->workspace->workspace_options.empty());
}

TEST(CommandLine, ErrorsExitWithStatusTwoAndUsage) {
    // The same -x that is forwarded after a first value is an error here, where it comes before
    // one. Values are matched with their case, so "MUSL" is refused.
    const std::vector<std::vector<std::string>> cases = {
        {"launch", "workspace", "-x"},
        {"launch", "workspace", "--version"},
        {"launch", "workspace", "--libc-implementation", "MUSL"},
        {"dock", "stop"},
        {"dock", "start", "--request-file"},
        {"--nope"},
        {"license", "extra"},
        {"launch", "workspace", "-c", "x"},  // -c belongs to launch
        {"help", "nothing"},
    };
    // The last word labels a failing case, so a list in this table must not be empty: back() on an
    // empty vector is undefined.
    for (const auto& words : cases) {
        auto r = parse(words);
        EXPECT_EQ(r.kind, Kind::error) << words.back();
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_TRUE(r.text.starts_with("error: ")) << r.text;
        EXPECT_NE(r.text.find("Usage: tovik"), std::string::npos);
    }
}

// The parser's messages are its own text, shown byte for byte; only the
// words the user typed are escaped where they are quoted.
TEST(CommandLine, ErrorMessagesAreShownExactly) {
    // The closing lines shared by the messages below. Each expected text is complete, so a change
    // in a blank line or in the final newline fails the test.
    const std::string more = "\n\nFor more information, try '--help'.\n";
    // The usage line belongs to the level where parsing stopped: a bad name after "dock" shows
    // dock's usage, a bad name after "help" the top level's. "launch" under dock gets no tip,
    // since nothing there resembles it.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"dock", "stop"},
         "error: the following required arguments were not provided:\n  --ship-id <ship_id>\n\n"
         "Usage: tovik dock stop [OPTIONS] --ship-id <ship_id>" +
             more},
        {{"launch", "workspace", "--libc-implementation", "MUSL"},
         "error: invalid value 'MUSL' for '--libc-implementation <libc_implementation>'\n"
         "  [possible values: musl, glibc]\n\n"
         "Usage: tovik launch workspace [OPTIONS] [workspace_options]..." +
             more},
        {{"dock", "start", "--libc-implementation", "a\nb"},
         "error: invalid value 'a\\nb' for '--libc-implementation <libc_implementation>'\n"
         "  [possible values: musl, glibc]\n\n"
         "Usage: tovik dock start [OPTIONS]" +
             more},
        {{"--x\n\x1b[2J"},
         "error: unexpected argument '--x\\n\\u{1b}[2J' found\n\n"
         "Usage: tovik [OPTIONS] [PATHS]... [COMMAND]" +
             more},
        // A misspelt subcommand gets the near name as a tip.
        {{"dock", "strat"},
         "error: unrecognized subcommand 'strat'\n\n  tip: a similar subcommand exists: 'start'\n\n"
         "Usage: tovik dock [OPTIONS] [COMMAND]" +
             more},
        {{"launch", "-c", "/c", "worksapce"},
         "error: unrecognized subcommand 'worksapce'\n\n  tip: a similar subcommand exists: 'workspace'\n\n"
         "Usage: tovik launch [OPTIONS] [COMMAND]" +
             more},
        {{"help", "lisence"},
         "error: unrecognized subcommand 'lisence'\n\n  tip: a similar subcommand exists: 'license'\n\n"
         "Usage: tovik [OPTIONS] [PATHS]... [COMMAND]" +
             more},
        {{"dock", "launch"},
         "error: unrecognized subcommand 'launch'\n\nUsage: tovik dock [OPTIONS] [COMMAND]" + more},
        {{"dock", "st\x1b"},
         "error: unrecognized subcommand 'st\\u{1b}'\n\nUsage: tovik dock [OPTIONS] [COMMAND]" + more},
    };
    for (const auto& [words, expected] : cases) {
        auto r = parse(words);
        EXPECT_EQ(r.kind, Kind::error);
        EXPECT_EQ(r.text, expected);
    }
}

TEST(CommandLine, HelpAndVersion) {
    // TOVIK_VERSION is joined to its neighbours by the compiler, so the build must define it as a
    // string literal, quotes included.
    EXPECT_EQ(parse({"--version"}).text, "Tovik " TOVIK_VERSION "\n");
    EXPECT_EQ(parse({"-V"}).kind, Kind::version);
    auto top = parse({"--help"});
    EXPECT_EQ(top.kind, Kind::help);
    EXPECT_NE(top.text.find("Paths to open"), std::string::npos);
    EXPECT_NE(top.text.find("Print this message or the help of the given subcommand(s)"), std::string::npos);
    // The text of --help serves as the reference for the two spellings with "help" further down,
    // which must give exactly the same page.
    auto ws = parse({"launch", "workspace", "--help"});
    EXPECT_EQ(ws.kind, Kind::help);
    EXPECT_TRUE(ws.text.starts_with(
        "Launch workspace\n\nUsage: tovik launch workspace [OPTIONS] [workspace_options]..."));
    EXPECT_NE(ws.text.find("-v, --version <version>"), std::string::npos);
    EXPECT_NE(ws.text.find("[possible values: musl, glibc]"), std::string::npos);
    EXPECT_EQ(parse({"help", "launch", "workspace"}).text, ws.text);
    EXPECT_EQ(parse({"launch", "help", "workspace"}).text, ws.text);
    // `help` is one of the names `help` takes.
    const std::string help_help =
        "Print this message or the help of the given subcommand(s)\n\n"
        "Usage: tovik help [COMMAND]...\n\n"
        "Arguments:\n"
        "  [COMMAND]...  Print help for the subcommand(s)\n";
    EXPECT_EQ(parse({"help", "help"}).kind, Kind::help);
    EXPECT_EQ(parse({"help", "help"}).text, help_help);
    EXPECT_NE(parse({"dock", "help", "help"}).text.find("Usage: tovik dock help [COMMAND]...\n"),
              std::string::npos);
    // "help" has no subcommands and neither does "license", so a further name behind either of
    // them is an error and not silently dropped.
    EXPECT_EQ(parse({"help", "help", "launch"}).kind, Kind::error);
    EXPECT_EQ(parse({"help", "license", "x"}).kind, Kind::error);
    // A request for help wins over the missing --ship-id, which would be an error without the -h.
    auto stop = parse({"dock", "stop", "-h"});
    EXPECT_NE(stop.text.find("--ship-id <ship_id>"), std::string::npos);
    EXPECT_NE(stop.text.find("ID of the ship to stop"), std::string::npos);
}

TEST(CommandLine, DockArguments) {
    // --cache-path stands before "start" and is stored on dock itself; the options after it land
    // in the start arguments, some of them in the nested artefacts.
    auto start = parse(
        {"dock", "--cache-path", "/c", "start", "--request-file", "r.json", "-v", "2", "--fsd-path", "f"});
    ASSERT_EQ(start.kind, Kind::run) << start.text;
    ASSERT_TRUE(start.args.dock && start.args.dock->start);
    EXPECT_EQ(start.args.dock->cache_path, "/c");
    EXPECT_EQ(start.args.dock->start->request_file, "r.json");
    EXPECT_EQ(start.args.dock->start->artefacts.version, "2");
    EXPECT_EQ(start.args.dock->start->artefacts.fsd_path, "f");
    // The words arrive already split, so a space inside an ID is kept and does not start a new
    // word.
    auto stop = parse({"dock", "stop", "--ship-id", "a b"});
    ASSERT_TRUE(stop.args.dock && stop.args.dock->stop);
    EXPECT_EQ(stop.args.dock->stop->ship_id, "a b");
    // "dock" alone is accepted and leaves both subcommands unset, so code that uses the result has
    // to handle neither being there.
    auto bare = parse({"dock"});
    ASSERT_TRUE(bare.args.dock);
    EXPECT_FALSE(bare.args.dock->start || bare.args.dock->stop);
}

}  // namespace
