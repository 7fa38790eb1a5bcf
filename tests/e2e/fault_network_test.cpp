// Peers that misbehave at the network level, met by the real launcher: a
// release service that resets, stalls or never ends its answer, a
// repository that drops the connection part-way through an archive, and a
// dock that resets and stalls. Each ends with an error (or a successful
// retry), never a crash or a hang, and the next run against a sound peer
// succeeds with complete files.
#ifndef _WIN32  // the misbehaving peer is a POSIX socket server
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "artefact_repository_fixture.h"
#include "dock_fixture.h"
#include "support/fault_server.h"

namespace tovik::e2e {
namespace {

using test::FaultAnswer;
using test::FaultServer;
using Kind = FaultAnswer::Kind;

// Bounds each run well above the launcher's own time limits, so a hang is
// reported as such instead of stalling the suite.
constexpr std::chrono::seconds run_limit{60};

test::RunResult launch_resolving_version(const Launcher& launcher, const ArtefactRepository& repository,
                                         const std::string& release_service) {
    test::RunOptions options;
    options.env = launcher.env(repository, "warn");
    options.env["TOVIK_RELEASE_SERVICE_URL"] = release_service;
    options.timeout = run_limit;
    return test::run(TOVIK_EXE,
                     {"launch", "-c", launcher.cache().string(), "--machine-readable-progress", "workspace",
                      "--workspace-path", launcher.workspace_dir().string(), "--fsd-path",
                      launcher.fsd_dir().string(), "--kvx-path", launcher.kvx_dir().string()},
                     options);
}

TEST(FaultNetwork, ReleaseServiceFaultsEndInTheResolutionError) {
    ArtefactRepository repository;  // not asked: every artefact is local
    Launcher launcher;
    const std::pair<const char*, FaultAnswer> faults[] = {
        {"reset", {Kind::reset}},
        // A service that never begins its answer is waited for 60 s (a
        // scanning proxy may hold it); one that falls silent once it began
        // fails after 5.
        {"silent after the status line", {Kind::raw_then_silent, 0, "HTTP/1.1 200 OK\r\n"}},
        {"endless body", {Kind::endless_body, 200, "[[[[ "}},
        {"endless header line", {Kind::endless_header}},
        {"truncated answer", {Kind::answer, 200, R"({"QRW":[{"date":"2026-01-01","type":"release")"}},
        {"unavailable", {Kind::answer, 503, "busy"}},
    };
    for (const auto& [name, fault] : faults) {
        FaultServer service([&fault](const std::string&, int) { return fault; });
        auto r = launch_resolving_version(launcher, repository, "http://" + service.address());
        EXPECT_FALSE(r.timed_out) << name;
        EXPECT_EQ(r.exit_code, 1) << name << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("failed to resolve latest release version"), std::string::npos) << name << "\n"
                                                                                             << r.out;
        EXPECT_EQ(service.requests().size(), 1u) << name;
    }

    FaultServer sound([](const std::string&, int) {
        return FaultAnswer{Kind::answer, 200,
                           R"({"QRW":[{"date":"2026-01-01","type":"release","version":"2026.1"}]})"};
    });
    auto r = launch_resolving_version(launcher, repository, "http://" + sound.address());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("resolved to latest released version '2026.1'"), std::string::npos) << r.out;
}

// Incompressible content, so that every cut point lands inside the data.
std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(generator());
    return bytes;
}

