// `dock start` runs at once with no dock: the check and the background start
// are made under the start lock in the cache directory, held by the run that
// starts a server until its dock answers; the others wait and launch their
// ships into that dock, or fail with it when it never comes up.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "dock/start.h"
#include "dock/start_lock.h"
#include "dock_fixture.h"
#include "platform/own_files.h"

namespace tovik::test {
namespace {

using namespace dockfix;

// A sandbox whose workspace server stand-in leaves one file per start in
// `starts`.
struct StartSandbox : Sandbox {
    fs::path starts = root / "starts";
    fs::path lock = cache / std::string(dock::start_lock_name);

    StartSandbox() { fs::create_directories(starts); }

    RunOptions start_options(const std::string& ship,
                             std::map<std::string, std::optional<std::string>> extra = {}) const {
        extra.emplace("STANDIN_STARTS_DIR", starts.string());
        extra.emplace("STANDIN_LIFETIME", "60");
        RunOptions o = options(extra);
        o.stdin_data = R"({"shipId":")" + ship + R"("})";
        o.timeout = std::chrono::seconds(100);
        return o;
    }

    std::vector<std::string> words() const {
        std::vector<std::string> w = {"dock", "-c", cache.string(), "start", "--version", "3.0"};
        for (const auto& option : artefact_options()) w.push_back(option);
        return w;
    }

    // The process ids of the servers started.
    std::vector<long> started() const {
        std::vector<long> pids;
        for (const auto& entry : fs::directory_iterator(starts))
            pids.push_back(std::stol(entry.path().filename().string()));
        return pids;
    }

