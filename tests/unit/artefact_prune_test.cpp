// Pruning old versions from a cache laid out by hand. Versions are aged by
// setting the times of their use records back, not by waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <thread>
#include <vector>

#include "artefact/prune.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/own_files.h"
#include "platform/process.h"
#include "support/file_times.h"
#include "support/files.h"
#include "support/links.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tovik::artefact {
namespace {
namespace fs = std::filesystem;

using days = std::chrono::duration<int, std::ratio<86400>>;

void set_age(const fs::path& path, days age) { test::set_modified_ago(path, age); }

settings::VersionName name(std::string_view text) { return settings::VersionName::parse(text).value(); }

std::vector<settings::VersionName> names(std::initializer_list<std::string_view> texts) {
    std::vector<settings::VersionName> out;
    for (auto text : texts) out.push_back(name(text));
    return out;
}

// ARTIFACTS/VERSION holding a kvx artefact (with a read-only directory, as
// archives make them) and its lock file; used `age` ago by its record, or
// with no record and every time set back (a cache older than records).
void make_version(const fs::path& artifacts, const std::string& version, days age, bool record = true,
                  const std::string& kind = "kvx") {
    const fs::path dir = artifacts / version;
    test::write_file(dir / kind / "bin/java", std::string(3000, 'j'));
    fs::permissions(dir / kind / "bin", fs::perms::owner_read | fs::perms::owner_exec);
    test::write_file(dir / (kind + ".lock"), "");
    if (record) {
        test::write_file(dir / use_record_name, "");
        set_age(dir / use_record_name, age);
    } else {
        for (const auto& entry : fs::directory_iterator(dir)) set_age(entry.path(), age);
        set_age(dir, age);
    }
}

TEST(Prune, RemovesLongUnusedVersionsButNeverTheNewestTheRunsOrTheLockedOnes) {
    struct Row {
        const char* version;
        int days_unused;
        bool record;
        bool kept;
        const char* why;
    };
    const Row rows[] = {
        {"3.0", 0, true, true, "newest"},
        {"2.9", 10, true, true, "second newest"},
        {"2.7", 29, false, true, "third newest (no record: its own times count)"},
        {"2.8", 45, true, false, "fourth newest and unused for 45 days"},
        {"2.6", 50, true, false, "unused for long"},
        {"2.5", 60, true, true, "used by this run"},
        {"2.4", 70, true, true, "locked by another launcher"},
        {"2.3", 400, false, false, "no record, times long past"},
        {"2.2", 80, true, true, "in use by a running server (shared lock)"},
    };
    test::TempDir temp;
    const fs::path artifacts = temp / "artifacts";
    for (const auto& row : rows) make_version(artifacts, row.version, days(row.days_unused), row.record);
    fs::create_directories(artifacts / ".pruning-0123456789abcdef/kvx");  // left by an interrupted removal
    auto held = platform::lock_file(artifacts / "2.4/kvx.lock");
    ASSERT_TRUE(held.ok());
    auto running = hold_version(artifacts, name("2.2"));
    ASSERT_TRUE(running.has_value());

    log::setup_from("info");
    testing::internal::CaptureStdout();
    prune_unused_versions(artifacts, names({"2.5", "653.14"}));
    const std::string out = test::plain(testing::internal::GetCapturedStdout());
    log::setup_from("");

    std::size_t kept = 0;
    for (const auto& row : rows) {
        // A removed version goes whole, its lock file with it.
        EXPECT_EQ(fs::exists(artifacts / row.version), row.kept) << row.version << ": " << row.why;
        if (row.kept) {
            ++kept;
            EXPECT_TRUE(fs::exists(artifacts / row.version / "kvx/bin/java")) << row.version;
        } else {
            const std::string line = "Removed unused artefact version \"" + std::string(row.version) + "\"";
            EXPECT_NE(out.find(line), std::string::npos) << row.version << "\n" << out;
        }
    }
    EXPECT_NE(out.find("size=3000"), std::string::npos) << out;
    // Nothing renamed aside is left behind.
    std::size_t left = 0;
    for (const auto& entry : fs::directory_iterator(artifacts)) {
        ++left;
        fs::permissions(entry.path() / "kvx/bin", fs::perms::owner_all);
    }
    EXPECT_EQ(left, kept);
}

// Every run refreshes its runtime build; it must not take a workspace
// version's place among the kept ones, nor the other way round.
TEST(Prune, EachKindKeepsItsOwnThreeMostRecentlyUsed) {
    struct Row {
        const char* version;
        const char* kind;
        int days_unused;
        bool kept;
    };
    const Row rows[] = {
        {"653.14", "kvx", 0, true},     {"4.0", "workspace", 0, true},   {"3.0", "workspace", 40, true},
        {"2.0", "workspace", 50, true}, {"1.0", "workspace", 60, false}, {"17.1", "kvx", 45, true},
        {"17.2", "kvx", 55, true},      {"17.3", "kvx", 65, false},      {"17.0", "kvx", 70, false},
    };
    test::TempDir temp;
    const fs::path artifacts = temp / "artifacts";
    for (const auto& row : rows) make_version(artifacts, row.version, days(row.days_unused), true, row.kind);
    // The file-system daemon lies beside its workspace version.
    test::write_file(artifacts / "1.0/fsdaemon/fsdaemon", "daemon");

    prune_unused_versions(artifacts, names({"4.0", "653.14"}));
    for (const auto& row : rows) {
        EXPECT_EQ(fs::exists(artifacts / row.version), row.kept) << row.version;
        if (row.kept) fs::permissions(artifacts / row.version / row.kind / "bin", fs::perms::owner_all);
    }
}

// Pruning removes versions the launcher made, recognised by their
// artefacts; anything else under the artifacts directory stays, however old.
TEST(Prune, DirectoriesWithoutTheLaunchersArtefactsAreLeftAlone) {
    struct Row {
        const char* dir;
        std::vector<const char*> files;
        bool kept;
    };
    const Row rows[] = {
        {"notes", {"readme.txt"}, true},
        {"files-named-as-kinds", {"kvx", "workspace", "fsdaemon"}, true},
        {"lock-directory", {"kvx.lock/x"}, true},
        {"1.0", {"kvx/bin/java", "kvx.lock"}, false},
        {"2.0", {"workspace.lock"}, false},
        {"3.0", {"fsdaemon/fsdaemon"}, false},
    };
    test::TempDir temp;
    const fs::path artifacts = temp / "artifacts";
    for (const auto& row : rows) {
        for (const char* file : row.files) test::write_file(artifacts / row.dir / file, "x");
        for (const auto& entry : fs::recursive_directory_iterator(artifacts / row.dir))
            set_age(entry.path(), days(60));
        set_age(artifacts / row.dir, days(60));
    }

    prune_unused_versions(artifacts, {}, PruneRules{.keep_newest = 0});
    for (const auto& row : rows) {
        EXPECT_EQ(fs::exists(artifacts / row.dir), row.kept) << row.dir;
        if (row.kept) {
            for (const char* file : row.files) EXPECT_EQ(test::read_file(artifacts / row.dir / file), "x");
        }
    }
}

// Only the names pruning makes are its leftovers; they go whether or not
// pruning runs.
TEST(Prune, LeftoversOfAnInterruptedPruningAreItsOwnNamesOnly) {
    test::TempDir temp;
    const fs::path artifacts = temp / "artifacts";
    const char* leftovers[] = {".pruning-0123456789abcdef", ".pruning-fedcba9876543210"};
    // (The upper-case name differs from the leftovers in more than case, as
    // Windows compares names without regard to case.)
    const char* others[] = {".pruning-notes", ".pruning-ABCDEFABCDEFABCD", ".pruning-0123456789abcdef0",
                            "1.0"};
    for (const char* name : leftovers) make_version(artifacts, name, days(0));
    for (const char* name : others) make_version(artifacts, name, days(0));
    remove_pruning_leftovers(artifacts);
    for (const char* name : leftovers) EXPECT_FALSE(fs::exists(artifacts / name)) << name;
    for (const char* name : others) {
        EXPECT_TRUE(fs::exists(artifacts / name / "kvx/bin/java")) << name;
        fs::permissions(artifacts / name / "kvx/bin", fs::perms::owner_all);
    }
}

#ifndef _WIN32
// A server started without the in-use lock (by an older launcher, or by
// other means) is seen in the process table: by its executable (the
// runtime build it runs) and its working directory (its workspace version).
TEST(Prune, VersionsRunningProcessesUseAreKept) {
    test::TempDir temp;
    const fs::path artifacts = temp / "artifacts";
    for (const char* version : {"9.0", "8.0"}) make_version(artifacts, version, days(0), true, "workspace");
    make_version(artifacts, "17.5", days(0));
    for (const char* version : {"1.0", "2.0", "3.0"})
        make_version(artifacts, version, days(60), true, "workspace");
    make_version(artifacts, "17.0", days(60));
    make_version(artifacts, "17.1", days(60));
    // 17.0 runs a program from its build; 1.0 is a server's working directory.
    fs::permissions(artifacts / "17.0/kvx/bin", fs::perms::owner_all);
    test::copy_program("/bin/sleep", artifacts / "17.0/kvx/bin/java");
    test::BackgroundProcess runtime(artifacts / "17.0/kvx/bin/java", {"60"});
    test::RunOptions in_workspace;
    in_workspace.cwd = artifacts / "1.0/workspace";
    test::BackgroundProcess server("/bin/sleep", {"60"}, in_workspace);
    // The process table shows both once they run: the server's directory,
    // and the runtime's program once its start has replaced the test's own.
    const fs::path workspace = fs::canonical(artifacts / "1.0/workspace");
    const fs::path java = fs::canonical(artifacts / "17.0/kvx/bin/java");
    for (int i = 0; i < 500; ++i) {
        bool workspace_seen = false, java_seen = false;
        for (const auto& path : platform::running_process_paths()) {
            workspace_seen = workspace_seen || path == workspace;
            java_seen = java_seen || path == java;
        }
        if (workspace_seen && java_seen) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    prune_unused_versions(artifacts, names({"9.0"}), PruneRules{std::chrono::hours(24 * 30), 1});
    EXPECT_TRUE(fs::exists(artifacts / "17.0/kvx/bin/java"));
    EXPECT_TRUE(fs::exists(artifacts / "1.0/workspace"));
    EXPECT_FALSE(fs::exists(artifacts / "2.0"));
    EXPECT_FALSE(fs::exists(artifacts / "17.1"));
    for (const auto& entry : fs::directory_iterator(artifacts))
        for (const char* kind : {"kvx", "workspace"})
            if (fs::exists(entry.path() / kind / "bin"))
                fs::permissions(entry.path() / kind / "bin", fs::perms::owner_all);
}
#endif

TEST(Prune, UseIsRecordedInTheVersionDirectory) {
    test::TempDir temp;
    const fs::path artifacts = temp / "artifacts";
    fs::create_directories(artifacts / "1.0");
    test::write_file(artifacts / "1.0" / use_record_name, "");
    set_age(artifacts / "1.0" / use_record_name, days(90));

    const auto before = fs::file_time_type::clock::now() - std::chrono::minutes(1);
    for (const char* version : {"1.0", "2.0"}) record_use(artifacts, name(version));
    EXPECT_GT(fs::last_write_time(artifacts / "1.0" / use_record_name), before);
    // A version whose directory does not exist gets none made for it.
    EXPECT_FALSE(fs::exists(artifacts / "2.0"));
}

// A version holding links to outside the cache (made by hand, or by a
// tool run inside it): pruning removes the links, never what they lead
// to, and counts none of it in the size it reports.
TEST(Prune, LinksInAVersionAreRemovedNeverFollowed) {
    test::TempDir temp;
    const fs::path artifacts = temp / "artifacts";
    const fs::path outside = temp / "outside";
    test::write_file(outside / "keep.txt", "outside data");
    test::write_file(outside / "sub/deep.txt", std::string(7000, 'o'));
    make_version(artifacts, "1.0", days(90));
    if (!test::make_directory_link(outside, artifacts / "1.0/kvx/shared") ||
        !test::make_directory_link(outside, artifacts / "1.0/linked-version"))
        GTEST_SKIP() << "no links can be made here";

    log::setup_from("warn,tovik::artefact=info");
    testing::internal::CaptureStdout();
    prune_unused_versions(artifacts, {}, PruneRules{std::chrono::hours(24), 0});
    const std::string out = test::plain(testing::internal::GetCapturedStdout());
    log::setup_from("");

    EXPECT_EQ(test::read_file(outside / "keep.txt"), "outside data");
    EXPECT_EQ(test::read_file(outside / "sub/deep.txt"), std::string(7000, 'o'));
    EXPECT_NE(out.find("Removed unused artefact version \"1.0\" (2.9 KiB)"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(artifacts / "1.0"));
    if (test::under_wine()) {
        // Wine cannot remove a host link to a directory: the removal gives
        // up with one line, and the launch goes on.
        EXPECT_NE(out.find("WARN tovik::artefact: Could not remove"), std::string::npos) << out;
    } else {
        EXPECT_EQ(out.find("WARN"), std::string::npos) << out;
        auto left = platform::list_directory(artifacts);
        ASSERT_TRUE(left.ok());
        EXPECT_TRUE(left->empty());
    }
}

// Leftovers of an interrupted removal holding names Windows treats
// specially are removed like any others (as the archive reader made them),
// and the pruning ends.
TEST(Prune, LeftoversWithSpecialNamesAreRemoved) {
    test::TempDir temp;
    const fs::path artifacts = temp / "artifacts";
    const fs::path leftover = artifacts / ".pruning-89abcdef01234567/workspace/lib";
    ASSERT_TRUE(platform::create_directories(leftover / "sub.").ok());
    for (const char* name : {"dot.", "sp ", "aux.txt", "CON", "sub./nul.txt"})
        ASSERT_TRUE(platform::write_file(leftover / name, "x").ok()) << name;
    make_version(artifacts, "2.0", days(1));

    prune_unused_versions(artifacts, names({"2.0"}));

    auto left = platform::list_directory(artifacts);
    ASSERT_TRUE(left.ok());
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ(left->front().path.filename(), "2.0");
}

}  // namespace
}  // namespace tovik::artefact
