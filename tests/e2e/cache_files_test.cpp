// The launcher's own files in the cache (lock files, use records) as
// another local user would attack them: links planted at their place, and
// locks held to stall the owner.
#include "artefact_repository_fixture.h"
#include "support/file_times.h"
#include "support/files.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tovik::e2e {
namespace {

// Links at VERSION/last-used and VERSION/kvx.lock: the launch neither
// touches nor creates anything through them, and replaces them with files
// of its own.
TEST(CacheFiles, LinksPlantedAtTheLaunchersOwnFilesAreReplacedNotFollowed) {
    ArtefactRepository repository;
    for (const char* v : {"17.1", "17.2"}) repository.publish(ArtefactKind::kvx, v, kvx_archive());
    repository.start();
    Launcher launcher;
    if (!test::can_make_symlinks(launcher.dir().path())) GTEST_SKIP() << "no symbolic links can be made here";
    const fs::path artifacts = launcher.cache() / "artifacts";
    const fs::path outside = launcher.dir() / "outside";
    fs::create_directories(outside);
    test::write_file(outside / "precious", "keep me");
    test::set_modified_ago(outside / "precious", std::chrono::hours(24 * 90));
    const auto precious_time = fs::last_write_time(outside / "precious");

    ASSERT_EQ(launcher.launch_kvx(repository, "17.1").exit_code, 0);
    // 17.1 is reused through its planted links, 17.2 downloaded through them.
    fs::create_directories(artifacts / "17.2");
    for (const char* version : {"17.1", "17.2"}) {
        for (const char* name : {"last-used", "kvx.lock"}) {
            fs::remove(artifacts / version / name);
            fs::create_symlink(outside / "precious", artifacts / version / name);
        }
        fs::remove(artifacts / version / "in-use.lock");
        fs::create_symlink(outside / (std::string("made-") + version), artifacts / version / "in-use.lock");
    }
    for (const char* version : {"17.1", "17.2"}) {
        auto r = launcher.launch_kvx(repository, version);
        EXPECT_EQ(r.exit_code, 0) << version << "\n" << r.out;
        for (const char* name : {"last-used", "kvx.lock", "in-use.lock"})
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(artifacts / version / name)))
                << version << "/" << name;
        EXPECT_FALSE(fs::exists(outside / (std::string("made-") + version))) << version;
    }
    EXPECT_EQ(test::read_file(outside / "precious"), "keep me");
    EXPECT_EQ(fs::last_write_time(outside / "precious"), precious_time);
    EXPECT_EQ(repository.requests(ArtefactKind::kvx, "17.2"), 1u);
}

#ifndef _WIN32
// Under umask 000, in a cache every user can traverse, another user can
// open none of the launcher's own files, so it cannot hold its locks.
TEST(CacheFiles, AnotherUserCanNeitherOpenNorHoldThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    ArtefactRepository repository;
    repository.publish(ArtefactKind::kvx, "17.1", kvx_archive());
    repository.start();
    Launcher launcher;
    // The other user may reach the cache but not rename it: a cache under a
    // directory others can write is refused.
    fs::permissions(launcher.dir().path(), fs::perms::owner_all | fs::perms::group_read |
                                               fs::perms::group_exec | fs::perms::others_read |
                                               fs::perms::others_exec);
    const mode_t old_mask = ::umask(0);
    auto first = launcher.launch_kvx(repository, "17.1");
    ::umask(old_mask);
    ASSERT_EQ(first.exit_code, 0) << first.out;

    const fs::path version = launcher.cache() / "artifacts/17.1";
    for (const char* name : {"kvx.lock", "in-use.lock", "last-used"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((version / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0077, 0u) << name;
        // flock(1) opens read-only: the hold the launcher's locks once allowed.
        auto held = test::run("/usr/bin/setpriv",
                              {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/flock",
                               "--nonblock", "--shared", (version / name).string(), "/bin/true"});
        EXPECT_NE(held.exit_code, 0) << name << ": " << held.err;
    }
}
#endif

}  // namespace
}  // namespace tovik::e2e