    ~StartSandbox() {
        for (long pid : started()) end_process(pid);
    }
};

// `runs` launchers at once, each with its own ship.
std::vector<RunResult> start_together(const StartSandbox& box, int runs,
                                      std::map<std::string, std::optional<std::string>> extra = {}) {
    std::vector<RunResult> results(static_cast<std::size_t>(runs));
    std::vector<std::thread> threads;
    for (int i = 0; i < runs; ++i)
        threads.emplace_back([&, i] {
            results[static_cast<std::size_t>(i)] =
                run(tovik_exe, box.words(), box.start_options("ship-" + std::to_string(i), extra));
        });
    for (auto& t : threads) t.join();
    return results;
}

TEST(DockStart, RunsStartedTogetherShareOneBackgroundServer) {
    for (const int runs : {3, 5}) {
        SCOPED_TRACE(std::to_string(runs) + " runs at once");
        StartSandbox box;
        const auto results = start_together(box, runs, {{"STANDIN_DOCK_DELAY", "2"}});
        EXPECT_EQ(box.started().size(), 1u);
        const std::string address = read_file(box.cache / "dock.address");
        for (const auto& r : results) {
            EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
            EXPECT_EQ(r.out, "Workspace address: " + address + "\n") << r.err;
        }
    }
}

// A server that ends before its dock answers fails the run that started it
// and every run that waited for it, at once; none of them starts another.
// A later run starts a new one.
TEST(DockStart, AServerThatEndsBeforeItsDockAnswersFailsEveryWaitingRun) {
    StartSandbox box;
    const auto results = start_together(box, 3, {{"STANDIN_DOCK_DELAY", "2"}, {"STANDIN_DOCK_DIES", "1"}});
    EXPECT_EQ(box.started().size(), 1u);
    int starter = 0, waiters = 0;
    for (const auto& r : results) {
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        const std::string out = plain(r.out);
        if (out.find("error=Gave up waiting for a dock: the workspace server started in the background "
                     "(process ") != std::string::npos &&
            out.find(") ended before a dock answered at the address in " +
                     (box.cache / "dock.address").string()) != std::string::npos)
            ++starter;
        else if (out.find(
                     "error=The workspace server that another launcher started in the background did not "
                     "bring up its dock; this launcher waited for it and starts no second one\n") !=
                 std::string::npos)
            ++waiters;
        else
            ADD_FAILURE() << r.out;
    }
    EXPECT_EQ(starter, 1);
    EXPECT_EQ(waiters, 2);

    auto again = run(tovik_exe, box.words(), box.start_options("later", {{"STANDIN_DOCK_DELAY", "0.2"}}));
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_EQ(box.started().size(), 2u);
}

// A dock that answers is used at once, whatever another launcher holding
// the start lock is doing.
TEST(DockStart, ADockThatAnswersNeedsNoStartLock) {
    StartSandbox box;
    ScriptedDock dock(box.cache, R"({"GET /ships": [{"status": 200}], "POST /ships/launch": [{"status": 200}],
        "GET /ships/s": [{"status": 200, "body": "{\"workspaceHost\":\"h\",\"workspacePort\":7}"}]})");
    auto held = platform::lock_file(box.lock);
    ASSERT_TRUE(held.ok());
    RunOptions options = box.start_options("s");
    options.timeout = std::chrono::seconds(20);
    auto r = run(tovik_exe, box.words(), options);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Workspace address: h:7\n");
    EXPECT_EQ(r.err.find("Waiting"), std::string::npos) << r.err;
    EXPECT_TRUE(box.started().empty());
}

#ifndef _WIN32
// A run that waited for the lock and finds no dock starts a server itself
// when the holder went without starting one (it was stopped), and fails
// when the holder marked that its server never answered.
TEST(DockStart, ARunThatWaitedStartsAServerOnlyWhenTheHolderStartedNone) {
    for (const bool marked : {false, true}) {
        SCOPED_TRACE(marked ? "the holder's server never answered" : "the holder was stopped");
        StartSandbox box;
        fs::create_directories(box.cache);
        auto held = std::make_unique<platform::FileLock>(platform::lock_file(box.lock).value());
        const fs::path err = box.root / "err.txt";
        RunResult result;
        std::vector<std::string> words = {"-c", "exec \"$0\" \"$@\" 2>\"" + err.string() + "\"",
                                          tovik_exe.string()};
        for (const auto& w : box.words()) words.push_back(w);
        std::thread waiter([&] {
            result = run("/bin/sh", words, box.start_options("w", {{"STANDIN_DOCK_DELAY", "0.2"}}));
        });
        // Let go once the run says it waits.
        for (int i = 0; i < 400 && (!fs::exists(err) ||
                                    read_file(err).find("Waiting for another launcher") == std::string::npos);
             ++i)
            std::this_thread::sleep_for(25ms);
        EXPECT_NE(read_file(err).find("Waiting for another launcher that is starting a workspace server\n"),
                  std::string::npos);
        if (marked) dock::mark_failed_start(box.cache);
        held.reset();
        waiter.join();
        EXPECT_EQ(result.exit_code, marked ? 1 : 0) << result.out;
        EXPECT_EQ(box.started().size(), marked ? 0u : 1u);
    }
}
#endif

// The run that starts a server waits for its dock for a bounded time, and
// says what it waited for and how long.
TEST(DockStart, TheWaitForAStartedServersDockIsBounded) {
    Sandbox box;
    BackgroundProcess quiet(
        standin("workspace_server"), {},
        box.options({{"STANDIN_RUN_SECONDS", "30"}, {"STANDIN_RECORD_FILE", std::nullopt}}));
    const auto pid = static_cast<std::uint64_t>(quiet.pid());
    Status waited = dock::wait_for_dock(box.cache, pid, 1500ms);
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error().message(),
              "Gave up waiting for a dock: none answered GET /ships at the address in " +
                  (box.cache / "dock.address").string() +
                  " within 1 s of starting the workspace server in the background (process " +
                  std::to_string(pid) + ")");
    EXPECT_TRUE(waited.error().has_kind(ErrorKind::timeout));
}

}  // namespace
}  // namespace tovik::test
