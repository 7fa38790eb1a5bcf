// The cache's disk failing under the launcher: a disk that fills up during
// unpacking (a small tmpfs as the cache) and a cache directory it cannot
// write to. Both end with an error; once the disk is sound again the next
// run fetches complete artefacts.
#ifndef _WIN32  // mounts and file modes of a POSIX host
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <vector>

#include "artefact_repository_fixture.h"
#include "support/files.h"
#include "support/mount.h"

namespace tovik::e2e {
namespace {

using test::TmpfsMount;

std::string noise(std::size_t size) {
    std::mt19937 generator(11);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(generator());
    return bytes;
}

test::RunResult launch_kvx_in(const Launcher& launcher, const ArtefactRepository& repository,
                              const fs::path& cache, const std::string& kvx_version = "17.3") {
    return launcher.launch(repository,
                           {"--version", "1.0", "--kvx-version", kvx_version, "--workspace-path",
                            launcher.workspace_dir().string(), "--fsd-path", launcher.fsd_dir().string()},
                           true, "warn", cache);
}

TEST(FaultDisk, DiskFullDuringUnpackingThenRoomAgain) {
    const std::string blob = noise(2 * 1024 * 1024);
    ArtefactRepository repository;
    repository.publish(
        ArtefactKind::kvx, "17.3",
        test::make_tar_zst({test::file_entry(java_entry(), java_that_exits(), 0755),
                            test::file_entry("lib/blob", blob), test::directory_entry("bin/")}));
    repository.start();
    Launcher launcher;
    const fs::path cache = launcher.dir() / "small-disk";
    TmpfsMount disk(cache, "size=512k");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here (needs root)";

    auto full = launch_kvx_in(launcher, repository, cache);
    EXPECT_FALSE(full.timed_out);
    EXPECT_EQ(full.exit_code, 1) << full.out;
    EXPECT_NE(full.out.find("Error while unpacking kvx"), std::string::npos) << full.out;
    // The causes on standard error name the full disk and the file that
    // could not be written, and the advice says how to move the cache.
    EXPECT_NE(full.err.find("No space left on device (os error 28)\n"), std::string::npos) << full.err;
    const std::string unwritten =
        "  caused by: Unable to write \"" + (fs::canonical(cache) / "artifacts/17.3/kvx/").string();
    const auto named = full.err.find(unwritten);
    EXPECT_NE(named, std::string::npos) << full.err;
    EXPECT_LT(named, full.err.find("No space left on device")) << full.err;
    EXPECT_NE(
        full.err.find("\n  hint: the disk that holds the cache is full: free some space on it, or move the "
                      "cache to another disk with --cache-path (or LOCALAPPDATA, "),
        std::string::npos)
        << full.err;
    const fs::path kvx = cache / "artifacts/17.3/kvx";
    std::error_code ignored;
    if (fs::exists(kvx, ignored) && !fs::is_empty(kvx, ignored)) {
        EXPECT_TRUE(fs::exists(kvx / "unpack.lock"));
    }

    ASSERT_TRUE(disk.remount("size=16m"));
    auto roomy = launch_kvx_in(launcher, repository, cache);
    EXPECT_EQ(roomy.exit_code, 0) << roomy.out;
    EXPECT_FALSE(fs::exists(kvx / "unpack.lock"));
    EXPECT_EQ(test::read_file(kvx / "lib/blob"), blob);
    EXPECT_EQ(repository.requests(ArtefactKind::kvx, "17.3"), 2u);
}

TEST(FaultDisk, UnwritableCacheDirectoryThenWritable) {
    ArtefactRepository repository;
    repository.publish(ArtefactKind::kvx, "17.3", kvx_archive());
    repository.start();
    Launcher launcher;
    const fs::path cache = launcher.dir() / "locked-cache";
    // Root writes through file modes, so it gets a read-only mount instead.
    std::unique_ptr<TmpfsMount> disk;
    if (::geteuid() == 0) {
        disk = std::make_unique<TmpfsMount>(cache, "size=16m,ro");
        if (!disk->mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    } else {
        fs::create_directories(cache);
        fs::permissions(cache, fs::perms::owner_read | fs::perms::owner_exec);
    }

    auto locked = launch_kvx_in(launcher, repository, cache);
    EXPECT_FALSE(locked.timed_out);
    EXPECT_EQ(locked.exit_code, 1) << locked.out;
    EXPECT_NE(locked.out.find("Couldn't create artifacts cache directory"), std::string::npos) << locked.out;
    EXPECT_EQ(repository.requests(ArtefactKind::kvx, "17.3"), 0u);  // refused before downloading

    if (disk)
        ASSERT_TRUE(disk->remount("rw"));
    else
        fs::permissions(cache, fs::perms::owner_all);
    auto writable = launch_kvx_in(launcher, repository, cache);
    EXPECT_EQ(writable.exit_code, 0) << writable.out;
    EXPECT_EQ(test::read_file(cache / "artifacts/17.3/kvx/release"), "runtime");
}

// A complete cache the launcher cannot write (filled by another user, or
// shared read-only) still launches: where no lock file can be opened for
// writing, the complete artefact is reused without a lock. Only a download
// needs the lock, and fails.
TEST(FaultDisk, CompleteCacheThatCannotBeWrittenIsReused) {
    ArtefactRepository repository;
    for (const char* version : {"17.3", "17.4", "17.5"})
        repository.publish(ArtefactKind::kvx, version, kvx_archive());
    repository.start();
    Launcher launcher;
    const fs::path cache = launcher.dir() / "shared-cache";
    std::unique_ptr<TmpfsMount> disk;
    if (::geteuid() == 0) {
        disk = std::make_unique<TmpfsMount>(cache, "size=16m");
        if (!disk->mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    }
    ASSERT_EQ(launch_kvx_in(launcher, repository, cache, "17.3").exit_code, 0);
    ASSERT_EQ(launch_kvx_in(launcher, repository, cache, "17.4").exit_code, 0);
    // 17.3 keeps the lock file a launcher leaves; 17.4 has none, as if the
    // cache came from elsewhere.
    ASSERT_TRUE(fs::exists(cache / "artifacts/17.3/kvx.lock"));
    fs::remove(cache / "artifacts/17.4/kvx.lock");
    if (disk) {
        ASSERT_TRUE(disk->remount("ro"));
    } else {
        for (const auto& entry : fs::recursive_directory_iterator(cache))
            if (entry.is_directory())
                fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::remove);
        fs::permissions(cache, fs::perms::owner_write, fs::perm_options::remove);
    }

    for (const char* version : {"17.3", "17.4"}) {
        auto reused = launch_kvx_in(launcher, repository, cache, version);
        EXPECT_EQ(reused.exit_code, 0) << version << "\n" << reused.out;
        EXPECT_EQ(repository.requests(ArtefactKind::kvx, version), 1u) << version;
    }
    auto missing = launch_kvx_in(launcher, repository, cache, "17.5");
    EXPECT_EQ(missing.exit_code, 1) << missing.out;
    EXPECT_EQ(repository.requests(ArtefactKind::kvx, "17.5"), 0u);

    if (!disk) {
        for (const auto& entry : fs::recursive_directory_iterator(cache))
            if (entry.is_directory())
                fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
        fs::permissions(cache, fs::perms::owner_write, fs::perm_options::add);
    }
}

// Where the lock file or the marker cannot be made, the failure names the
// system's own reason (and, for a full disk, says what to do), never the
// "Resource temporarily unavailable" of a retry that could not help.
TEST(FaultDisk, LockAndMarkerFailuresNameTheSystemsOwnReason) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount and to act as another user";
    ArtefactRepository repository;
    repository.publish(ArtefactKind::kvx, "17.3", kvx_archive());
    repository.start();
    struct Case {
        const char* name;
        const char* mount_options;  // the cache's own tmpfs
        bool read_only;             // remounted so once the version directory is there
        bool stranger;              // run by user 65534 in root's cache
        int inodes_left;            // -1: not filled; else inodes left free after filling
        const char* outermost;      // file named, below artifacts/17.3
        const char* reason;
        bool disk_full_hint;
    };
    const Case cases[] = {
        {"read-only cache", "size=16m", true, false, -1, "Unable to lock",
         "Read-only file system (os error 30)", false},
        {"root's cache, run by another user", "size=16m,mode=755", false, true, -1, "Unable to lock",
         "Permission denied (os error 13)", false},
        {"no inode for the lock file", "size=16m,nr_inodes=64", false, false, 0, "Unable to lock",
         "No space left on device (os error 28)", true},
        // The version's in-use lock, the artefact's lock file and its
        // directory take the three left.
        {"no inode for the marker", "size=16m,nr_inodes=64", false, false, 3, "Unable to create directory",
         "No space left on device (os error 28)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Launcher launcher;
        const fs::path cache = launcher.dir() / "cache-disk";
        TmpfsMount disk(cache, c.mount_options);
        ASSERT_TRUE(disk.mounted());
        fs::create_directories(cache / "artifacts/17.3");
        if (c.read_only) {
            ASSERT_TRUE(disk.remount("ro"));
        }
        if (c.inodes_left >= 0) {
            std::vector<fs::path> fillers;
            for (int i = 0;; ++i) {
                const fs::path filler = cache / ("filler-" + std::to_string(i));
                std::ofstream made(filler);
                if (!made) break;
                fillers.push_back(filler);
            }
            ASSERT_GE(fillers.size(), static_cast<std::size_t>(c.inodes_left));
            for (int i = 0; i < c.inodes_left; ++i) fs::remove(fillers[static_cast<std::size_t>(i)]);
        }

        test::RunResult r;
        if (c.stranger) {
            fs::permissions(launcher.dir().path(), fs::perms::others_exec, fs::perm_options::add);
            for (const fs::path& local :
                 {launcher.dir() / "local", launcher.workspace_dir(), launcher.fsd_dir()})
                fs::permissions(local, fs::perms::others_read | fs::perms::others_exec,
                                fs::perm_options::add);
            test::RunOptions options;
            options.env = launcher.env(repository, "warn");
            std::vector<std::string> words = {"--reuid=65534", "--regid=65534", "--clear-groups", TOVIK_EXE};
            for (const auto& word : launcher.launch_words(launcher.kvx_only("17.3"), true, cache))
                words.push_back(word);
            r = test::run("/usr/bin/setpriv", words, options);
        } else {
            r = launch_kvx_in(launcher, repository, cache);
        }
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        const std::string said = test::plain(r.out) + r.err;
        EXPECT_NE(said.find(c.outermost), std::string::npos) << said;
        EXPECT_NE(said.find("  caused by: " + std::string(c.reason) + "\n"), std::string::npos) << said;
        EXPECT_EQ(said.find("os error 11"), std::string::npos) << said;
        EXPECT_EQ(said.find("hint: the disk that holds the cache is full") != std::string::npos,
                  c.disk_full_hint)
            << said;
        EXPECT_EQ(repository.requests(ArtefactKind::kvx, "17.3"), 0u);
    }
}

}  // namespace
}  // namespace tovik::e2e
#endif
