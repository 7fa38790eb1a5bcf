// What the launcher reuses or runs from the cache, as another local user
// would attack it: a runtime planted in a cache under a directory others
// can write, version directories and files others can change. Nothing from
// there runs; the caches of the user, of the administrator, sticky ones
// like /tmp and read-only ones keep working (a cache made under umask 000
// is reused in
// WorkspaceDownload.NothingInTheCacheIsWritableByOthersUnderAnOpenUmask).
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "artefact_repository_fixture.h"
#include "support/files.h"

namespace tovik::e2e {
namespace {

const fs::perms world_writable = fs::perms::all;
const fs::perms sticky_world_writable = fs::perms::all | fs::perms::sticky_bit;

// Runs a shell script as user 65534 (nobody), with $1, $2 … as given.
test::RunResult as_stranger(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> words = {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                                      script,          "stranger"};
    words.insert(words.end(), args.begin(), args.end());
    return test::run("/usr/bin/setpriv", words);
}

// A java that leaves a mark when it runs, placed at
// CACHE/artifacts/17.1/kvx/bin/java by another user.
constexpr const char* plant_runtime = R"(umask 0
dir="$1/artifacts/17.1/kvx"
mkdir -p "$dir/bin" &&
printf '#!/bin/sh\necho ran > "%s"\n' "$2" > "$dir/bin/java" &&
chmod 755 "$dir/bin/java" && echo runtime > "$dir/release")";

bool mentions(const test::RunResult& r, const std::string& text) {
    return test::plain(r.out).find(text) != std::string::npos;
}

// A runtime another user put into the cache is refused where the walk down
// from the root of the file system meets the first entry that is not ours
// (or that others may change); it never runs, and nothing is downloaded in
// its place.
TEST(CacheTrust, ARuntimeAnotherUserPlantedNeverRuns) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    struct Case {
        const char* name;
        fs::perms shared_mode;  // the directory holding the cache
        fs::perms cache_mode;   // nothing: the cache is the stranger's
        bool ours;
        const char* refused;  // "..": the directory holding the cache, else below the cache
        std::string reason;
    };
    const fs::perms private_dir = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;
    const Case cases[] = {
        // Not sticky: anyone may rename what is in it, our cache included.
        {"the stranger's cache under a directory anyone can write", world_writable, fs::perms::none, false,
         "..", "it is writable by other users"},
        {"the stranger's cache under a sticky directory", sticky_world_writable, fs::perms::none, false, "",
         "it belongs to another user (uid 65534)"},
        {"our cache, left writable by everyone", private_dir, world_writable, true, "",
         "it is writable by other users"},
        {"our sticky cache (like /tmp)", private_dir, sticky_world_writable, true, "artifacts",
         "it belongs to another user (uid 65534)"},
    };
    ArtefactRepository repository;
    repository.publish(ArtefactKind::kvx, "17.1", kvx_archive());
    repository.start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Launcher launcher;
        const fs::path shared = launcher.dir() / "shared";
        fs::create_directories(shared);
        fs::permissions(shared, c.shared_mode);
        const fs::path cache = shared / "Ostrevane";
        const fs::path marker = launcher.dir() / "marks" / "planted-java-ran";
        fs::create_directories(marker.parent_path());
        fs::permissions(marker.parent_path(), world_writable);
        if (c.ours) {
            fs::create_directories(cache);
            fs::permissions(cache, c.cache_mode);
        }
        auto planted = as_stranger(plant_runtime, {cache.string(), marker.string()});
        ASSERT_EQ(planted.exit_code, 0) << planted.err;

        auto r = launcher.launch(repository, launcher.kvx_only("17.1"), true, "warn", cache);
        EXPECT_EQ(r.exit_code, 1) << r.out;
        const std::string refused = c.refused;
        const fs::path entry = refused == ".." ? shared : refused.empty() ? cache : cache / refused;
        EXPECT_TRUE(mentions(r, "Refusing to use " + entry.string() + ": " + c.reason)) << r.out;
        EXPECT_NE(r.err.find("hint: make it yours and writable by you alone"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(marker));
        EXPECT_EQ(repository.requests(ArtefactKind::kvx, "17.1"), 0u);
    }
}

