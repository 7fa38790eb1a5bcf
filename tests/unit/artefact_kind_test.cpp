#include <gtest/gtest.h>

#include "artefact/kind.h"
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

}  // namespace
}  // namespace tovik::artefact
