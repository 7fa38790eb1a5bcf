#include <gtest/gtest.h>

#include <set>
#include <string>

#include "artefact/fetch.h"
#include "artefact/kind.h"
#include "artefact/prune.h"
#include "base/error.h"
#include "platform/host.h"

namespace tovik::artefact {
namespace {

constexpr std::string_view base = "https://example.invalid/tovik-parts";

TEST(ArtefactUrl, FollowsTheRepositoryLayout) {
    struct Case {
        std::string_view os, arch;
        ArtefactKind kind;
        std::string_view version, url;
    };
    const Case cases[] = {
        {"windows", "x86_64", ArtefactKind::kvx, "653.14",
         "https://example.invalid/tovik-parts/kvx17/windows_x64/kvx17-653.14.tar.zst"},
        {"windows", "x64", ArtefactKind::workspace, "242.1",
         "https://example.invalid/tovik-parts/tovik-workspace-server/windows_x64/"
         "tovik-workspace-server-242.1.tar.zst"},
        {"windows", "x64", ArtefactKind::fsdaemon, "latest",
         "https://example.invalid/tovik-parts/latest/fsdaemon/windows_x64/fsdaemon-latest.tar.zst"},
        // "latest" only counts as the whole text.
        {"windows", "x64", ArtefactKind::fsdaemon, "latest-1",
         "https://example.invalid/tovik-parts/fsdaemon/windows_x64/fsdaemon-latest-1.tar.zst"},
        {"windows", "arm", ArtefactKind::kvx, "1",
         "https://example.invalid/tovik-parts/kvx17/windows_aarch64/kvx17-1.tar.zst"},
        {"windows", "riscv64", ArtefactKind::kvx, "1",
         "https://example.invalid/tovik-parts/kvx17/windows_riscv64/kvx17-1.tar.zst"},
        {"linux", "x64", ArtefactKind::workspace, "2 b/c",
         "https://example.invalid/tovik-parts/tovik-workspace-server/linux_x64/tovik-workspace-server-2 "
         "b/c.tar.zst"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(artefact_url_for(base, c.os, c.arch, c.kind, c.version), c.url) << c.version;
}

TEST(ArtefactUrl, UsesThisHostAndTheConfiguredBase) {
    std::string url =
        artefact_url(ArtefactKind::kvx, settings::VersionName::parse(default_kvx_version).value());
    // The processor as this host names it ("x64", "aarch64"), not a fixed one.
    const std::string host =
        std::string(platform::os_name()) + "_" + std::string(arch_segment(platform::arch_name()));
    EXPECT_TRUE(url.ends_with("/tovik-parts/kvx17/" + host + "/kvx17-653.14.tar.zst")) << url;
}

TEST(ArtefactCatalogue, NamesAndCacheLayout) {
    EXPECT_EQ(display_name(ArtefactKind::fsdaemon), "fsdaemon");
    EXPECT_EQ(display_name(ArtefactKind::workspace), "workspace");
    EXPECT_EQ(display_name(ArtefactKind::kvx), "kvx");
    EXPECT_EQ(artefact_directory("/c/artifacts", settings::VersionName::parse(default_kvx_version).value(),
                                 ArtefactKind::kvx),
              std::filesystem::path("/c/artifacts/653.14/kvx"));
}

// The folders are the layout the editor and the workspace server share, and
// what pruning tells versions apart by: a new label on screen must not move
// them.
TEST(ArtefactCatalogue, CacheFoldersArePinnedWhateverTheLabels) {
    const std::pair<ArtefactKind, std::string_view> folders[] = {{ArtefactKind::fsdaemon, "fsdaemon"},
                                                                 {ArtefactKind::workspace, "workspace"},
                                                                 {ArtefactKind::kvx, "kvx"}};
    ASSERT_EQ(std::size(folders), settings::artefact_kinds.size());
    const auto version = settings::VersionName::parse("2.0").value();
    for (const auto& [kind, folder] : folders)
        EXPECT_EQ(artefact_directory("/c/artifacts", version, kind),
                  std::filesystem::path("/c/artifacts/2.0") / folder);
}

// A row added to the table must not share a name with another row, and its
// folder must not be taken for the files a version directory holds beside
// its artefacts (their lock files are FOLDER.lock).
TEST(ArtefactCatalogue, EachRowsNamesAreItsOwn) {
    const std::string_view version_files[] = {use_record_name, in_use_lock_name, unpack_marker_name};
    std::set<std::string_view> folders, labels, segments, ids, options;
    for (const auto& row : settings::artefact_kinds) {
        SCOPED_TRACE(std::string(row.cache_folder));
        EXPECT_TRUE(folders.insert(row.cache_folder).second);
        EXPECT_TRUE(labels.insert(row.display_name).second);
        EXPECT_TRUE(segments.insert(row.url_segment).second);
        EXPECT_TRUE(ids.insert(row.path_option.id).second);
        EXPECT_TRUE(options.insert(row.path_option.long_name).second);
        // One plain component on every host, as version names are.
        EXPECT_TRUE(settings::VersionName::parse(row.cache_folder).ok());
        for (std::string_view file : version_files) {
            EXPECT_NE(row.cache_folder, file);
            EXPECT_NE(std::string(row.cache_folder) + ".lock", file);
        }
    }
}

}  // namespace
}  // namespace tovik::artefact
