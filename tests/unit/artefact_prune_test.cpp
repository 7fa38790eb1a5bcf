// Pruning old versions from a cache laid out by hand. Versions are aged by
// setting the times of their use records back, not by waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "artefact/prune.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "support/file_times.h"
#include "support/files.h"
#include "support/links.h"
#include "support/temp_dir.h"

namespace tovik::artefact {
namespace {
namespace fs = std::filesystem;

using days = std::chrono::duration<int, std::ratio<86400>>;

void set_age(const fs::path& path, days age) { test::set_modified_ago(path, age); }

// ARTIFACTS/VERSION holding a kvx artefact (with a read-only directory, as
// archives make them) and its lock file; used `age` ago by its record, or
// with no record and every time set back (a cache older than records).
void make_version(const fs::path& artifacts, const std::string& version, days age, bool record = true) {
    const fs::path dir = artifacts / version;
    test::write_file(dir / "kvx/bin/java", std::string(3000, 'j'));
    fs::permissions(dir / "kvx/bin", fs::perms::owner_read | fs::perms::owner_exec);
    test::write_file(dir / "kvx.lock", "");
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
    };
    test::TempDir temp;
    const fs::path artifacts = temp / "artifacts";
    for (const auto& row : rows) make_version(artifacts, row.version, days(row.days_unused), row.record);
    fs::create_directories(artifacts / ".pruning-0123abcd/kvx");  // left by an interrupted removal
    auto held = platform::lock_file(artifacts / "2.4/kvx.lock");
    ASSERT_TRUE(held.ok());

    log::setup_from("info");
    testing::internal::CaptureStdout();
    prune_unused_versions(artifacts, {"2.5", "653.14"});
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

TEST(Prune, UseIsRecordedInTheVersionDirectory) {
    test::TempDir temp;
    const fs::path artifacts = temp / "artifacts";
    fs::create_directories(artifacts / "1.0");
    fs::create_directories(artifacts / "a/b");
    test::write_file(artifacts / "1.0" / use_record_name, "");
    set_age(artifacts / "1.0" / use_record_name, days(90));

    const auto before = fs::file_time_type::clock::now() - std::chrono::minutes(1);
    for (const char* version : {"1.0", "a/b", "./2.0"}) record_use(artifacts, version);
    EXPECT_GT(fs::last_write_time(artifacts / "1.0" / use_record_name), before);
    EXPECT_GT(fs::last_write_time(artifacts / "a" / use_record_name), before);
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
    const fs::path leftover = artifacts / ".pruning-89abcdef/workspace/lib";
    ASSERT_TRUE(platform::create_directories(leftover / "sub.").ok());
    for (const char* name : {"dot.", "sp ", "aux.txt", "CON", "sub./nul.txt"})
        ASSERT_TRUE(platform::write_file(leftover / name, "x").ok()) << name;
    make_version(artifacts, "2.0", days(1));

    prune_unused_versions(artifacts, {"2.0"});

    auto left = platform::list_directory(artifacts);
    ASSERT_TRUE(left.ok());
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ(left->front().path.filename(), "2.0");
}

}  // namespace
}  // namespace tovik::artefact
