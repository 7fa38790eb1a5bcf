// Fetching artefacts as `launch workspace` does, against a real repository
// on loopback serving real .tar.zst archives.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <regex>
#include <thread>

#include "artefact_repository_fixture.h"
#include "base/os_error.h"
#include "log/log.h"
#include "platform/host.h"
#include "support/links.h"

namespace tovik::e2e {
namespace {

constexpr const char* no_more_attempts = "Download failed, no more attempts will be made";

bool complete(const fs::path& dir) {
    std::error_code ignored;
    return fs::exists(dir / java_entry(), ignored) && !fs::exists(dir / "unpack.lock", ignored);
}

TEST(ArtefactFetch, ReusesCompleteCopiesAndReplacesIncompleteOnes) {
    ArtefactRepository repository;
    repository.publish(ArtefactKind::kvx, "17.1", kvx_archive());
    repository.start();
    Launcher launcher;
    const fs::path kvx = launcher.artefact(ArtefactKind::kvx, "17.1");

    auto first = launcher.launch_kvx(repository, "17.1");
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    EXPECT_TRUE(complete(kvx));
    EXPECT_EQ(test::read_file(kvx / "release"), "runtime");
    EXPECT_EQ(repository.requests(ArtefactKind::kvx, "17.1"), 1u);

    // Complete: no request and no output at all.
    auto reuse = launcher.launch_kvx(repository, "17.1");
    EXPECT_EQ(reuse.exit_code, 0);
    EXPECT_EQ(reuse.out, "");
    EXPECT_EQ(reuse.err, "");
    EXPECT_EQ(repository.requests(ArtefactKind::kvx, "17.1"), 1u);

    // The marker left by an unfinished run: everything in it goes.
    test::write_file(kvx / "unpack.lock", "");
    test::write_file(kvx / "stale", "from the unfinished run");
    auto after_marker = launcher.launch_kvx(repository, "17.1");
    EXPECT_EQ(after_marker.exit_code, 0) << after_marker.out;
    EXPECT_TRUE(complete(kvx));
    EXPECT_FALSE(fs::exists(kvx / "stale"));
    EXPECT_EQ(repository.requests(ArtefactKind::kvx, "17.1"), 2u);

    // An empty directory is downloaded again.
    fs::remove_all(kvx);
    fs::create_directory(kvx);
    EXPECT_EQ(launcher.launch_kvx(repository, "17.1").exit_code, 0);
    EXPECT_TRUE(complete(kvx));
    EXPECT_EQ(repository.requests(ArtefactKind::kvx, "17.1"), 3u);
}

// An incomplete copy being replaced that holds a link to a directory
// outside the cache: the link goes (where the system can remove it), what
// it leads to stays whole.
TEST(ArtefactFetch, ReplacingAnIncompleteCopyNeverFollowsItsLinks) {
    ArtefactRepository repository;
    repository.publish(ArtefactKind::kvx, "17.1", kvx_archive());
    repository.start();
    Launcher launcher;
    const fs::path kvx = launcher.artefact(ArtefactKind::kvx, "17.1");
    ASSERT_EQ(launcher.launch_kvx(repository, "17.1").exit_code, 0);
    const fs::path outside = launcher.dir() / "outside";
    test::write_file(outside / "keep.txt", "outside data");
    test::write_file(outside / "sub/deep.txt", "deep");
    test::write_file(kvx / "unpack.lock", "");
    if (!test::make_directory_link(outside, kvx / "shared")) GTEST_SKIP() << "no links can be made here";

    auto again = launcher.launch_kvx(repository, "17.1");
    EXPECT_EQ(again.exit_code, 0) << again.out;
    EXPECT_TRUE(complete(kvx));
    EXPECT_EQ(repository.requests(ArtefactKind::kvx, "17.1"), 2u);
    EXPECT_EQ(test::read_file(outside / "keep.txt"), "outside data");
    EXPECT_EQ(test::read_file(outside / "sub/deep.txt"), "deep");
    // Wine cannot remove a host link to a directory (see test-windows.sh).
    if (!test::under_wine()) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(kvx / "shared")));
    }
}

