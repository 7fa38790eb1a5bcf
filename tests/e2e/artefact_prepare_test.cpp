// Preparing the three artefacts of a workspace start as `launch workspace`
// does, against a real repository on loopback serving real .tar.zst archives.
#include <string>
#include <vector>

#include "artefact_repository_fixture.h"

namespace tovik::e2e {
namespace {

TEST(ArtefactPreparation, AllThreeDownloadedAndHandedOn) {
    ArtefactRepository repository;
    repository.publish(ArtefactKind::workspace, "2.0", workspace_archive());
    repository.publish(ArtefactKind::kvx, "653.14", kvx_archive());
    repository.publish(ArtefactKind::fsdaemon, "2.0", fsdaemon_archive());
    repository.start();
    Launcher launcher;
    auto r = launcher.launch(repository, {"--version", "2.0"}, true, "debug");
    // This has to be fatal: fs::canonical below throws when the artifacts folder does not exist,
    // which would hide the launcher's output.
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // The server's command line names the three artefacts of the cache.
    const fs::path artifacts = fs::canonical(launcher.cache() / "artifacts");
    // As the debug log quotes them (a backslash doubled).
    const auto in_cache = [&](const std::string& path) {
        std::string quoted;
        // On Windows make_preferred turns the slashes into backslashes and each is then doubled,
        // so 2.0/kvx is searched for as 2.0\\kvx. Elsewhere the path comes out unchanged.
        for (char ch : (artifacts / path).make_preferred().string())
            quoted += ch == '\\' ? std::string(2, ch) : std::string(1, ch);
        return quoted;
    };
    EXPECT_NE(r.out.find(in_cache("653.14/kvx/" + java_entry())), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("-Dtovik.fsdaemon=" + in_cache("2.0/fsdaemon/fsdaemon")), std::string::npos);
    // The workspace archive has no entry for lib itself, only lib/server.jar, so the directory
    // exists only if unpacking made the parents of a file.
    EXPECT_TRUE(fs::is_directory(artifacts / "2.0/workspace/lib"));
}

TEST(ArtefactPreparation, FailuresAreReportedInTheOrderWorkspaceKvxFsdaemon) {
    ArtefactRepository repository;
    const std::string kvx_path = ArtefactRepository::path_of(ArtefactKind::kvx, "653.14");
    const std::string workspace_path = ArtefactRepository::path_of(ArtefactKind::workspace, "2.0");
    repository.publish(ArtefactKind::workspace, "2.0", workspace_archive());
    repository.publish(ArtefactKind::kvx, "653.14", kvx_archive());
    repository.publish(ArtefactKind::fsdaemon, "2.0", fsdaemon_archive());
    // Both launches below share this launcher and so its cache. The second one gets past the
    // workspace only because the failed first one left nothing that blocks a new fetch.
    Launcher launcher;

    // Both fail; the workspace's failure is the one reported.
    repository.start(
        {workspace_path + "=cut:20", workspace_path + "=no-validator", kvx_path + "=status:404"});
    auto both = launcher.launch(repository, {"--version", "2.0"});
    EXPECT_EQ(both.exit_code, 1);
    EXPECT_NE(both.out.find("Error while unpacking workspace"), std::string::npos) << both.out;

    // Starting again replaces the server and its faults but keeps the published files. The
    // workspace is now served without a fault, so the kvx failure is the first one left to report.
    repository.start({kvx_path + "=cut:20", kvx_path + "=no-validator"});
    auto kvx_only = launcher.launch(repository, {"--version", "2.0"});
    EXPECT_EQ(kvx_only.exit_code, 1);
    EXPECT_NE(kvx_only.out.find("Error while unpacking kvx"), std::string::npos) << kvx_only.out;
}

TEST(ArtefactPreparation, GivenFsdaemonDirectoryMustHoldAnEntry) {
    ArtefactRepository repository;
    // Nothing is published, since both cases must fail before any download is needed.
    repository.start();
    Launcher launcher;
    const fs::path empty = launcher.dir() / "empty";
    fs::create_directory(empty);
    const fs::path file = launcher.dir() / "plain-file";
    test::write_file(file, "x");
    struct Case {
        fs::path fsd;
        std::string message;
    };
    for (const Case& c : {Case{empty, "directory " + empty.string() + " is empty"},
                          Case{file, file.string() + " must be a directory"}}) {
        // The workspace and kvx paths point at usable local copies, which leaves the fsdaemon path
        // as the only possible cause of the failure.
        auto r = launcher.launch(repository,
                                 {"--version", "2.0", "--workspace-path", launcher.workspace_dir().string(),
                                  "--kvx-path", launcher.kvx_dir().string(), "--fsd-path", c.fsd.string()});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        // Nothing fetched, but the artifacts folder exists.
        EXPECT_TRUE(fs::is_directory(launcher.cache() / "artifacts"));
    }
}

// A version is checked where it enters, but its refusal stops the start only
// where an artefact is fetched in it: a path given in place of every
// artefact of a version leaves its text unchecked, and the server still
// gets the workspace version as given.
TEST(ArtefactPreparation, AVersionTextIsRefusedOnlyWhereAnArtefactIsFetchedInIt) {
    ArtefactRepository repository;
    repository.start();
    struct Case {
        std::vector<std::string> options;  // beside --workspace-path
        bool refused;
    };
    // In the first case both odd versions go unused, as every artefact has a path. In the second
    // the fsdaemon has none and would be fetched in "../x". In the third the kvx runtime has none
    // and would be fetched in "a/b".
    const Case cases[] = {
        {{"--version", "../x", "--kvx-version", "a/b", "--fsd-path", "FSD", "--kvx-path", "KVX"}, false},
        {{"--version", "../x", "--kvx-path", "KVX"}, true},
        {{"--version", "2.0", "--kvx-version", "a/b", "--fsd-path", "FSD"}, true},
    };
    for (const Case& c : cases) {
        // Each case needs a fresh cache, or an artifacts folder made by an earlier case would
        // break the check that a refusal creates nothing.
        Launcher launcher;
        std::vector<std::string> options = {"--workspace-path", launcher.workspace_dir().string()};
        // FSD and KVX are placeholders in the table, replaced here because the real paths exist
        // only once this case's launcher does.
        for (const std::string& option : c.options)
            options.push_back(option == "FSD"   ? launcher.fsd_dir().string()
                              : option == "KVX" ? launcher.kvx_dir().string()
                                                : option);
        SCOPED_TRACE(testing::PrintToString(c.options));
        auto r = launcher.launch(repository, options, true, "debug");
        EXPECT_EQ(r.exit_code, c.refused ? 1 : 0) << r.out;
        // Comparing the two booleans checks both directions: the message must appear on a refusal
        // and must be absent otherwise.
        EXPECT_EQ(r.out.find("Invalid version") != std::string::npos, c.refused) << r.out;
        if (c.refused)
            EXPECT_FALSE(fs::exists(launcher.cache() / "artifacts"));  // nothing created
        else
            EXPECT_NE(r.out.find("-Dtovik.version=../x"), std::string::npos) << r.out;
    }
    // The repository outlives the loop, so its log covers all the cases together.
    EXPECT_TRUE(repository.answers(ArtefactRepository::path_of(ArtefactKind::kvx, "653.14")).empty());
}

TEST(ArtefactPreparation, ArtifactsFolderThatCannotBeCreated) {
    ArtefactRepository repository;
    repository.start();
    Launcher launcher;
    // A regular file cannot have children, so creating blocked/artifacts fails on every platform
    // without touching permissions.
    test::write_file(launcher.dir() / "blocked", "a file where the cache should be");
    auto r = test::run(
        TOVIK_EXE, {"launch", "-c", (launcher.dir() / "blocked").string(), "workspace", "--version", "2.0"},
        [&] {
            test::RunOptions options;
            options.env = launcher.env(repository, "error");
            return options;
        }());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("Couldn't create artifacts cache directory: " +
                         (launcher.dir() / "blocked/artifacts").make_preferred().string()),
              std::string::npos)
        << r.out;
    // No artefact has a local path here, so an empty answer list shows that the folder is made
    // before the kvx runtime is requested.
    EXPECT_TRUE(repository.answers(ArtefactRepository::path_of(ArtefactKind::kvx, "653.14")).empty());
}

}  // namespace
}  // namespace tovik::e2e
