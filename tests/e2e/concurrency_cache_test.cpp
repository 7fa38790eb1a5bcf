// Eight launchers started at once on one empty cache, as when a session
// restores several windows: all succeed, and the repository serves each
// artefact once.
#include <thread>

#include "artefact_repository_fixture.h"

namespace tovik::e2e {
namespace {

TEST(ConcurrencyCache, EightLaunchersShareOneEmptyCache) {
    ArtefactRepository repository;
    // Large enough, and served slowly enough, that the downloads overlap.
    std::string blob(512 * 1024, '\0');
    // Varied bytes, since zeros would compress to almost nothing and the slowed download would end
    // too soon to overlap. Index 1 gives 2654435761 >> 13 = 324027, whose low byte is 0xBB.
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 2654435761u) >> 13);
    repository.publish(ArtefactKind::workspace, "2.0",
                       test::make_tar_zst({test::file_entry("argfile.txt", "-Xmx512m\n"),
                                           test::file_entry("lib/server.jar", blob)}));
    repository.publish(ArtefactKind::kvx, "17.4", kvx_archive());
    repository.publish(ArtefactKind::fsdaemon, "2.0", fsdaemon_archive());
    repository.start({ArtefactRepository::path_of(ArtefactKind::workspace, "2.0") + "=slow:1048576"});
    Launcher launcher;

    constexpr int launchers = 8;
    // Sized before the threads start: each one writes only its own element, so the vector never
    // reallocates and needs no lock.
    std::vector<test::RunResult> results(launchers);
    std::vector<std::thread> threads;
    for (int i = 0; i < launchers; ++i)
        threads.emplace_back([&, i] {
            results[i] = launcher.launch(repository, {"--version", "2.0", "--kvx-version", "17.4"});
        });
    // Joined before the checks, since the threads write into results and use launcher and
    // repository by reference.
    for (auto& t : threads) t.join();

    for (int i = 0; i < launchers; ++i)
        EXPECT_EQ(results[i].exit_code, 0) << "launcher " << i << "\n" << results[i].out;
    // An exact count: a second request would mean that a launcher fetched an artefact another was
    // already fetching or had unpacked.
    EXPECT_EQ(repository.requests(ArtefactKind::workspace, "2.0"), 1u);
    EXPECT_EQ(repository.requests(ArtefactKind::kvx, "17.4"), 1u);
    EXPECT_EQ(repository.requests(ArtefactKind::fsdaemon, "2.0"), 1u);

    const fs::path workspace = launcher.artefact(ArtefactKind::workspace, "2.0");
    // Byte equality shows that the one shared tree was unpacked whole, not merely created.
    EXPECT_EQ(test::read_file(workspace / "lib/server.jar"), blob);
    EXPECT_FALSE(fs::exists(workspace / "unpack.lock"));
    EXPECT_FALSE(fs::exists(launcher.artefact(ArtefactKind::kvx, "17.4") / "unpack.lock"));
    EXPECT_FALSE(fs::exists(launcher.artefact(ArtefactKind::fsdaemon, "2.0") / "unpack.lock"));
}

}  // namespace
}  // namespace tovik::e2e