TEST(ArtefactFetch, CachePathThroughASymbolicLink) {
    ArtefactRepository repository;
    repository.publish(ArtefactKind::kvx, "17.1", kvx_archive());
    repository.start();
    Launcher launcher;
    if (!test::can_make_symlinks(launcher.dir().path()))
        GTEST_SKIP() << "this user may not make symbolic links here";
    fs::create_directories(launcher.dir() / "real-cache");
    fs::create_directory_symlink(launcher.dir() / "real-cache", launcher.dir() / "linked-cache");
    auto r = launcher.launch(repository,
                             {"--version", "1.0", "--kvx-version", "17.1", "--workspace-path",
                              launcher.workspace_dir().string(), "--fsd-path", launcher.fsd_dir().string()},
                             true, "warn", launcher.dir() / "linked-cache");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(complete(launcher.dir() / "real-cache/artifacts/17.1/kvx"));
}

TEST(ArtefactFetch, LatestIsAlwaysDownloaded) {
    ArtefactRepository repository;
    repository.publish(ArtefactKind::kvx, "latest", kvx_archive("first"));
    repository.start();
    Launcher launcher;
    EXPECT_EQ(launcher.launch_kvx(repository, "latest").exit_code, 0);
    repository.publish(ArtefactKind::kvx, "latest", kvx_archive("second"));
    auto again = launcher.launch_kvx(repository, "latest");
    EXPECT_EQ(again.exit_code, 0) << again.out;
    EXPECT_EQ(repository.answers("/tovik-parts/latest/kvx17/" + std::string(platform::os_name()) + "_" +
                                 std::string(artefact::arch_segment(platform::arch_name())) +
                                 "/kvx17-latest.tar.zst"),
              (std::vector<int>{200, 200}));
    EXPECT_EQ(test::read_file(launcher.artefact(ArtefactKind::kvx, "latest") / "release"), "second");
}

// The launcher itself against a refusal that the repository takes back:
// the warning names the answer, the wait is said on standard error before
// it passes, and the download goes on; standard output is as ever.
TEST(ArtefactFetch, RetriesAfterARealWait) {
    ArtefactRepository repository;
    repository.publish(ArtefactKind::kvx, "17.1", kvx_archive());
    const std::string path = ArtefactRepository::path_of(ArtefactKind::kvx, "17.1");
    repository.start({path + "=status:503x1", path + "=retry-after:2"});
    Launcher launcher;
    auto started = std::chrono::steady_clock::now();
    auto r = launcher.launch_kvx(repository, "17.1");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(complete(launcher.artefact(ArtefactKind::kvx, "17.1")));
    EXPECT_EQ(repository.answers(path), (std::vector<int>{503, 200}));
    EXPECT_GE(seconds, 2);  // the wait the repository asked for
    EXPECT_LT(seconds, 12);
    const std::string origin = repository.base_url().substr(0, repository.base_url().rfind("/tovik-parts"));
    EXPECT_EQ(r.err,
              "kvx: retrying in 2 s (attempt 2 of 5) after 503 Service Unavailable from " + origin + "\n");
    EXPECT_EQ(r.out.find("retrying"), std::string::npos) << r.out;
    EXPECT_EQ(count_of(r.out, "download attempt failed"), 1u) << r.out;
    for (const auto& line : lines_of(r.out))
        if (line.find("download attempt failed") != std::string::npos) {
            EXPECT_NE(line.find("WARN"), std::string::npos) << line;
            EXPECT_NE(line.find("tovik::artefact"), std::string::npos) << line;
            EXPECT_NE(line.find("503"), std::string::npos) << line;
            EXPECT_NE(line.find("Service Unavailable"), std::string::npos) << line;
        }
}

// Takes about 8 s: a repository on loopback (a company's scanning proxy
// runs there too) may begin its answer late; the launcher waits for it, and
// says so once the wait passes 5 seconds.
TEST(ArtefactFetch, ALateAnswerIsWaitedForAndSaid) {
    ArtefactRepository repository;
    repository.publish(ArtefactKind::kvx, "17.3", kvx_archive());
    repository.start({ArtefactRepository::path_of(ArtefactKind::kvx, "17.3") + "=late:8"});
    Launcher launcher;
    auto r = launcher.launch_kvx(repository, "17.3");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(complete(launcher.artefact(ArtefactKind::kvx, "17.3")));
    EXPECT_EQ(r.err, "kvx: waiting for 127.0.0.1 to answer (5 s)\n");
}

