// Old versions pruned from the cache after a successful launch. Versions are
// aged by setting the times of their use records back, not by waiting.
#include "artefact_repository_fixture.h"
#include "support/files.h"

namespace tovik::e2e {
namespace {

void age(const fs::path& version_dir, int days) {
    fs::last_write_time(version_dir / "last-used",
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
}

TEST(ArtefactPrune, LaunchRemovesLongUnusedVersionsUnlessTurnedOff) {
    ArtefactRepository repository;
    const std::vector<std::string> versions = {"17.1", "17.2", "17.3", "17.4", "17.5"};
    for (const auto& v : versions) repository.publish(ArtefactKind::kvx, v, kvx_archive());
    repository.start();
    Launcher launcher;
    for (std::size_t i = 0; i + 1 < versions.size(); ++i) {
        auto r = launcher.launch_kvx(repository, versions[i]);
        ASSERT_EQ(r.exit_code, 0) << r.out;
    }
    const fs::path artifacts = launcher.cache() / "artifacts";
    for (const auto& v : {"17.1", "17.2", "17.3", "17.4"})
        ASSERT_TRUE(fs::exists(artifacts / v / "last-used")) << v;
    age(artifacts / "17.1", 60);
    age(artifacts / "17.2", 50);
    age(artifacts / "17.3", 40);

    auto launch_17_5 = [&](std::optional<std::string> prune_setting) {
        test::RunOptions options;
        options.env = launcher.env(repository, "info");
        options.env["TOVIK_PRUNE_ARTEFACTS"] = prune_setting;
        return test::run(TOVIK_EXE, launcher.launch_words(launcher.kvx_only("17.5")), options);
    };

    auto kept = launch_17_5("off");
    ASSERT_EQ(kept.exit_code, 0) << kept.out;
    for (const auto& v : versions) EXPECT_TRUE(fs::exists(artifacts / v)) << v;
    EXPECT_EQ(kept.out.find("Removed unused artefact version"), std::string::npos) << kept.out;

    // The three most recently used stay (17.5 and 17.4 just now, 17.3 unused
    // for 40 days); the older two go, each with one line and its size.
    auto pruned = launch_17_5(std::nullopt);
    ASSERT_EQ(pruned.exit_code, 0) << pruned.out;
    const std::string out = test::plain(pruned.out);
    for (const auto& v : {"17.3", "17.4", "17.5"}) EXPECT_TRUE(fs::exists(artifacts / v / "kvx")) << v;
    for (const auto& v : {"17.1", "17.2"}) {
        EXPECT_FALSE(fs::exists(artifacts / v)) << v;
        EXPECT_EQ(count_of(out, "Removed unused artefact version \"" + std::string(v) + "\""), 1u) << out;
    }
    EXPECT_EQ(count_of(out, "Removed unused artefact version"), 2u) << out;
    EXPECT_NE(out.find(" size="), std::string::npos) << out;
    EXPECT_EQ(repository.requests(ArtefactKind::kvx, "17.5"), 1u);
}

}  // namespace
}  // namespace tovik::e2e