TEST(FaultNetwork, RepositoryDroppingTheConnectionLeavesNothingThatIsReused) {
    const std::string blob = noise(256 * 1024, 7);
    const std::string archive =
        test::make_tar_zst({test::file_entry(java_entry(), java_that_exits(), 0755),
                            test::file_entry("lib/blob", blob), test::directory_entry("bin/")});
    // Cut points from the very start to the last byte, and a random one
    // (printed, so that a failure can be replayed).
    std::vector<std::size_t> cuts = {0, 1, 13, 512, 4096, archive.size() / 2, archive.size() - 1};
    const unsigned seed = std::random_device{}();
    std::mt19937 pick(seed);
    cuts.push_back(std::uniform_int_distribution<std::size_t>(0, archive.size() - 1)(pick));

    ArtefactRepository repository;
    std::vector<std::string> faults;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        const std::string version = "9." + std::to_string(i);
        repository.publish(ArtefactKind::kvx, version, archive);
        faults.push_back(ArtefactRepository::path_of(ArtefactKind::kvx, version) +
                         "=cut:" + std::to_string(cuts[i]));
        // Without a validator a cut is the end of this run's download.
        faults.push_back(ArtefactRepository::path_of(ArtefactKind::kvx, version) + "=no-validator");
    }
    repository.start(faults);
    Launcher launcher;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        const std::string version = "9." + std::to_string(i);
        auto r = launcher.launch_kvx(repository, version);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1) << "cut at " << cuts[i] << " (seed " << seed << ")\n" << r.out;
        std::error_code ignored;
        const fs::path dir = launcher.artefact(ArtefactKind::kvx, version);
        // Whatever is left carries the marker of an unfinished unpacking.
        if (fs::exists(dir, ignored) && !fs::is_empty(dir, ignored)) {
            EXPECT_TRUE(fs::exists(dir / "unpack.lock")) << "cut at " << cuts[i];
        }
    }

    repository.start();
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        const std::string version = "9." + std::to_string(i);
        auto r = launcher.launch_kvx(repository, version);
        ASSERT_EQ(r.exit_code, 0) << "after cut at " << cuts[i] << "\n" << r.out;
        const fs::path dir = launcher.artefact(ArtefactKind::kvx, version);
        EXPECT_FALSE(fs::exists(dir / "unpack.lock"));
        EXPECT_EQ(test::read_file(dir / "lib/blob"), blob) << "after cut at " << cuts[i];
        EXPECT_EQ(repository.requests(ArtefactKind::kvx, version), 2u);
    }
}

// A body without a length ends where the connection closes (or where a
// chunked body says so): a multi-frame archive that ends between two
// frames has a whole zstd stream, but entries or the tar end marker are
// missing. Nothing of it counts as complete.
TEST(FaultNetwork, AnArchiveEndingBetweenFramesIsNoSuccess) {
    const std::vector<std::string> frames = test::make_tar_zst_frames(
        {test::file_entry(java_entry(), java_that_exits(), 0755),
         test::file_entry("lib/blob", noise(64 * 1024, 3)), test::file_entry("release", "runtime")});
    const auto first = [&](std::size_t count) {
        std::string bytes;
        for (std::size_t i = 0; i < count; ++i) bytes += frames[i];
        return bytes;
    };
    Launcher launcher;
    ArtefactRepository chunked;
    std::vector<std::string> no_length;
    for (std::size_t count = 1; count <= frames.size(); ++count) {
        const std::string version = "8." + std::to_string(count);
        chunked.publish(ArtefactKind::kvx, version, first(count));
        no_length.push_back(ArtefactRepository::path_of(ArtefactKind::kvx, version) + "=no-length");
    }
    chunked.start(no_length);

    for (std::size_t count = 1; count <= frames.size(); ++count) {
        const bool whole = count == frames.size();
        const std::string body = first(count);
        FaultServer closing([&body](const std::string&, int) {
            return FaultAnswer{Kind::raw, 200, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body};
        });
        struct Way {
            const char* name;
            std::string base_url;
            std::string version;
        };
        const Way ways[] = {
            {"close-delimited", "http://" + closing.address() + "/tovik-parts", "7." + std::to_string(count)},
            {"chunked", chunked.base_url(), "8." + std::to_string(count)},
        };
        for (const auto& way : ways) {
            SCOPED_TRACE(std::string(way.name) + ", " + std::to_string(count) + " of " +
                         std::to_string(frames.size()) + " frames");
            test::RunOptions options;
            options.env = launcher.env(chunked, "warn");
            options.env["TOVIK_ARTEFACT_REPOSITORY_URL"] = way.base_url;
            options.timeout = run_limit;
            auto r = test::run(TOVIK_EXE, launcher.launch_words(launcher.kvx_only(way.version)), options);
            EXPECT_FALSE(r.timed_out);
            const fs::path dir = launcher.artefact(ArtefactKind::kvx, way.version);
            if (whole) {
                EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
                EXPECT_EQ(test::read_file(dir / "release"), "runtime");
                EXPECT_FALSE(fs::exists(dir / "unpack.lock"));
            } else {
                EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
                EXPECT_NE(r.out.find("Error while unpacking kvx"), std::string::npos) << r.out;
                EXPECT_TRUE(fs::exists(dir / "unpack.lock"));
            }
        }
    }
}