// Before each wait the fetch says who answered what, how long the wait
// lasts (as it will really be slept) and which attempt follows; a failed
// download names the last answer and its URL as the cause.
TEST(ArtefactFetch, EachWaitSaysWhoAnsweredWhatAndForHowLong) {
    ArtefactRepository repository;
    for (const char* version : {"5.1", "5.2", "5.3", "5.4"})
        repository.publish(ArtefactKind::kvx, version, kvx_archive());
    const std::string asked = ArtefactRepository::path_of(ArtefactKind::kvx, "5.1");
    const std::string scheduled = ArtefactRepository::path_of(ArtefactKind::kvx, "5.2");
    const std::string refused = ArtefactRepository::path_of(ArtefactKind::kvx, "5.3");
    const std::string hourly = ArtefactRepository::path_of(ArtefactKind::kvx, "5.4");
    repository.start({asked + "=status:503x2", asked + "=retry-after:3", scheduled + "=status:429x1",
                      refused + "=status:503", hourly + "=status:503", hourly + "=retry-after:3600"});
    const std::string origin = repository.base_url().substr(0, repository.base_url().rfind("/tovik-parts"));
    test::TempDir artifacts;

    auto waited = fetch(repository, artifacts.path(), "5.1");
    ASSERT_TRUE(waited.result.ok()) << waited.result.error().full_chain();
    EXPECT_EQ(waited.notices,
              (std::vector<std::string>{
                  "retrying in 3 s (attempt 2 of 5) after 503 Service Unavailable from " + origin,
                  "retrying in 3 s (attempt 3 of 5) after 503 Service Unavailable from " + origin}));

    // A scheduled wait is jittered before it is announced: 0.5 to 1.5 s.
    auto jittered = fetch(repository, artifacts.path(), "5.2");
    ASSERT_TRUE(jittered.result.ok()) << jittered.result.error().full_chain();
    ASSERT_EQ(jittered.notices.size(), 1u);
    EXPECT_TRUE(std::regex_match(jittered.notices[0],
                                 std::regex("retrying in [12] s \\(attempt 2 of 5\\) after "
                                            "429 Too Many Requests from http://127\\.0\\.0\\.1:\\d+")))
        << jittered.notices[0];

    auto failed = fetch(repository, artifacts.path(), "5.3");
    ASSERT_FALSE(failed.result.ok());
    EXPECT_EQ(failed.notices.size(), 4u);
    EXPECT_EQ(failed.result.error().message(), no_more_attempts);
    EXPECT_EQ(log::cause_lines(failed.result.error()),
              "  caused by: 503 Service Unavailable from " + origin + refused + "\n");

    // A server that asks for an hour gets a minute, and both are said: in
    // each notice, and in the failure.
    auto hour = fetch(repository, artifacts.path(), "5.4");
    ASSERT_FALSE(hour.result.ok());
    EXPECT_EQ(hour.waits, (std::vector<double>{60, 60, 60, 60}));
    ASSERT_EQ(hour.notices.size(), 4u);
    EXPECT_EQ(hour.notices[1],
              "retrying in 60 s (attempt 3 of 5; the server asked for 3600 s) after "
              "503 Service Unavailable from " +
                  origin);
    EXPECT_EQ(
        log::cause_lines(hour.result.error()),
        "  caused by: 503 Service Unavailable from " + origin + hourly +
            "\n"
            "  hint: the server asked to be retried after 3600 s (Retry-After), the launcher waits at most "
            "60 s between attempts: run the command again later\n");
}

// A proxy or a captive portal that answers in the repository's place with
// a page: the failure says what came instead of an archive, and why.
TEST(ArtefactFetch, AnAnswerThatIsNotAnArchiveSaysWhatCameInstead) {
    ArtefactRepository repository;
    repository.publish(ArtefactKind::kvx, "5.5", kvx_archive());
    repository.start({ArtefactRepository::path_of(ArtefactKind::kvx, "5.5") + "=portal"});
    test::TempDir artifacts;
    auto fetched = fetch(repository, artifacts.path(), "5.5");
    ASSERT_FALSE(fetched.result.ok());
    EXPECT_EQ(fetched.result.error().message(), "Error while unpacking kvx");
    EXPECT_EQ(
        log::cause_lines(fetched.result.error()),
        "  caused by: the answer is not a zstd archive (Content-Type: text/html; charset=utf-8): it begins "
        "with \"<!DOCTYPE html>\\x0a<html><head><title>Security check</title></head>\"\n"
        "  hint: a proxy or a captive portal may have answered in the repository's place: open the "
        "download's URL in a browser to see that page (a sign-in, a notice to accept), or ask the "
        "network's administrators\n");
    EXPECT_TRUE(fs::exists(artifacts.path() / "5.5/kvx/unpack.lock"));
}

