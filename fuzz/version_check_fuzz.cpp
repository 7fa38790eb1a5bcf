// The version check of --version, --kvx-version and the release service's
// answer: a version it accepts names one directory right below the
// artifacts folder, and carries no control character.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "artefact/kind.h"
#include "settings/version_name.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view version(reinterpret_cast<const char*>(data), size);
    auto name = tovik::settings::VersionName::parse(version);
    if (!name) return 0;
    if (name->text() != version) std::abort();
    if (version.empty()) std::abort();
    for (unsigned char c : version)
        if (c < 0x20 || c == 0x7F) std::abort();
    const std::filesystem::path artifacts = "/cache/artifacts";
    const std::filesystem::path dir =
        tovik::artefact::artefact_directory(artifacts, *name, tovik::artefact::ArtefactKind::kvx)
            .lexically_normal();
    // ARTIFACTS/VERSION/kvx: the version is one plain directory name.
    if (dir.filename() != "kvx" || dir.parent_path().parent_path() != artifacts) std::abort();
    return 0;
}