// The exchange of the shared directory, played by another user: our
// complete cache lies in a directory anyone may write (not sticky); the
// stranger makes a copy with a runtime of their own in it and exchanges
// the two names back and forth (renameat2 with RENAME_EXCHANGE)
// while the launcher runs, again and again. The directory is refused
// before anything is used, and the planted program never runs.
TEST(CacheTrust, ACacheExchangedUnderADirectoryOthersCanWriteNeverRunsTheirProgram) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    ArtefactRepository repository;
    repository.publish(ArtefactKind::kvx, "17.1", kvx_archive());
    repository.start();
    Launcher launcher;
    const fs::path shared = launcher.dir() / "shared";
    const fs::path cache = shared / "cache";
    fs::create_directories(shared);
    auto first = launcher.launch(repository, launcher.kvx_only("17.1"), true, "warn", cache);
    ASSERT_EQ(first.exit_code, 0) << first.out;
    fs::permissions(shared, world_writable);

    const fs::path marker = launcher.dir() / "marks" / "planted-java-ran";
    fs::create_directories(marker.parent_path());
    fs::permissions(marker.parent_path(), world_writable);
    const fs::path copy = shared / "copy";
    auto planted = as_stranger(plant_runtime, {copy.string(), marker.string()});
    ASSERT_EQ(planted.exit_code, 0) << planted.err;
    test::BackgroundProcess exchanger(
        "/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", standin("exchange").string(),
                             cache.string(), copy.string()});
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto r = launcher.launch(repository, launcher.kvx_only("17.1"), true, "warn", cache);
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_TRUE(mentions(r, "Refusing to use " + shared.string() + ": it is writable by other users"))
            << r.out;
    }
    exchanger.stop();
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(repository.requests(ArtefactKind::kvx, "17.1"), 1u);
}

// After a complete download, each entry the launcher reuses or reads is
// made writable by others (or another user's) in turn: the launch is
// refused with that entry named, nothing is downloaded again, and once the
// entry is put back the launch works. A FIFO at the argument file is
// refused at once instead of hanging the launcher.
TEST(CacheTrust, AnEntryOthersCanChangeIsNotReused) {
    ArtefactRepository repository;
    repository.publish(ArtefactKind::kvx, "17.1", kvx_archive());
    repository.publish(ArtefactKind::workspace, "1.0", workspace_archive());
    repository.publish(ArtefactKind::fsdaemon, "1.0", fsdaemon_archive());
    repository.start();
    Launcher launcher;
    const std::vector<std::string> options = {"--version", "1.0", "--kvx-version", "17.1"};
    auto first = launcher.launch(repository, options);
    ASSERT_EQ(first.exit_code, 0) << first.out;

    const bool root = ::geteuid() == 0;
    const fs::path cache = launcher.cache();
    auto add = [](fs::perms perms) {
        return [perms](const fs::path& p) { fs::permissions(p, perms, fs::perm_options::add); };
    };
    auto remove = [](fs::perms perms) {
        return [perms](const fs::path& p) { fs::permissions(p, perms, fs::perm_options::remove); };
    };
    struct Case {
        std::string entry;  // below the cache directory ("" for itself)
        std::function<void(const fs::path&)> change, restore;
        std::string message;  // after the path
        bool needs_root = false;
    };
    const std::string to_others = ": it is writable by other users";
    // Group 65534 is user 65534's, not ours (our own private group may write).
    auto to_another_group = [](const fs::path& p) {
        ASSERT_EQ(::chown(p.c_str(), 0, 65534), 0);
        fs::permissions(p, fs::perms::group_write, fs::perm_options::add);
    };
    auto from_another_group = [](const fs::path& p) {
        fs::permissions(p, fs::perms::group_write, fs::perm_options::remove);
        ASSERT_EQ(::chown(p.c_str(), 0, 0), 0);
    };
    const Case cases[] = {
        {"", add(fs::perms::others_write), remove(fs::perms::others_write), to_others},
        {"artifacts/1.0", to_another_group, from_another_group, ": it is writable by its group (gid 65534)",
         true},
        {"artifacts/17.1/kvx", add(fs::perms::others_write), remove(fs::perms::others_write), to_others},
        {"artifacts/17.1/kvx/" + java_entry(), add(fs::perms::others_write), remove(fs::perms::others_write),
         to_others},
        {"artifacts/1.0/fsdaemon/fsdaemon", to_another_group, from_another_group,
         ": it is writable by its group (gid 65534)", true},
        {"artifacts/1.0/workspace/argfile.txt", add(fs::perms::others_write), remove(fs::perms::others_write),
         to_others},
        {"artifacts/17.1", [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); },
         [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 0, 0), 0); },
         ": it belongs to another user (uid 65534)", true},
        {"artifacts/1.0/workspace/argfile.txt",
         [](const fs::path& p) {
             fs::rename(p, p.string() + ".kept");
             ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         },
         [](const fs::path& p) {
             fs::remove(p);
             fs::rename(p.string() + ".kept", p);
         },
         " is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry + c.message);
        if (c.needs_root && !root) continue;
        const fs::path entry = c.entry.empty() ? cache : cache / c.entry;
        c.change(entry);
        test::RunOptions run_options;
        run_options.env = launcher.env(repository, "warn");
        run_options.timeout = std::chrono::seconds(60);
        auto r = test::run(TOVIK_EXE, launcher.launch_words(options), run_options);
        c.restore(entry);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_TRUE(mentions(r, entry.string() + c.message)) << r.out;
    }
    auto again = launcher.launch(repository, options);
    EXPECT_EQ(again.exit_code, 0) << again.out;
    for (auto kind : {ArtefactKind::kvx, ArtefactKind::workspace, ArtefactKind::fsdaemon})
        EXPECT_EQ(repository.requests(kind, kind == ArtefactKind::kvx ? "17.1" : "1.0"), 1u);
}

