// Pruning old versions from a cache laid out by hand. Versions are aged by
// setting the times of their use records back, not by waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "artefact/prune.h"
#include "log/log.h"
#include "platform/platform.h"
#include "support/file_times.h"
#include "support/files.h"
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

}  // namespace
}  // namespace tovik::artefact
