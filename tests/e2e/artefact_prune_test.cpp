// Old versions pruned from the cache after a successful launch. Versions are
// aged by setting the times of their use records back, not by waiting.
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "artefact_repository_fixture.h"
#include "platform/own_files.h"
#include "support/file_times.h"
#include "support/files.h"

namespace tovik::e2e {
namespace {

void age(const fs::path& version_dir, int days) {
    fs::last_write_time(version_dir / "last-used",
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
}

TEST(ArtefactPrune, LaunchRemovesLongUnusedVersionsUnlessTurnedOff) {
    ArtefactRepository repository;
    const std::vector<std::string> versions = {"17.1", "17.2", "17.3", "17.4", "17.5"};
    for (const auto& v : versions) repository.publish(ArtefactKind::kvx, v, kvx_archive());
    repository.start();
    Launcher launcher;
    for (std::size_t i = 0; i + 1 < versions.size(); ++i) {
        auto r = launcher.launch_kvx(repository, versions[i]);
        ASSERT_EQ(r.exit_code, 0) << r.out;
    }
    const fs::path artifacts = launcher.cache() / "artifacts";
    for (const auto& v : {"17.1", "17.2", "17.3", "17.4"})
        ASSERT_TRUE(fs::exists(artifacts / v / "last-used")) << v;
    age(artifacts / "17.1", 60);
    age(artifacts / "17.2", 50);
    age(artifacts / "17.3", 40);

    auto launch_17_5 = [&](std::optional<std::string> prune_setting) {
        test::RunOptions options;
        options.env = launcher.env(repository, "info");
        options.env["TOVIK_PRUNE_ARTEFACTS"] = prune_setting;
        return test::run(TOVIK_EXE, launcher.launch_words(launcher.kvx_only("17.5")), options);
    };

    // What an interrupted pruning left goes even while pruning is off.
    fs::create_directories(artifacts / ".pruning-00112233445566ff/kvx/bin");
    auto kept = launch_17_5("off");
    ASSERT_EQ(kept.exit_code, 0) << kept.out;
    for (const auto& v : versions) EXPECT_TRUE(fs::exists(artifacts / v)) << v;
    EXPECT_EQ(kept.out.find("Removed unused artefact version"), std::string::npos) << kept.out;
    EXPECT_FALSE(fs::exists(artifacts / ".pruning-00112233445566ff"));

    // The three most recently used stay (17.5 and 17.4 just now, 17.3 unused
    // for 40 days); the older two go, each with one line and its size.
    auto pruned = launch_17_5(std::nullopt);
    ASSERT_EQ(pruned.exit_code, 0) << pruned.out;
    const std::string out = test::plain(pruned.out);
    for (const auto& v : {"17.3", "17.4", "17.5"}) EXPECT_TRUE(fs::exists(artifacts / v / "kvx")) << v;
    for (const auto& v : {"17.1", "17.2"}) {
        EXPECT_FALSE(fs::exists(artifacts / v)) << v;
        EXPECT_EQ(count_of(out, "Removed unused artefact version \"" + std::string(v) + "\""), 1u) << out;
    }
    EXPECT_EQ(count_of(out, "Removed unused artefact version"), 2u) << out;
    EXPECT_NE(out.find(" size="), std::string::npos) << out;
    EXPECT_EQ(repository.requests(ArtefactKind::kvx, "17.5"), 1u);
}

// A kvx runtime whose java is the workspace server stand-in: it stays up
// as long as its environment says.
std::string server_kvx_archive() {
    return test::make_tar_zst(
        {test::file_entry(java_entry(), test::read_file(standin("workspace_server")), 0755),
         test::directory_entry("bin/")});
}

// A server keeps running for weeks while newer versions come and go: its
// workspace version (with the file-system daemon) and its runtime build
// stay, for a server the launcher waits for and for one it started in the
// background and left.
TEST(ArtefactPrune, VersionsOfARunningServerAreNeverRemoved) {
    ArtefactRepository repository;
    for (const char* v : {"1.0", "1.1", "1.2", "1.3", "1.4"}) {
        repository.publish(ArtefactKind::workspace, v, workspace_archive());
        repository.publish(ArtefactKind::fsdaemon, v, fsdaemon_archive());
    }
    for (const char* v : {"20.0", "20.1", "20.2", "20.3", "20.4"})
        repository.publish(ArtefactKind::kvx, v, server_kvx_archive());
    repository.start();

    enum class Start { foreground, background };
    for (auto start : {Start::foreground, Start::background}) {
        const char* how = start == Start::foreground ? "foreground" : "background";
        Launcher launcher;
        const fs::path artifacts = launcher.cache() / "artifacts";
        const fs::path record = launcher.dir() / "server.json";
        auto options_for = [&](std::map<std::string, std::optional<std::string>> extra) {
            test::RunOptions options;
            options.env = launcher.env(repository, "info");
            options.env["TOVIK_RELEASE_SERVICE_URL"] = "http://127.0.0.1:9";
            for (auto& [name, value] : extra) options.env[name] = value;
            return options;
        };
        auto launch = [&](const std::string& version, const std::string& kvx) {
            return test::run(TOVIK_EXE, launcher.launch_words({"--version", version, "--kvx-version", kvx}),
                             options_for({}));
        };
        auto age = [&](const std::string& version, int days) {
            test::set_modified_ago(artifacts / version / "last-used", std::chrono::hours(24 * days));
        };

        // A version used long ago by a server that has ended: pruned, which
        // shows that pruning runs at all.
        ASSERT_EQ(launch("1.0", "20.0").exit_code, 0) << how;
        age("1.0", 70);
        age("20.0", 70);

        std::unique_ptr<test::BackgroundProcess> foreground;
        if (start == Start::foreground) {
            foreground = std::make_unique<test::BackgroundProcess>(
                TOVIK_EXE, launcher.launch_words({"--version", "1.1", "--kvx-version", "20.1"}),
                options_for({{"STANDIN_RECORD_FILE", record.string()}, {"STANDIN_RUN_SECONDS", "120"}}));
        } else {
            auto options = options_for({{"STANDIN_RECORD_FILE", record.string()},
                                        {"STANDIN_DOCK_DIR", launcher.cache().string()},
                                        {"STANDIN_DOCK_DELAY", "0.2"},
                                        {"STANDIN_LIFETIME", "120"}});
            options.stdin_data = R"({"shipId":"weeks"})";
            auto started = test::run(TOVIK_EXE,
                                     {"dock", "-c", launcher.cache().string(), "start", "--version", "1.1",
                                      "--kvx-version", "20.1"},
                                     options);
            ASSERT_EQ(started.exit_code, 0) << started.out;  // the launcher has ended
        }
        const std::string server = test::wait_for_content(record, std::chrono::seconds(60));
        ASSERT_FALSE(server.empty()) << how;
        const long server_pid = nlohmann::json::parse(server)["pid"].get<long>();
        age("1.1", 60);
        age("20.1", 60);

        for (const auto& [version, kvx] : {std::pair{"1.2", "20.2"}, {"1.3", "20.3"}, {"1.4", "20.4"}}) {
            auto r = launch(version, kvx);
            ASSERT_EQ(r.exit_code, 0) << how << " " << version << "\n" << r.out;
        }
        for (const char* kept : {"1.1/workspace/argfile.txt", "1.1/fsdaemon/fsdaemon", "20.1/kvx/bin"})
            EXPECT_TRUE(fs::exists(artifacts / kept)) << how << ": " << kept;
        for (const char* removed : {"1.0", "20.0"}) EXPECT_FALSE(fs::exists(artifacts / removed)) << how;

        EXPECT_TRUE(test::end_process(server_pid)) << how;
        if (foreground) {
            EXPECT_EQ(foreground->wait(), 0) << how;
        }
    }
}

#ifndef _WIN32
// Pruning takes a version away, lock files and all, while it holds their
// locks; a launcher waiting for one of them meanwhile makes the version's
// directory again and fetches the artefact anew.
TEST(ArtefactPrune, AVersionPrunedWhileALauncherWaitsForItsLockIsFetchedAgain) {
    ArtefactRepository repository;
    repository.publish(ArtefactKind::kvx, "17.1", kvx_archive());
    repository.start();
    Launcher launcher;
    ASSERT_EQ(launcher.launch_kvx(repository, "17.1").exit_code, 0);
    const fs::path artifacts = launcher.cache() / "artifacts";
    const fs::path version = artifacts / "17.1";
    std::optional<platform::FileLock> held = platform::lock_file(version / "kvx.lock").value();

    const fs::path err = launcher.dir() / "err.txt";
    test::RunOptions options;
    options.env = launcher.env(repository, "warn");
    options.env["ERR_FILE"] = err.string();
    std::vector<std::string> words = {"-c", "exec \"$0\" \"$@\" 2>\"$ERR_FILE\"", TOVIK_EXE};
    for (const auto& word : launcher.launch_words(launcher.kvx_only("17.1"))) words.push_back(word);
    test::RunResult result;
    std::thread waiter([&] { result = test::run("/bin/sh", words, options); });
    const std::string waiting = "Waiting for another launcher to finish fetching kvx 17.1";
    for (int i = 0; i < 400 && (!fs::exists(err) || test::read_file(err).find(waiting) == std::string::npos);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_NE(test::read_file(err).find(waiting), std::string::npos);

    // As pruning does: the version set aside under the locks, then removed.
    const fs::path aside = artifacts / ".pruning-00112233445566ff";
    fs::rename(version, aside);
    held.reset();
    fs::remove_all(aside);
    waiter.join();

    EXPECT_EQ(result.exit_code, 0) << result.out << test::read_file(err);
    EXPECT_EQ(repository.requests(ArtefactKind::kvx, "17.1"), 2u);
    EXPECT_TRUE(fs::exists(version / "kvx" / java_entry()));
    EXPECT_FALSE(fs::exists(version / "kvx" / "unpack.lock"));
}
#endif

}  // namespace
}  // namespace tovik::e2e