// Which answers are asked again, and the waits between the requests,
// recorded by a fetch in this process.
TEST(ArtefactFetch, RetriesOnlyWhereTheServerAsksForIt) {
    struct Case {
        std::vector<std::string> faults;
        std::vector<int> answers;
        bool succeeds;
        std::vector<double> waits;  // as scheduled: the real sleep adds jitter
    };
    const Case cases[] = {
        {{"status:503x4"}, {503, 503, 503, 503, 200}, true, {1, 2, 4, 8}},
        {{"status:503x5"}, {503, 503, 503, 503, 503}, false, {1, 2, 4, 8}},
        {{"status:429x1"}, {429, 200}, true, {1}},
        {{"status:404"}, {404}, false, {}},
        {{"status:204"}, {204}, false, {}},
        // Retry-After: a longer wait is taken, up to a minute; the attempts
        // stay five.
        {{"status:503x1", "retry-after:3"}, {503, 200}, true, {3}},
        {{"status:429x1", "retry-after:3600"}, {429, 200}, true, {60}},
        {{"status:503x2", "retry-after:1"}, {503, 503, 200}, true, {1, 2}},
        {{"status:503x5", "retry-after:20"}, {503, 503, 503, 503, 503}, false, {20, 20, 20, 20}},
        {{"status:500x1", "retry-after:30"}, {500, 200}, true, {1}},
    };
    ArtefactRepository repository;
    std::vector<std::string> faults;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string version = "9." + std::to_string(i);
        repository.publish(ArtefactKind::kvx, version, kvx_archive());
        for (const auto& fault : cases[i].faults)
            faults.push_back(ArtefactRepository::path_of(ArtefactKind::kvx, version) + "=" + fault);
    }
    repository.start(faults);
    test::TempDir artifacts;

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.faults.front() + (c.faults.size() > 1 ? " " + c.faults.back() : ""));
        const std::string version = "9." + std::to_string(i);
        auto fetched = fetch(repository, artifacts.path(), version);
        const fs::path kvx = artifacts.path() / version / "kvx";

        EXPECT_EQ(repository.answers(ArtefactRepository::path_of(ArtefactKind::kvx, version)), c.answers);
        EXPECT_EQ(fetched.waits, c.waits);
        if (c.succeeds) {
            ASSERT_TRUE(fetched.result.ok()) << fetched.result.error().full_chain();
            EXPECT_TRUE(complete(kvx));
        } else {
            ASSERT_FALSE(fetched.result.ok());
            EXPECT_NE(fetched.result.error().full_chain().find(no_more_attempts), std::string::npos)
                << fetched.result.error().full_chain();
            // Nothing downloaded: the directory holds only the marker, and
            // no progress was announced.
            EXPECT_TRUE(fs::exists(kvx / "unpack.lock"));
            EXPECT_EQ(std::distance(fs::directory_iterator(kvx), fs::directory_iterator()), 1);
            EXPECT_EQ(fetched.tally->started, 0);
        }
    }
}

