// `launch workspace` with artefacts fetched: the real launcher against the
// release service and artefact repository stand-ins, whose kvx archive
// holds the workspace server stand-in as "bin/java".
#include <gtest/gtest.h>

#include "dock_fixture.h"
#include "platform/host.h"
#include "platform/path.h"
#include "support/archive.h"

namespace tovik::test {
namespace {

using namespace dockfix;

// A repository offering the three artefacts of one workspace version, and a
// release service naming 1.0.0 as the latest release.
struct Services {
    // Must stay the first member: the paths below are built from box.root, and members are
    // initialised in declaration order. It is also destroyed last, after both background
    // processes.
    Sandbox box;
    fs::path repo = box.root / "repo";
    fs::path repo_log = box.root / "repo.log";
    fs::path release_log = box.root / "release.log";
    // Optional so that the constructor body can publish the archives first and start the processes
    // afterwards.
    std::optional<BackgroundProcess> repository, release;
    int repo_port = 0, release_port = 0;

    Services() {
        // 1.0.0 is what resolving yields; 2.5 can reach the launcher only by being asked for, so
        // the two cases can't be confused.
        for (const std::string version : {"1.0.0", "2.5"}) {
            // The argument file says "true" on purpose: the tests look for "false" afterwards,
            // which shows that the launcher rewrote it.
            publish("tovik-workspace-server", version,
                    {file_entry("argfile.txt", "-Dtovik.backend.useEmbedded=true\n"),
                     file_entry("lib/a.jar", "jar")});
            publish("fsdaemon", version, {file_entry("fsdaemon-" + version, "daemon", 0755)});
        }
        // The runtime has a version of its own, so one archive serves both workspace versions.
        publish("kvx17", "653.14",
                {file_entry("bin/" + std::string(platform::java_executable_name()),
                            read_file(standin("workspace_server")), 0755)});
        repository.emplace(
            standin("artefact_repository"),
            std::vector<std::string>{"serve", "--root", repo.string(), "--ready-file",
                                     (box.root / "repo.port").string(), "--log", repo_log.string()});
        release.emplace(standin("release_service"),
                        std::vector<std::string>{"--port-file", (box.root / "release.port").string(),
                                                 "--requests-file", release_log.string()});
        // Both ports have to be known before options() is called, since it writes them into the
        // service URLs.
        repo_port = std::stoi(wait_for(box.root / "repo.port"));
        release_port = std::stoi(wait_for(box.root / "release.port"));
    }

    // Gives "0" for a file that stays empty, because std::stoi throws on an empty string. The test
    // then fails at its launch with port 0 and not inside the constructor.
    static std::string wait_for(const fs::path& file) {
        std::string text = test::wait_for_content(file);
        return text.empty() ? "0" : text;
    }

    // Version 2.5 of fsdaemon becomes tovik-parts/fsdaemon/<os>_<arch>/fsdaemon-2.5.tar.zst below
    // the repository root. Tests may also call this on a running Services, as the umask and link
    // tests do to add versions with unusual entries.
    void publish(const std::string& segment, const std::string& version,
                 const std::vector<ArchiveEntry>& entries) {
        const std::string os_arch =
            std::string(platform::os_name()) + "_" + std::string(platform::arch_name());
        write_file(repo / "tovik-parts" / segment / os_arch / (segment + "-" + version + ".tar.zst"),
                   make_tar_zst(entries));
    }

    RunOptions options() const {
        RunOptions o = box.options();
        o.env["TOVIK_RELEASE_SERVICE_URL"] = "http://127.0.0.1:" + std::to_string(release_port);
        // The path ends in the same tovik-parts directory that publish() writes to; change both
        // together.
        o.env["TOVIK_ARTEFACT_REPOSITORY_URL"] =
            "http://127.0.0.1:" + std::to_string(repo_port) + "/tovik-parts";
        return o;
    }