TEST(FaultNetwork, RepositoryResettingBeforeAnswering) {
    ArtefactRepository sound;
    sound.publish(ArtefactKind::kvx, "17.2", kvx_archive());
    sound.start();
    Launcher launcher;

    FaultServer resetting([](const std::string&, int) { return FaultAnswer{Kind::reset}; });
    test::RunOptions options;
    options.env = launcher.env(sound, "warn");
    options.env["TOVIK_ARTEFACT_REPOSITORY_URL"] = "http://" + resetting.address() + "/tovik-parts";
    options.timeout = run_limit;
    auto r = test::run(TOVIK_EXE,
                       {"launch", "-c", launcher.cache().string(), "--machine-readable-progress", "workspace",
                        "--version", "1.0", "--kvx-version", "17.2", "--workspace-path",
                        launcher.workspace_dir().string(), "--fsd-path", launcher.fsd_dir().string()},
                       options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("Connection reset by peer"), std::string::npos) << r.out;

    auto again = launcher.launch_kvx(sound, "17.2");
    EXPECT_EQ(again.exit_code, 0) << again.out;
    EXPECT_EQ(test::read_file(launcher.artefact(ArtefactKind::kvx, "17.2") / "release"), "runtime");
}

// A dock that resets the launch twice and lets the first address query
// time out: the retries carry the start through.
TEST(FaultNetwork, DockResettingAndStallingIsRetried) {
    using namespace test::dockfix;
    Sandbox box;
    std::atomic<int> launches{0}, queries{0};
    FaultServer dock([&](const std::string& line, int) {
        if (line.starts_with("GET /ships HTTP")) return FaultAnswer{Kind::answer, 200, "[]"};
        if (line.starts_with("POST /ships/launch ")) {
            if (launches++ < 2) return FaultAnswer{Kind::reset};
            return FaultAnswer{Kind::answer, 200, "{}"};
        }
        if (line.starts_with("GET /ships/s-1 ")) {
            if (queries++ < 1) return FaultAnswer{Kind::silent};
            return FaultAnswer{Kind::answer, 200, R"({"workspaceHost":"127.0.0.1","workspacePort":4711})"};
        }
        return FaultAnswer{Kind::answer, 404, ""};
    });
    test::write_file(box.cache / "dock.address", dock.address());
    test::write_file(box.cache / "dock.csrftoken", "tok");
    test::RunOptions options = box.options();
    options.stdin_data = R"({"shipId":"s-1"})";
    options.timeout = run_limit;
    std::vector<std::string> words = {"dock", "-c", box.cache.string(), "start", "--version", "3.0"};
    for (const auto& w : box.artefact_options()) words.push_back(w);
    auto r = test::run(tovik_exe, words, options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, "Workspace address: 127.0.0.1:4711\n");
    EXPECT_EQ(launches.load(), 3);
    EXPECT_EQ(queries.load(), 2);
    EXPECT_TRUE(box.recorded().is_null());  // the dock was up: no server started
}

TEST(FaultNetwork, DockStopAgainstAResettingOrSilentDockEnds) {
    using namespace test::dockfix;
    for (Kind kind : {Kind::reset, Kind::silent}) {
        Sandbox box;
        FaultServer dock([kind](const std::string&, int) { return FaultAnswer{kind}; });
        test::write_file(box.cache / "dock.address", dock.address());
        test::write_file(box.cache / "dock.csrftoken", "tok");
        test::RunOptions options = box.options();
        options.timeout = run_limit;
        auto r = test::run(tovik_exe, {"dock", "-c", box.cache.string(), "stop", "--ship-id", "s"}, options);
        EXPECT_FALSE(r.timed_out);
        // An unreachable dock has no ship left to stop.
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_GE(dock.requests().size(), 1u);
    }
}

}  // namespace
}  // namespace tovik::e2e
#endif