TEST(ArtefactFetch, CutOffDownloadKeepsTheMarkerAndTheNextRunRecovers) {
    ArtefactRepository repository;
    const std::string archive = test::make_tar_zst(
        {test::file_entry(java_entry(), java_that_exits(), 0755),
         test::file_entry("lib/big", std::string(4 << 20, 'q')), test::file_entry("lib/random", [] {
             std::string s(1 << 20, 0);
             unsigned x = 1;
             for (auto& c : s) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
             return s;
         }())});
    repository.publish(ArtefactKind::kvx, "17.1", archive);
    const std::string path = ArtefactRepository::path_of(ArtefactKind::kvx, "17.1");
    // Without a validator the rest cannot be asked for safely.
    repository.start({path + "=cut:" + std::to_string(archive.size() / 2), path + "=no-validator"});
    Launcher launcher;
    const fs::path kvx = launcher.artefact(ArtefactKind::kvx, "17.1");

    auto cut = launcher.launch_kvx(repository, "17.1");
    EXPECT_EQ(cut.exit_code, 1);
    EXPECT_NE(cut.out.find("Error while unpacking kvx"), std::string::npos) << cut.out;
    // A program reading the progress never sees an incomplete artefact finish.
    EXPECT_EQ(cut.out.find("\"download_finished\""), std::string::npos) << cut.out;
    EXPECT_TRUE(fs::exists(kvx / "unpack.lock"));

    repository.start();
    auto recovered = launcher.launch_kvx(repository, "17.1");
    EXPECT_EQ(recovered.exit_code, 0) << recovered.out;
    EXPECT_TRUE(complete(kvx));
    EXPECT_EQ(fs::file_size(kvx / "lib/big"), 4u << 20);
}

TEST(ArtefactFetch, StalledDownloadFailsAfterTheReadTimeout) {
    ArtefactRepository repository;
    const std::string archive =
        test::make_tar_zst({test::file_entry(java_entry(), std::string(3 << 20, 'j'), 0755)});
    repository.publish(ArtefactKind::kvx, "17.1", archive);
    const std::string path = ArtefactRepository::path_of(ArtefactKind::kvx, "17.1");
    repository.start({path + "=stall:" + std::to_string(archive.size() / 2) + ":30", path + "=no-validator"});
    Launcher launcher;
    auto started = std::chrono::steady_clock::now();
    auto r = launcher.launch_kvx(repository, "17.1");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("Error while unpacking kvx"), std::string::npos) << r.out;
    EXPECT_GE(seconds, 4.5);
    EXPECT_LT(seconds, 20);
    EXPECT_TRUE(fs::exists(launcher.artefact(ArtefactKind::kvx, "17.1") / "unpack.lock"));
}

// A stalled answer is taken up again where it stopped, in the same run: one
// download for the progress, counting on across the range request.
TEST(ArtefactFetch, StalledDownloadResumesWhereItStopped) {
    ArtefactRepository repository;
    std::string blob(3 << 20, 0);
    unsigned x = 3;
    for (auto& c : blob) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
    const std::string archive = test::make_tar_zst(
        {test::file_entry(java_entry(), java_that_exits(), 0755), test::file_entry("lib/blob", blob)});
    repository.publish(ArtefactKind::kvx, "17.1", archive);
    const std::string path = ArtefactRepository::path_of(ArtefactKind::kvx, "17.1");
    const std::size_t stop = archive.size() / 2;
    // Each half takes about two seconds, so a progress line falls well before
    // the stall as well as after it.
    repository.start({path + "=stall:" + std::to_string(stop) + ":30",
                      path + "=slow:" + std::to_string(archive.size() / 4)});
    Launcher launcher;
    auto r = launcher.launch_kvx(repository, "17.1");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const fs::path kvx = launcher.artefact(ArtefactKind::kvx, "17.1");
    EXPECT_TRUE(complete(kvx));
    EXPECT_EQ(test::read_file(kvx / "lib/blob"), blob);
    EXPECT_EQ(repository.answers(path), (std::vector<int>{200, 206}));
    EXPECT_EQ(repository.ranges(path), (std::vector<std::string>{"", "bytes=" + std::to_string(stop) + "-"}));

    const std::string size = std::to_string(archive.size());
    EXPECT_EQ(count_of(r.out, "WARN"), 1u) << r.out;
    EXPECT_NE(r.out.find("download interrupted, resuming"), std::string::npos) << r.out;
    EXPECT_NE(test::plain(r.out).find("received=" + std::to_string(stop) + " total=" + size),
              std::string::npos)
        << r.out;
    // One started and one finished line; the progress counts on across the
    // resumption, past the point where the first answer stopped.
    EXPECT_EQ(count_of(r.out, "\"download_started\""), 1u) << r.out;
    EXPECT_EQ(
        count_of(r.out, "{\"type\": \"download_started\", \"artifact\": \"kvx\", \"size\": " + size + "}\n"),
        1u);
    EXPECT_EQ(count_of(r.out, "{\"type\": \"download_finished\", \"artifact\": \"kvx\"}\n"), 1u);
    std::vector<std::uint64_t> downloaded;
    const std::string prefix = "{\"type\": \"download_progress\", \"artifact\": \"kvx\", \"downloaded\": ";
    for (const auto& line : lines_of(r.out))
        if (line.rfind(prefix, 0) == 0) downloaded.push_back(std::stoull(line.substr(prefix.size())));
    ASSERT_FALSE(downloaded.empty()) << r.out;
    EXPECT_TRUE(std::is_sorted(downloaded.begin(), downloaded.end())) << r.out;
    EXPECT_LT(downloaded.front(), stop) << r.out;
    EXPECT_GT(downloaded.back(), stop) << r.out;
    EXPECT_LE(downloaded.back(), archive.size());
}

