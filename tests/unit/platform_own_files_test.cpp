// The launcher's own files in the cache (locks, use records, markers):
// never reached through what someone planted at their place, never open to
// other users, whatever the umask.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/own_files.h"
#include "support/file_times.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tovik::platform {
namespace {
namespace fs = std::filesystem;

// What someone else may have put at the place of a lock file or use record.
enum class Planted { link_to_file, dangling_link, link_to_directory, fifo };

// Returns false when the object could not be made, so the caller skips that combination instead of
// testing an empty place. Nothing may exist at `at` beforehand, since making a link or FIFO fails
// on a taken name.
bool plant(Planted what, const fs::path& at, const fs::path& outside) {
    std::error_code code;
    switch (what) {
        case Planted::link_to_file:
            fs::create_symlink(outside / "precious", at, code);
            break;
        case Planted::dangling_link:
            // The target never exists, so a creating open that followed this link would leave a
            // file in `outside`, which the test looks for.
            fs::create_symlink(outside / "made-through-link", at, code);
            break;
        case Planted::link_to_directory:
            fs::create_directory_symlink(outside, at, code);
            break;
        case Planted::fifo:
#ifdef _WIN32
            return false;
#else
            // Opening a FIFO for reading or writing alone normally blocks until the other end is
            // opened, so a use that opened it plainly could hang here.
            return ::mkfifo(at.c_str(), 0666) == 0;
#endif
    }
    return !code;
}

TEST(OwnFiles, WhatIsPlantedAtTheirPlaceIsReplacedNeverFollowed) {
    test::TempDir temp;
    if (!test::can_make_symlinks(temp.path())) GTEST_SKIP() << "no symbolic links can be made here";
    const fs::path outside = temp / "outside";
    const fs::path cache = temp / "cache";
    fs::create_directories(outside);
    fs::create_directories(cache);
    test::write_file(outside / "precious", "keep me");
    // Ninety days back, so that a touch reaching the file through a link shows as a clear change
    // of time.
    test::set_modified_ago(outside / "precious", std::chrono::hours(24 * 90));
    // Read back from the file system instead of computed, so the later comparison is exact
    // whatever precision the file system keeps.
    const auto precious_time = fs::last_write_time(outside / "precious");

    struct Use {
        const char* name;
        std::function<bool(const fs::path&)> act;  // true when it succeeded
    };
    const Use uses[] = {
        {"exclusive lock", [](const fs::path& p) { return lock_file(p).ok(); }},
        {"shared lock", [](const fs::path& p) { return lock_file(p, LockMode::shared).ok(); }},
        {"lock without waiting",
         [](const fs::path& p) {
             // Success alone is not enough: an ok result with an empty optional means that the
             // lock is held elsewhere.
             auto lock = try_lock_file(p);
             return lock.ok() && lock->has_value();
         }},
        {"use record", [](const fs::path& p) { return touch_own_file(p).ok(); }},
    };
    for (const auto& use : uses) {
        for (auto planted :
             {Planted::link_to_file, Planted::dangling_link, Planted::link_to_directory, Planted::fifo}) {
            const fs::path at = cache / "kvx.lock";
            // Clears the regular file left by the round before. Removing acts on the name itself,
            // never on a link's target, so the files in `outside` survive even if a link was left.
            fs::remove(at);
            if (!plant(planted, at, outside)) continue;
            // The kind appears by its number in the enum, 0 for link_to_file up to 3 for fifo.
            const std::string what = std::string(use.name) + ", planted " + std::to_string(int(planted));
            EXPECT_TRUE(use.act(at)) << what;
            // The status is taken without following links: a link still pointing to `precious`
            // would otherwise pass as a regular file.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at))) << what;
            EXPECT_EQ(test::read_file(outside / "precious"), "keep me") << what;
            EXPECT_EQ(fs::last_write_time(outside / "precious"), precious_time) << what;
            EXPECT_FALSE(fs::exists(outside / "made-through-link")) << what;
        }
    }
    // An existing lock file is only ever opened, never made, by pruning.
    fs::remove(cache / "kvx.lock");
    fs::create_symlink(outside / "precious", cache / "kvx.lock");
    // With false as the second argument a missing file is not created. The planted link is
    // removed, nothing takes its place, and the call therefore ends in an error.
    auto existing_only = try_lock_file(cache / "kvx.lock", false);
    EXPECT_FALSE(existing_only.ok());
    EXPECT_FALSE(fs::exists(fs::symlink_status(cache / "kvx.lock")));
    EXPECT_EQ(test::read_file(outside / "precious"), "keep me");
}

#ifndef _WIN32
// Looks at the entry itself, not at a link's target. The mask 07777 keeps the set-ID and sticky
// bits beside the permissions, so an unexpected one also fails the comparison.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Sets the umask for the scope of a test.
class Umask {
public:
    // The umask belongs to the whole process, and setting it returns the previous one, which the
    // destructor puts back.
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

TEST(OwnFiles, AreTheOwnersAloneOrTheGroupsOfAGroupWritableDirectory) {
    test::TempDir temp;
    // With a mask of 0 the mode given at creation reaches the file unchanged, so a file made with
    // 0666 would show up as 0666 instead of being narrowed by the environment.
    Umask open_to_all(0);
    struct Row {
        const char* dir;
        mode_t dir_mode;
        mode_t file_mode;
    };
    // The last two rows differ only in the set-group-ID bit: 0770 still gives files of 0600, while
    // 02770 gives 0660.
    const Row rows[] = {
        {"private", 0700, 0600},
        {"left open by the umask", 0777, 0600},
        {"group-writable without set-group-ID", 0770, 0600},
        {"shared with its group on purpose", 02770, 0660},
    };
    for (const auto& row : rows) {
        const fs::path dir = temp / row.dir;
        fs::create_directories(dir);
        // Set explicitly because create_directories takes no mode; chmod is not subject to the
        // umask.
        ASSERT_EQ(::chmod(dir.c_str(), row.dir_mode), 0);
        {
            auto lock = lock_file(dir / "kvx.lock");
            ASSERT_TRUE(lock.ok());
        }
        ASSERT_TRUE(touch_own_file(dir / "last-used").ok());
        // Left wider by an older launcher: narrowed at the next use.
        test::write_file(dir / "workspace.lock", "");
        // The file already exists, so its mode must be corrected on opening, not on creation: 0666
        // becomes 0600 in the first three directories and 0660 in the last.
        ASSERT_EQ(::chmod((dir / "workspace.lock").c_str(), 0666), 0);
        ASSERT_TRUE(try_lock_file(dir / "workspace.lock", false).ok());
        for (const char* name : {"kvx.lock", "last-used", "workspace.lock"})
            EXPECT_EQ(mode_of(dir / name), row.file_mode) << dir / name;
    }
}

// Another local user can neither open the lock files nor hold them, so it
// cannot stall the owner's launches.
TEST(OwnFiles, AnotherUserCannotHoldTheLocks) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    test::TempDir temp;
    Umask open_to_all(0);
    const fs::path cache = temp / "cache";
    fs::create_directories(cache);
    // The second user must be able to get through the temporary directory, or the attempt would
    // fail before it reached the lock file.
    fs::permissions(temp.path(), fs::perms::all);
    // This leaves 0755: others may enter the cache and look up names but not create or replace
    // entries.
    fs::permissions(cache, fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
    { ASSERT_TRUE(lock_file(cache / "kvx.lock").ok()); }

    // flock(1) opens read-only, as the launcher once did itself.
    auto other =
        test::run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/flock",
                                       "--nonblock", (cache / "kvx.lock").string(), "/bin/true"});
    // The launcher's own lock was released above, so the file is not busy when the second user
    // tries it.
    EXPECT_NE(other.exit_code, 0) << other.err;
    auto lock = try_lock_file(cache / "kvx.lock");
    ASSERT_TRUE(lock.ok());
    EXPECT_TRUE(lock->has_value());
}
#endif

TEST(OwnFiles, SharedLocksExcludeOnlyExclusiveOnes) {
    test::TempDir temp;
    const fs::path path = temp / "in-use.lock";
    auto first = lock_file(path, LockMode::shared);
    auto second = lock_file(path, LockMode::shared);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(second.ok());
    auto exclusive = try_lock_file(path, false);
    ASSERT_TRUE(exclusive.ok());
    // A busy lock is reported as success without a lock, not as an error. All the locks are taken
    // within this one process, so separate opens exclude each other too.
    EXPECT_FALSE(exclusive->has_value());
    // Assigning an empty lock releases the one held. Both shared locks must go before the
    // exclusive one can be had.
    first = FileLock();
    second = FileLock();
    exclusive = try_lock_file(path, false);
    ASSERT_TRUE(exclusive.ok());
    EXPECT_TRUE(exclusive->has_value());
}

}  // namespace
}  // namespace tovik::platform