// Caches that others may add to but not change are used: a sticky cache of
// ours (a /tmp-like mount given as the cache path), one under a sticky
// directory, one whose directories the user's own private group may write
// (umask 002), and one the administrator provisioned for a user who cannot
// write it.
TEST(CacheTrust, StickyAndAdministratorsCachesAreUsed) {
    ArtefactRepository repository;
    repository.publish(ArtefactKind::kvx, "17.1", kvx_archive());
    repository.start();
    Launcher launcher;
    const fs::path sticky = launcher.dir() / "sticky";
    fs::create_directories(sticky);
    fs::permissions(sticky, sticky_world_writable);
    for (const fs::path& cache : {sticky, sticky / "cache"}) {
        SCOPED_TRACE(cache);
        for (int run = 0; run < 2; ++run) {
            auto r = launcher.launch(repository, launcher.kvx_only("17.1"), true, "warn", cache);
            EXPECT_EQ(r.exit_code, 0) << r.out;
        }
    }
    EXPECT_EQ(repository.requests(ArtefactKind::kvx, "17.1"), 2u);

    if (::geteuid() != 0) return;
    // Made by the editor under umask 002, its group root's own (no other
    // member, nobody else's primary group).
    const fs::path group_own = launcher.dir() / "group-own" / "Ostrevane" / "Tovik";
    fs::create_directories(group_own);
    for (const fs::path& d : {group_own.parent_path().parent_path(), group_own.parent_path(), group_own})
        fs::permissions(
            d, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read | fs::perms::others_exec);
    for (int run = 0; run < 2; ++run) {
        auto r = launcher.launch(repository, launcher.kvx_only("17.1"), true, "warn", group_own);
        EXPECT_EQ(r.exit_code, 0) << r.out;
    }
    EXPECT_EQ(repository.requests(ArtefactKind::kvx, "17.1"), 3u);

    // The root-provisioned cache in `sticky/cache`, reused by user 65534.
    for (const fs::path& local : {launcher.workspace_dir(), launcher.fsd_dir()})
        fs::permissions(local, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(launcher.dir().path(), fs::perms::others_exec, fs::perm_options::add);
    test::RunOptions run_options;
    run_options.env = launcher.env(repository, "warn");
    std::vector<std::string> words = {"--reuid=65534", "--regid=65534", "--clear-groups", TOVIK_EXE};
    for (const auto& word : launcher.launch_words(launcher.kvx_only("17.1"), true, sticky / "cache"))
        words.push_back(word);
    auto r = test::run("/usr/bin/setpriv", words, run_options);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(repository.requests(ArtefactKind::kvx, "17.1"), 3u);
}

}  // namespace
}  // namespace tovik::e2e
#endif