TEST(ArtefactFetch, MaliciousArchivesWriteNothingOutside) {
    struct Case {
        const char* name;
        std::vector<test::ArchiveEntry> entries;
        bool succeeds;
    };
    const Case cases[] = {
        {"parent components",
         {test::file_entry("../../../escaped", "x"), test::file_entry("bin/../../escaped", "x")},
         true},
        {"absolute path", {test::file_entry("ABSOLUTE/escaped", "x")}, true},
        {"file through a link leading out",
         {test::symlink_entry("bin", "../../../.."), test::file_entry("bin/escaped", "x")},
         false},
        {"file through an absolute link",
         {test::symlink_entry("bin", "ABSOLUTE"), test::file_entry("bin/escaped", "x")},
         false},
        {"hard link to a file outside", {test::hardlink_entry("escaped", "../../../../victim")}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Launcher launcher;
        ArtefactRepository repository;
        std::vector<test::ArchiveEntry> entries = c.entries;
        // The java the launch runs, first in the archive.
        entries.insert(entries.begin(), test::file_entry(java_entry(), java_that_exits(), 0755));
        for (auto& e : entries) {
            if (e.path.rfind("ABSOLUTE", 0) == 0) e.path.replace(0, 8, launcher.dir().path().string());
            if (e.link == "ABSOLUTE") e.link = launcher.dir().path().string();
        }
        if (!c.succeeds) entries.erase(entries.begin());  // a link "bin" must come first
        repository.publish(ArtefactKind::kvx, "17.1", test::make_tar_zst(entries));
        repository.start();
        auto r = launcher.launch_kvx(repository, "17.1");
        if (c.succeeds) {
            EXPECT_EQ(r.exit_code, 0) << r.out;
        } else if (test::can_make_symlinks(launcher.dir().path())) {
            EXPECT_EQ(r.exit_code, 1) << r.out;
            EXPECT_NE(r.out.find("Error while unpacking kvx"), std::string::npos) << r.out;
        }
        // Nothing named "escaped" anywhere but inside the artefact (where no
        // link can be made, "bin" is a plain directory of the artefact).
        const fs::path kvx = launcher.artefact(ArtefactKind::kvx, "17.1");
        for (auto it = fs::recursive_directory_iterator(launcher.dir().path());
             it != fs::recursive_directory_iterator(); ++it) {
            if (it->path().filename() != "escaped") continue;
            auto inside = it->path().lexically_relative(kvx);
            EXPECT_FALSE(inside.empty() || *inside.begin() == "..") << it->path();
        }
    }
}

TEST(ArtefactFetch, ReadOnlyContentDoesNotBlockTheNextDownload) {
    ArtefactRepository repository;
    repository.publish(
        ArtefactKind::kvx, "17.1",
        test::make_tar_zst({test::file_entry(java_entry(), java_that_exits(), 0555),
                            test::file_entry("conf/locked", "x", 0444), test::directory_entry("conf/", 0555),
                            test::directory_entry("bin/", 0555)}));
    repository.start();
    Launcher launcher;
    const fs::path kvx = launcher.artefact(ArtefactKind::kvx, "17.1");
    ASSERT_EQ(launcher.launch_kvx(repository, "17.1").exit_code, 0);
    test::write_file(kvx / "unpack.lock", "");
    auto again = launcher.launch_kvx(repository, "17.1");
    EXPECT_EQ(again.exit_code, 0) << again.out;
    EXPECT_TRUE(complete(kvx));
    EXPECT_EQ(repository.requests(ArtefactKind::kvx, "17.1"), 2u);
    fs::permissions(kvx / "conf", fs::perms::owner_all,
                    fs::perm_options::add);  // so the temporary folder can go
    fs::permissions(kvx / "bin", fs::perms::owner_all, fs::perm_options::add);
}

TEST(ArtefactFetch, VersionTextsCannotReachOutsideTheCache) {
    ArtefactRepository repository;
    repository.start();
    Launcher launcher;
    const fs::path victim = launcher.dir() / "victim/kvx";
    fs::create_directories(victim);
    test::write_file(victim / "keep", "keep");
    for (const std::string& version : std::vector<std::string>{
             "../../victim", (launcher.dir() / "victim").string(), "", "17.1\nx", "17\t1",
             // a version nested in another, URL breakers, the folder itself, a
             // device name, a C1 control (CSI)
             "1.0.5/workspace", "17 1", "17.1?x", "17.1#x", ".", "CON", "aux.1",
             "17.1\xc2\x9b"
             "2J"}) {
        auto r = launcher.launch_kvx(repository, version);
        EXPECT_EQ(r.exit_code, 1) << version;
        EXPECT_NE(r.out.find("Invalid version"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos) << r.out;
    }
    EXPECT_EQ(test::read_file(victim / "keep"), "keep");
    EXPECT_FALSE(fs::exists(launcher.cache() / "artifacts"));  // refused before anything was created
    EXPECT_EQ(repository.answers(ArtefactRepository::path_of(ArtefactKind::kvx, "../../victim")).size(), 0u);
}

#ifndef _WIN32  // the path length limit of a POSIX host (4095 bytes)
// A marker that cannot be created fails the fetch with the system's reason.
// Here its path is just too long, while the artefact directory and its lock
// file beside it are not.
TEST(ArtefactFetch, MarkerThatCannotBeCreatedNamesTheSystemsReason) {
    ArtefactRepository repository;
    repository.publish(ArtefactKind::kvx, "17.1", kvx_archive());
    repository.start();
    test::TempDir root;
    constexpr std::size_t artifacts_length = 4079;  // ".../17.1/kvx" then has 4088 bytes
    fs::path artifacts = root.path();
    for (std::size_t rest; (rest = artifacts_length - artifacts.string().size()) > 1;)
        artifacts /= std::string(rest <= 256 ? rest - 1 : 200, 'd');
    ASSERT_EQ(artifacts.string().size(), artifacts_length);

    Fetched fetched = fetch(repository, artifacts, "17.1");
    ASSERT_FALSE(fetched.result.ok());
    const fs::path marker = artifacts / "17.1/kvx/unpack.lock";
    EXPECT_EQ(fetched.result.error().full_chain(),
              "Unable to create directory " + marker.string() + ": " + errno_error(ENAMETOOLONG).message());
    EXPECT_EQ(repository.requests(ArtefactKind::kvx, "17.1"), 0u);
}
#endif

TEST(ArtefactFetch, TwoLaunchersFetchingTogetherBothEndComplete) {
    ArtefactRepository repository;
    const std::string archive = test::make_tar_zst({test::file_entry(java_entry(), java_that_exits(), 0755),
                                                    test::file_entry("lib/a", std::string(2 << 20, 'a'))});
    repository.publish(ArtefactKind::kvx, "17.1", archive);
    // Slow enough that the two runs overlap for about two seconds.
    repository.start({ArtefactRepository::path_of(ArtefactKind::kvx, "17.1") +
                      "=slow:" + std::to_string(archive.size() / 2)});
    Launcher launcher;
    test::RunResult results[2];
    std::thread other([&] { results[1] = launcher.launch_kvx(repository, "17.1"); });
    results[0] = launcher.launch_kvx(repository, "17.1");
    other.join();
    for (const auto& r : results) EXPECT_EQ(r.exit_code, 0) << r.out;
    const fs::path kvx = launcher.artefact(ArtefactKind::kvx, "17.1");
    EXPECT_TRUE(complete(kvx));
    EXPECT_EQ(fs::file_size(kvx / "lib/a"), 2u << 20);
    // The second waited for the first and reused its copy.
    EXPECT_EQ(repository.requests(ArtefactKind::kvx, "17.1"), 1u);
}

}  // namespace
}  // namespace tovik::e2e