    // Counts newlines, one for each logged request. A log that doesn't exist counts as 0, which is
    // what the test with a given version expects.
    std::size_t release_requests() const {
        std::error_code ec;
        if (!fs::exists(release_log, ec)) return 0;
        const std::string log = read_file(release_log);
        return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
    }
    // The repository's log as plain text, or an empty string if there is no log, so a test can
    // compare with "" to show that nothing was fetched.
    std::string downloads() const {
        std::error_code ec;
        return fs::exists(repo_log, ec) ? read_file(repo_log) : std::string();
    }
};

TEST(WorkspaceDownload, ResolvesTheVersionFirstThenFetchesAndStartsTheServer) {
    // No version is given here, so the launcher has to ask the release service, and exactly once.
    Services s;
    auto r = run(
        tovik_exe,
        {"launch", "-c", s.box.cache.string(), "--machine-readable-progress", "workspace", "--", "-Xdebug"},
        s.options());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(s.release_requests(), 1u);
    // The notice comes before any progress line.
    const auto notice =
        r.out.find("Workspace version automatically resolved to latest released version '1.0.0'");
    ASSERT_NE(notice, std::string::npos) << r.out;
    EXPECT_LT(notice, r.out.find('{'));

    const fs::path artifacts = s.box.cache / "artifacts" / "1.0.0";
    const auto record = s.box.recorded();
    ASSERT_FALSE(record.is_null());
    // The order matters: the launcher's own properties, then the argument file, then the words
    // after "--". "@argfile.txt" is relative, so it is found only because the server runs in the
    // workspace directory, checked next.
    EXPECT_EQ(record["args"],
              nlohmann::json(
                  {"-Dtovik.version=1.0.0",
                   "-Dtovik.fsdaemon=" + fs::canonical(artifacts / "fsdaemon" / "fsdaemon-1.0.0").string(),
                   "@argfile.txt", "-Xdebug"}));
    EXPECT_EQ(record["cwd"], fs::canonical(artifacts / "workspace").string());
    EXPECT_EQ(read_file(artifacts / "workspace" / "argfile.txt"), "-Dtovik.backend.useEmbedded=false\n");
}

TEST(WorkspaceDownload, AGivenVersionIsNotResolved) {
    Services s;
    auto r =
        run(tovik_exe, {"launch", "-c", s.box.cache.string(), "workspace", "--version", "2.5"}, s.options());
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(s.release_requests(), 0u);
    // The property comes first in the arguments, and 2.5 differs from the release service's
    // answer, so it must stem from the command line.
    EXPECT_EQ(s.box.recorded()["args"][0], "-Dtovik.version=2.5");
    EXPECT_NE(s.downloads().find("fsdaemon-2.5.tar.zst"), std::string::npos);
}

TEST(WorkspaceDownload, WithAllPathsGivenTheReleaseServiceIsStillAsked) {
    Services s;
    // Paths for the artefacts but no --version: nothing needs fetching, yet the server is still
    // told a version, and that one has to be resolved.
    std::vector<std::string> words = {"launch", "-c", s.box.cache.string(), "workspace"};
    for (const auto& w : s.box.artefact_options()) words.push_back(w);
    auto r = run(tovik_exe, words, s.options());
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(s.release_requests(), 1u);
    EXPECT_EQ(s.downloads(), "");
    EXPECT_EQ(s.box.recorded()["args"][0], "-Dtovik.version=1.0.0");
}

// `base` with directory names appended until the whole path text is exactly
// `length` characters long.
fs::path padded_path(const fs::path& base, std::size_t length) {
    fs::path path = base;
    // Each level is filled with the next letter. With a base of 30 and a length of 240, left is
    // 209, 158, 107 and then 56: three names of 50 and a last one of 56 make 30 + 3 * 51 + 57 =
    // 240.
    for (char fill = 'a';; ++fill) {
        // The 1 is for the separator. The subtraction is unsigned, so base must be shorter than
        // length or left wraps round to a huge number.
        const std::size_t left = length - platform::path_display(path).size() - 1;
        if (left <= 60) return path / std::string(left, fill);
        // Here left is at least 61, so the name gets 50 characters and at least 10 remain for the
        // last one, which is therefore never empty.
        path /= std::string(std::min<std::size_t>(50, left - 11), fill);
    }
}

// Deep user profiles and long names: a cache path of 240 characters puts
// the unpacked entries beyond 260, and so does a workspace directory of 272.
TEST(WorkspaceDownload, PathsBeyond260Characters) {
    Services s;
    // Leaves padded_path enough room to reach both lengths, wherever the sandbox was created.
    ASSERT_LT(platform::path_display(s.box.root.path()).size(), 150u);
    // From 240 characters, "/artifacts/2.5/workspace/argfile.txt" adds 36 and reaches 276.
    const fs::path cache = padded_path(s.box.root.path() / "c", 240);
    const fs::path workspace = padded_path(s.box.root.path() / "w", 272);
    ASSERT_EQ(platform::path_display(cache).size(), 240u);
    ASSERT_EQ(platform::path_display(workspace).size(), 272u);
    fs::create_directories(cache);
    // A workspace directory given by path has its argument file rewritten too, so it starts as
    // "true" like the published one.
    write_file(workspace / "argfile.txt", "-Dtovik.backend.useEmbedded=true\n");

    struct Case {
        std::string name;
        std::vector<std::string> words;
        // Where the server is expected to run and where the rewritten argument file is looked for.
        fs::path workspace;
    };
    const Case cases[] = {
        {"cache path of 240",
         {"launch", "-c", cache.string(), "workspace", "--version", "2.5"},
         cache / "artifacts" / "2.5" / "workspace"},
        {"workspace directory of 272",
         {"launch", "-c", s.box.cache.string(), "workspace", "--version", "2.5", "--workspace-path",
          workspace.string(), "--kvx-path", s.box.kvx.string(), "--fsd-path", s.box.fsd.string()},
         workspace},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases share one sandbox; without this, a record left by the first could pass for
        // the second's.
        fs::remove(s.box.record);
        auto r = run(tovik_exe, c.words, s.options());
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        const auto record = s.box.recorded();
        ASSERT_FALSE(record.is_null());
        EXPECT_EQ(record["args"][0], "-Dtovik.version=2.5");
        EXPECT_EQ(read_file(c.workspace / "argfile.txt"), "-Dtovik.backend.useEmbedded=false\n");
        const std::string cwd = record["cwd"];
        // Compares the last directory name only, as the front of a long path may be reported in
        // another form.
        EXPECT_TRUE(cwd.ends_with(c.workspace.filename().string())) << cwd;
#ifdef _WIN32
        // Too long for the plain form: the final path keeps its prefix.
        if (c.workspace != workspace) {
            // Only in the cache case does the fsdaemon lie below the long path; the other case
            // passes the sandbox's own.
            EXPECT_TRUE(record["args"][1].get<std::string>().starts_with("-Dtovik.fsdaemon=\\\\?\\"))
                << record["args"][1];
        }
#endif
    }
}

#ifndef _WIN32
// Under a umask of 0 the cache stays its owner's: no directory (made by the
// launcher or implied by an entry), unpacked entry (the runtime included)
// or rewritten argument file is writable by group or others, whatever the
// archive's modes. The server itself gets the caller's umask back.
TEST(WorkspaceDownload, NothingInTheCacheIsWritableByOthersUnderAnOpenUmask) {
    Services s;
    // The modes ask for write access for everybody. "open/" is a directory entry of its own, while
    // lib/deep/nested is only implied by the file in it, so both ways of creating directories are
    // covered.
    s.publish("tovik-workspace-server", "3.0",
              {file_entry("argfile.txt", "-Dtovik.backend.useEmbedded=true\n", 0666),
               file_entry("lib/deep/nested/a.jar", "jar", 0666), directory_entry("open/", 0777),
               file_entry("open/run", "x", 0777)});
    s.publish("fsdaemon", "3.0", {file_entry("fsdaemon-3.0", "daemon", 0777)});
    s.publish("kvx17", "17.9",
              {file_entry("bin/" + std::string(platform::java_executable_name()),
                          read_file(standin("workspace_server")), 0777)});
    // After the script, sh takes the next word as $0 and the rest as "$@". The exec replaces the
    // shell, so the exit code is the launcher's own.
    std::vector<std::string> words = {"-c",
                                      "umask 000 && exec \"$0\" \"$@\"",
                                      tovik_exe.string(),
                                      "launch",
                                      "-c",
                                      s.box.cache.string(),
                                      "workspace",
                                      "--version",
                                      "3.0",
                                      "--kvx-version",
                                      "17.9"};
    auto r = run("/bin/sh", words, s.options());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_FALSE(s.box.recorded().is_null());
    EXPECT_EQ(read_file(s.box.cache / "artifacts/3.0/workspace/argfile.txt"),
              "-Dtovik.backend.useEmbedded=false\n");

    const auto others_write = fs::perms::group_write | fs::perms::others_write;
    std::size_t checked = 0;
    for (const auto& entry : fs::recursive_directory_iterator(s.box.cache)) {
        // Looks at the entry itself and doesn't follow links; a link's own mode bits say nothing
        // about who may write to its target.
        const auto status = entry.symlink_status();
        if (fs::is_symlink(status)) continue;
        ++checked;
        // 0755 passes, as it shares no bit with 0022; 0775 would leave 0020 and fail.
        EXPECT_EQ(status.permissions() & others_write, fs::perms::none)
            << entry.path() << " " << std::oct << static_cast<int>(status.permissions());
    }
    // Keeps the loop from passing merely because it found little or nothing to check.
    EXPECT_GT(checked, 10u);
    // So the launcher's check of what it reuses passes its own cache.
    auto again = run("/bin/sh", words, s.options());
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    // Written by the server (with the stand-in's default modes) outside the cache.
    EXPECT_EQ(fs::status(s.box.record).permissions() & others_write, others_write);
}

// In the cache, an argument file that links out of its artefact directory
// is never written (also not as root, who would take over its owner).
TEST(WorkspaceDownload, AnArgumentFileLinkingOutOfTheCacheIsRefused) {
    Services s;
    const fs::path victim = s.box.root / "victim.txt";
    // Holds the very line the launcher rewrites, so a write through the link would show as
    // "false".
    write_file(victim, "-Dtovik.backend.useEmbedded=true\n");
    s.publish("tovik-workspace-server", "3.1", {symlink_entry("argfile.txt", victim.string())});
    // With the daemon available as well, the link is the only thing left to stop the launch.
    s.publish("fsdaemon", "3.1", {file_entry("fsdaemon-3.1", "daemon", 0755)});
    auto r =
        run(tovik_exe, {"launch", "-c", s.box.cache.string(), "workspace", "--version", "3.1"}, s.options());
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("outside the artefact directory"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(victim), "-Dtovik.backend.useEmbedded=true\n");
    EXPECT_TRUE(s.box.recorded().is_null());  // no server started
    // Searches the sandbox root, where the victim lies, for a temporary file left behind;
    // directories below it are not entered.
    for (const auto& entry : fs::directory_iterator(s.box.root.path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}
#endif

}  // namespace
}  // namespace tovik::test
