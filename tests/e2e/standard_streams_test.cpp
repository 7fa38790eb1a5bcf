// The launcher started with odd standard streams, as shells, services and
// tools sometimes start it: closed descriptors, a full device, a pipe whose
// reader went away.
#ifndef _WIN32  // the streams are arranged by a POSIX shell
#include <gtest/gtest.h>

#include "artefact_repository_fixture.h"
#include "dock_fixture.h"

namespace tovik::e2e {
namespace {

// Runs the launcher through /bin/sh with `redirections` applied to it.
test::RunResult run_redirected(const std::string& redirections, const std::vector<std::string>& words,
                               const test::RunOptions& options) {
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" " + redirections, TOVIK_EXE};
    args.insert(args.end(), words.begin(), words.end());
    return test::run("/bin/sh", args, options);
}

std::vector<std::string> launch_kvx_words(const Launcher& launcher) {
    return launcher.launch_words(launcher.kvx_only("17.1"));
}

// Nothing printed may land in a file the launcher opens: not in the lock
// file, not in an artefact's files (which would then be taken as complete).
TEST(StandardStreams, ClosedDescriptorsNeverReceiveOutput) {
    ArtefactRepository repository;
    repository.publish(ArtefactKind::kvx, "17.1", kvx_archive());
    repository.start();
    for (const std::string redirections : {">&-", "<&- >&- 2>&-"}) {
        SCOPED_TRACE(redirections);
        Launcher launcher;
        test::RunOptions options;
        options.env = launcher.env(repository, "trace");
        auto r = run_redirected(redirections, launch_kvx_words(launcher), options);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const fs::path kvx = launcher.artefact(ArtefactKind::kvx, "17.1");
        EXPECT_FALSE(fs::exists(kvx / "unpack.lock"));
        EXPECT_EQ(test::read_file(kvx / "release"), "runtime");
        for (const auto& entry : fs::recursive_directory_iterator(launcher.cache())) {
            if (!entry.is_regular_file() || entry.path().filename() == "java") continue;
            const std::string content = test::read_file(entry.path());
            EXPECT_EQ(content.find("\"type\""), std::string::npos) << entry.path() << ": " << content;
            EXPECT_EQ(content.find("\x1b["), std::string::npos) << entry.path() << ": " << content;
        }
    }
}

// Progress lines that cannot be written stop the download: the command
// says why on standard error, whether the device failed or the reader went
// away (the caller learns that nothing was launched), and the artefact
// stays incomplete.
TEST(StandardStreams, UnwritableProgressStopsTheCommandWithItsReason) {
    ArtefactRepository repository;
    repository.publish(ArtefactKind::kvx, "17.1", kvx_archive());
    repository.start();
    struct Case {
        std::string name;
        bool reader_gone;
        std::string reason;
    };
    const Case cases[] = {{"full device", false, "No space left on device (os error 28)"},
                          {"reader gone", true, "Broken pipe (os error 32)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Launcher launcher;
        test::RunOptions options;
        options.env = launcher.env(repository, "error");
        options.stdout_reader_gone = c.reader_gone;
        auto r = c.reader_gone ? test::run(TOVIK_EXE, launch_kvx_words(launcher), options)
                               : run_redirected(">/dev/full", launch_kvx_words(launcher), options);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "error: failed to write to standard output: " + c.reason + "\n");
        const fs::path kvx = launcher.artefact(ArtefactKind::kvx, "17.1");
        EXPECT_TRUE(!fs::exists(kvx) || fs::exists(kvx / "unpack.lock"));
    }
}

struct StreamCase {
    std::string name;
    std::vector<std::string> words;
};

// A dock that takes the launch and tells the workspace address, and a
// release service that names the latest version: every result a command
// prints on standard output.
class OutputResults : public testing::Test {
protected:
    OutputResults()
        : dock_(box_.cache, R"({
              "GET /ships": [{"status": 200, "body": "[]"}],
              "POST /ships/launch": [{"status": 200}],
              "GET /ships/s-1": [{"status": 200, "body": "{\"workspaceHost\":\"h\",\"workspacePort\":1}"}]})"),
          release_(standin("release_service"),
                   {"--port-file", (box_.root / "release.port").string(), "--answer",
                    R"({"QRW":[{"date":"2026-01-01","type":"release","version":"2026.1"}]})"}) {
        test::write_file(box_.root / "request.json", R"({"shipId":"s-1"})");
        EXPECT_TRUE(test::wait_for_file(box_.root / "release.port", std::chrono::seconds(10)));
    }

    std::vector<StreamCase> cases() const {
        return {
            {"license", {"license"}},
            {"help", {"--help"}},
            {"version", {"--version"}},
            {"workspace address",
             {"dock", "-c", box_.cache.string(), "start", "--version", "3.0", "--request-file",
              (box_.root / "request.json").string()}},
            // The notice of the resolved version comes before any download.
            {"version notice",
             {"launch", "-c", (box_.root / "other-cache").string(), "workspace", "--kvx-path",
              box_.kvx.string(), "--fsd-path", box_.fsd.string(), "--workspace-path",
              box_.workspace.string()}},
        };
    }

    test::RunOptions options() const {
        return box_.options({{"TOVIK_RELEASE_SERVICE_URL",
                              "http://127.0.0.1:" + test::read_file(box_.root / "release.port")}});
    }

    test::dockfix::Sandbox box_;
    test::dockfix::ScriptedDock dock_;
    test::BackgroundProcess release_;
};

TEST_F(OutputResults, AreReportedWhenStandardOutputFails) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        auto r = run_redirected(">/dev/full", c.words, options());
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err,
                  "error: failed to write to standard output: No space left on device (os error 28)\n");
    }
    // The notice failed before the server was started.
    EXPECT_TRUE(box_.recorded().is_null());
}

TEST_F(OutputResults, EndQuietlyWhenTheReaderWentAway) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        test::RunOptions o = options();
        o.stdout_reader_gone = true;
        auto r = test::run(TOVIK_EXE, c.words, o);
        EXPECT_EQ(r.exit_code, 1);  // not a death by SIGPIPE (-1)
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
}  // namespace tovik::e2e
#endif
