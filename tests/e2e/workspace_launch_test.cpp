// `launch workspace` as a user runs it: the real launcher starting the
// workspace server stand-in as "java" from given artefact directories.
#include <gtest/gtest.h>

#include "dock_fixture.h"
#include "log/log.h"
#include "platform/host.h"

namespace tovik::test {
namespace {

using namespace dockfix;

// Word order matters here: --cache-path comes before "workspace", then `before`, then the
// sandbox's artefact options, and `after` closes the line. Words for the server, led by "--",
// therefore belong in `after`; in `before` they would swallow the artefact options.
std::vector<std::string> launch_words(const Sandbox& box, std::vector<std::string> before,
                                      std::vector<std::string> after = {}) {
    std::vector<std::string> words = {"launch", "--cache-path", box.cache.string(), "workspace"};
    words.insert(words.end(), before.begin(), before.end());
    for (const auto& w : box.artefact_options()) words.push_back(w);
    words.insert(words.end(), after.begin(), after.end());
    return words;
}

TEST(WorkspaceLaunch, StartsJavaWithExactlyTheServerArguments) {
    Sandbox box;
    // Reached through a link (where one can be made), so the canonical
    // directory differs from the given one.
    fs::path given = box.workspace;
#ifndef _WIN32
    // From here on the given path and the canonical one differ, so the working directory check
    // below fails if the launcher passes on the path as typed. On Windows both name the same
    // directory and that check is weaker.
    fs::create_directory_symlink(box.workspace, box.root / "ws-link");
    given = box.root / "ws-link";
#endif
    // Everything after "--" is for the server, even "--help", which the launcher would otherwise
    // be free to take as its own. The remaining words are hard to carry through a command line: a
    // space, quotes, a trailing backslash, an empty word, a backslash before a quote, and
    // non-ASCII UTF-8.
    std::vector<std::string> words = {"launch",
                                      "--cache-path",
                                      box.cache.string(),
                                      "workspace",
                                      "--version",
                                      "1.0.5",
                                      "--libc-implementation",
                                      "musl",
                                      "--workspace-path",
                                      given.string(),
                                      "--kvx-path",
                                      box.kvx.string(),
                                      "--fsd-path",
                                      box.fsd.string(),
                                      "--",
                                      "--help",
                                      "two words",
                                      "say \"hi\"",
                                      R"(C:\dir\)",
                                      "",
                                      "back\\\"slash",
                                      "\xc3\xa9 x"};
    // The release service is unreachable: a request to it would fail the launch.
    auto r = run(tovik_exe, words, box.options({{"TOVIK_LOG", "debug"}, {"STANDIN_PROBE", "x y"}}));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    const auto record = box.recorded();
    ASSERT_FALSE(record.is_null());
    const std::string fsdaemon = fs::canonical(box.fsd / "fsdaemon").string();
    // Order is part of the check: the two properties, the argument file, then the user's words one
    // for one. The "--" itself is gone, and the empty word still holds its place.
    EXPECT_EQ(record["args"], nlohmann::json({"-Dtovik.version=1.0.5", "-Dtovik.fsdaemon=" + fsdaemon,
                                              "@argfile.txt", "--help", "two words", "say \"hi\"",
                                              R"(C:\dir\)", "", "back\\\"slash", "\xc3\xa9 x"}));
    EXPECT_EQ(record["cwd"], fs::canonical(box.workspace).string());
    EXPECT_EQ(record["env"]["STANDIN_PROBE"], "x y");  // the launcher's environment, unchanged
    EXPECT_EQ(read_file(box.workspace / "argfile.txt"), "-Dtovik.backend.useEmbedded=false\n-cp lib\n");

    const std::string expected_line =
        "DEBUG tovik::workspace: Starting Tovik Workspace with command: " +
        log::debug_form(
            fs::canonical(box.kvx / "bin" / std::string(platform::java_executable_name())).string()) +
        " " + log::debug_form("-Dtovik.version=1.0.5") + " " +
        log::debug_form("-Dtovik.fsdaemon=" + fsdaemon) +
        " \"@argfile.txt\" \"--help\" \"two words\" \"say \\\"hi\\\"\" \"C:\\\\dir\\\\\" \"\" "
        "\"back\\\\\\\"slash\" \"\xc3\xa9 x\"\n";
    EXPECT_NE(plain(r.out).find(expected_line), std::string::npos) << plain(r.out);
    EXPECT_TRUE(!fs::exists(box.cache / "artifacts") ||
                fs::is_empty(box.cache / "artifacts"));  // nothing fetched
}

TEST(WorkspaceLaunch, WithoutOptionsTheVectorEndsWithTheArgumentFileWhichStaysUntouched) {
    Sandbox box;
    // The file already holds the useEmbedded line before the launch, so the launcher has no reason
    // to write it again.
    write_file(box.workspace / "argfile.txt", "-Dtovik.backend.useEmbedded=false\n");
    // Two hours back is far more than any file system's timestamp rounding, so even a rewrite with
    // identical content would show as a newer time.
    const auto old_time = fs::last_write_time(box.workspace / "argfile.txt") - std::chrono::hours(2);
    fs::last_write_time(box.workspace / "argfile.txt", old_time);

    auto r = run(tovik_exe, launch_words(box, {"-v", "2.0"}), box.options());
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(box.recorded()["args"].back(), "@argfile.txt");
    // Three are the version property, the fsdaemon property and the argument file: without words
    // after "--" nothing follows them.
    EXPECT_EQ(box.recorded()["args"].size(), 3u);
    EXPECT_EQ(fs::last_write_time(box.workspace / "argfile.txt"), old_time);
    EXPECT_EQ(r.out, "");  // nothing at the default log level
}

TEST(WorkspaceLaunch, WaitsForTheServerAndIgnoresItsExitCode) {
    Sandbox box;
    auto failed = run(tovik_exe, launch_words(box, {"-v", "1"}), box.options({{"STANDIN_EXIT_CODE", "3"}}));
    EXPECT_EQ(failed.exit_code, 0) << failed.out;
    // Without a record, the exit code 0 above could also come from a launch that never reached the
    // server.
    ASSERT_FALSE(box.recorded().is_null());

    // A server that keeps running keeps the launcher waiting until it ends.
    auto long_running =
        run(tovik_exe, launch_words(box, {"-v", "1"}), box.options({{"STANDIN_RUN_SECONDS", "2"}}));
    EXPECT_EQ(long_running.exit_code, 0);
    // The run lasts two seconds, so a launcher that returned early would get here before the
    // marker exists.
    EXPECT_TRUE(fs::exists(box.record.string() + ".ended"));
}

TEST(WorkspaceLaunch, FailuresBeforeTheStartNameTheirCause) {
    struct Case {
        std::string name;
        std::function<void(Sandbox&)> damage;
        // A function rather than a string, because the expected text contains paths that are known
        // only once the case's own sandbox exists.
        std::function<std::string(const Sandbox&)> error;
        std::string cause;  // the first cause line, if any
    };
    // The argument file is named as the launcher found it, in the canonical
    // workspace directory: the line holds the message and that path.
    const auto argfile_error = [](const Sandbox&) {
        return std::string("failed to read the workspace argument file ");
    };
    // Each case breaks one thing in an otherwise complete sandbox. The byte \xff can't occur in
    // valid UTF-8, so that file is readable but not decodable. The last two expect the path as
    // given, since a path that fails to resolve has no canonical form to report.
    const Case cases[] = {
        {"missing argument file", [](Sandbox& b) { fs::remove(b.workspace / "argfile.txt"); }, argfile_error,
         test::missing_file_error()},
        {"argument file not UTF-8", [](Sandbox& b) { write_file(b.workspace / "argfile.txt", "-Xmx\xff"); },
         argfile_error, "stream did not contain valid UTF-8"},
        {"missing workspace directory",
         [](Sandbox& b) { fs::remove_all(b.workspace); },
         [](const Sandbox& b) { return "failed to resolve canonical path of " + b.workspace.string(); },
         {}},
        {"kvx without java",
         [](Sandbox& b) { fs::remove_all(b.kvx / "bin"); },
         [](const Sandbox& b) {
             return "failed to resolve canonical path of " +
                    (b.kvx / "bin" / std::string(platform::java_executable_name())).string();
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new sandbox per case keeps one case's damage, or a record left by a started server,
        // out of the next.
        Sandbox box;
        c.damage(box);
        auto r = run(tovik_exe, launch_words(box, {"--version", "1"}), box.options());
        EXPECT_EQ(r.exit_code, 1);
        const std::string line = "ERROR tovik: Error while handling launch subcommand error=" + c.error(box);
        // With no cause expected, the newline directly after the error text shows that the message
        // ends there. Otherwise the canonical path follows the message, so the start of the line
        // and its "argfile.txt" ending are searched for separately, and the cause must open the
        // error stream.
        if (c.cause.empty()) {
            EXPECT_NE(plain(r.out).find(line + "\n"), std::string::npos) << r.out;
        } else {
            EXPECT_NE(plain(r.out).find(line), std::string::npos) << r.out;
            EXPECT_NE(plain(r.out).find("argfile.txt\n"), std::string::npos) << r.out;
            EXPECT_TRUE(r.err.starts_with("  caused by: " + c.cause + "\n")) << r.err;
        }
        EXPECT_TRUE(box.recorded().is_null());  // never started
    }
}

TEST(WorkspaceLaunch, AFailedResolutionDownloadsNothing) {
    Sandbox box;
    // No --version and an unreachable release service.
    auto r = run(tovik_exe, {"launch", "-c", box.cache.string(), "workspace"}, box.options());
    EXPECT_EQ(r.exit_code, 1);
    // The match stops at "error=" because the rest depends on how the connection fails.
    EXPECT_NE(plain(r.out).find("ERROR tovik: Error while handling launch subcommand error="),
              std::string::npos)
        << r.out;
    // Stricter than the check in the first test, which also accepts an empty directory: here
    // resolution fails before the directory is even created.
    EXPECT_FALSE(fs::exists(box.cache / "artifacts"));
}

}  // namespace
}  // namespace tovik::test
