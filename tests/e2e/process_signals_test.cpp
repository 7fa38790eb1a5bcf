// Signals between the caller, the launcher and the programs it starts: a
// caller that leaves signals ignored or blocked, and a SIGTERM that stops
// the launcher while its server runs.
#ifndef _WIN32  // POSIX signals
#include <gtest/gtest.h>

#include <csignal>

#include "dock_fixture.h"

namespace tovik::test {
namespace {

using namespace dockfix;

std::vector<std::string> launch_words(const Sandbox& box) {
    std::vector<std::string> words = {"launch", "-c", box.cache.string(), "workspace", "--version", "1"};
    for (const auto& w : box.artefact_options()) words.push_back(w);
    return words;
}

// What a started program found, from its record.
std::vector<int> signals(const nlohmann::json& record, const char* which) {
    return record.at(which).get<std::vector<int>>();
}

// Every program the launcher starts (the foreground server, the background
// server, the editor) begins with default dispositions and nothing blocked,
// whatever its caller left, and a launch with SIGCHLD ignored succeeds. Only
// a hang-up ignored by the caller (nohup) stays ignored for the foreground
// server, which shares the caller's terminal.
TEST(ProcessSignals, StartedProgramsBeginWithDefaultSignals) {
    struct Case {
        std::string name;
        // Runs the launcher with `options` and returns what the program recorded.
        std::function<nlohmann::json(Sandbox&, RunOptions)> run_one;
        std::vector<int> expected_ignored;
    };
    const Case cases[] = {
        {"launch workspace",
         [](Sandbox& box, RunOptions options) {
             auto r = run(tovik_exe, launch_words(box), options);
             EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
             EXPECT_EQ(r.err, "");
             return box.recorded();
         },
         {SIGHUP}},
        {"dock start",
         [](Sandbox& box, RunOptions options) {
             options.env["STANDIN_DOCK_DELAY"] = "0.2";
             options.env["STANDIN_LIFETIME"] = "30";
             options.stdin_data = R"({"shipId":"sig-1"})";
             std::vector<std::string> words = {"dock", "-c", box.cache.string(), "start", "--version", "3.0"};
             for (const auto& w : box.artefact_options()) words.push_back(w);
             auto r = run(tovik_exe, words, options);
             EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
             auto record = box.recorded();
             if (!record.is_null()) ::kill(record["pid"].get<pid_t>(), SIGTERM);
             return record;
         },
         {}},
        {"editor",
         [](Sandbox& box, RunOptions options) {
             const fs::path launcher = box.root / "install" / "app" / "bin" / "tovik";
             copy_program(tovik_exe, launcher);
             copy_program(standin("editor"), box.root / "install" / "Tovik");
             const fs::path started = box.root / "editor.json";
             options.env["TOVIK_STANDIN_EDITOR_RECORD"] = started.string();
             options.env["LOCALAPPDATA"] = (box.root / "local").string();
             auto r = run(launcher, {"some-file"}, options);
             EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
             const std::string text = wait_for_content(started);
             return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        RunOptions options = box.options();
        options.ignored_signals = {SIGCHLD, SIGINT, SIGQUIT, SIGHUP, SIGUSR1, SIGPIPE};
        options.blocked_signals = {SIGTERM, SIGINT, SIGUSR2, SIGCHLD};
        const auto record = c.run_one(box, options);
        ASSERT_FALSE(record.is_null());
        EXPECT_EQ(signals(record, "ignored_signals"), c.expected_ignored);
        EXPECT_EQ(signals(record, "blocked_signals"), std::vector<int>());
    }
}

// A SIGTERM to the launcher alone (a service manager, `timeout`) reaches
// the server it waits for; the launcher goes on waiting and ends after it,
// with the server's end as its success.
TEST(ProcessSignals, TermToTheLauncherIsPassedOnToItsServer) {
    Sandbox box;
    const fs::path terminated = box.record.string() + ".terminated";
    const fs::path ended = box.record.string() + ".ended";
    BackgroundProcess launcher(tovik_exe, launch_words(box),
                               box.options({{"STANDIN_RUN_SECONDS", "60"}, {"STANDIN_TERM_GRACE", "1"}}));
    ASSERT_TRUE(wait_for_file(box.record, 20s));
    const auto started = std::chrono::steady_clock::now();
    launcher.send_term();
    EXPECT_TRUE(wait_for_file(terminated, 10s));
    EXPECT_FALSE(fs::exists(ended));  // the server takes a second to end

    // Not ended by the signal itself (-1), and only once the server had ended.
    EXPECT_EQ(launcher.wait(), 0);
    EXPECT_TRUE(fs::exists(ended));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

}  // namespace
}  // namespace tovik::test
#endif
