// A proc directory that has seen years of crashes: thousands of stale pid
// files, garbage of every kind, and entries that are not regular files at
// all. Opening a path still reaches the one live instance, promptly.
#ifndef _WIN32  // FIFOs, device links and process ids of a POSIX host
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>

#include "platform/host.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tovik::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Thousands of entries that must all be passed over: stale records of
// processes that are gone or are not the editor, and garbage.
void fill_with_garbage(const fs::path& proc, int stale) {
    std::mt19937 generator(5);
    for (int i = 0; i < stale; ++i) {
        // Above the largest process id Linux hands out, so never alive.
        const std::string pid = std::to_string(5'000'000 + i);
        std::string content;
        switch (i % 8) {
            case 0:
                content = R"({"port": )" + std::to_string(1 + i % 60000) + R"(, "secret": "stale"})";
                break;
            case 1:
                content = "[" + std::to_string(i) + ", \"s\"]";
                break;
            case 2:
                content = R"({"port": 99999999999, "secret": "x"})";
                break;
            case 3:
                content = R"({"port": 1, "secret": "x", "port": 2})";
                break;
            case 4:
                content = "{\"port\": 1, \"secret\": \"\xff\xfe\"}";
                break;
            case 5:
                content = R"({"port": 1, "secret": )";
                break;
            case 6:
                content = std::string(1 + i % 300, '\0');
                break;
            case 7:
                content.resize(64);
                for (auto& c : content) c = static_cast<char>(generator());
                break;
        }
        write_file(proc / pid, content);
    }
    // Names that are not process ids, an empty record, and records of live
    // processes that are not the editor (this test, and process 1).
    write_file(proc / "notes.txt", R"({"port": 1, "secret": "s"})");
    write_file(proc / "-12", R"({"port": 1, "secret": "s"})");
    write_file(proc / "99999999999999999999999", R"({"port": 1, "secret": "s"})");
    write_file(proc / "777777", "");
    write_file(proc / "1", R"({"port": 1, "secret": "s"})");
    write_file(proc / std::to_string(::getpid()), R"({"port": 1, "secret": "s"})");
    // Not regular files: a directory, a FIFO nobody writes to, a link to an
    // endless device, a dangling link.
    fs::create_directories(proc / "4999999");
    ASSERT_EQ(::mkfifo((proc / "4999998").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", proc / "4999997");
    fs::create_symlink(proc / "gone", proc / "4999996");
}

TEST(FaultProcDir, ThousandsOfStaleAndGarbageEntries) {
    TempDir dir;
    const fs::path root = dir / "install";
    const fs::path launcher = root / "app/bin/tovik";
    const fs::path editor = root / platform::editor_executable_name();
    copy_program(TOVIK_EXE, launcher);
    copy_program(fs::path(TOVIK_STANDIN_DIR) / "standin_editor", editor);
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "work");

    RunOptions options;
    options.env = {{"HOME", (dir / "home").string()},
                   {"LOCALAPPDATA", (dir / "local").string()},
                   {"TOVIK_LOG", "info"},
                   {"TOVIK_STANDIN_EDITOR_RECORD", (dir / "started.json").string()},
                   {"TOVIK_STANDIN_EDITOR_LINGER", std::nullopt}};
    options.cwd = dir / "work";
    options.timeout = 60s;
    const fs::path proc = dir / "local/Ostrevane/Tovik/proc";

    BackgroundProcess instance(
        editor, {"--instance", "--secret", "live", "--messages", (dir / "messages").string()}, options);
    ASSERT_TRUE(wait_for_file(proc / std::to_string(instance.pid()), 10s));
    fill_with_garbage(proc, 4000);

    auto r = run(launcher, {"a.txt"}, options);
    EXPECT_FALSE(r.timed_out) << "reading the proc directory hung";
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(wait_for_content(dir / "messages").find("\"secret\":\"live\""), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "started.json")) << "the live instance should have taken the path";
    // The garbage is only read, never touched.
    EXPECT_TRUE(fs::exists(proc / "4999999"));
    EXPECT_TRUE(fs::is_symlink(proc / "4999997"));

    // With the instance gone, the same directory leads to a new editor.
    instance.stop();
    fs::remove(proc / std::to_string(instance.pid()));
    auto alone = run(launcher, {"b.txt"}, options);
    EXPECT_FALSE(alone.timed_out);
    EXPECT_EQ(alone.exit_code, 0) << alone.out << alone.err;
    EXPECT_FALSE(wait_for_content(dir / "started.json").empty()) << alone.out;
}

}  // namespace
}  // namespace tovik::test
#endif
