/*
 * Builds the download URL of an artefact and the cache paths it lies under. artefact_url fills in
 * the configured repository and this host's names, and artefact_url_for puts the parts together
 * from its arguments alone.
 */
#include "artefact/kind.h"

#include "platform/host.h"
#include "platform/path.h"
#include "settings/settings.h"

namespace tovik::artefact {

std::string artefact_url_for(std::string_view base, std::string_view os, std::string_view arch,
                             ArtefactKind kind, std::string_view version) {
    std::string url(base);
    // "latest" appears twice in such a URL: as this extra directory and again in the file name,
    // "-latest.tar.zst".
    if (version == "latest") url.append("/").append(version);
    // The version goes in verbatim: the repository's names are the versions.
    url.append("/").append(url_segment(kind)).append("/");
    url.append(os).append("_").append(arch_segment(arch));
    url.append("/").append(url_segment(kind)).append("-").append(version).append(".tar.zst");
    return url;
}

std::string_view arch_segment(std::string_view arch) {
    if (arch == "x86_64" || arch == "amd64" || arch == "x64") return "x64";
    if (arch == "arm") return "aarch64";
    // Hands back the caller's own view, so the result lives no longer than the text passed in.
    return arch;
}

std::string artefact_url(ArtefactKind kind, const settings::VersionName& version) {
    return artefact_url_for(settings::artefact_repository_base_url(), platform::os_name(),
                            platform::arch_name(), kind, version.text());
}

std::filesystem::path artifacts_directory(const std::filesystem::path& cache_dir) {
    return cache_dir / "artifacts";
}

std::filesystem::path artefact_directory(const std::filesystem::path& artifacts_dir,
                                         const settings::VersionName& version, ArtefactKind kind) {
    // Joining an absolute path would discard artifacts_dir, so this relies on a version name being
    // one plain component.
    return artifacts_dir / platform::path_from_utf8(version.text()) /
           platform::path_from_utf8(settings::kind_row(kind).cache_folder);
}

}  // namespace tovik::artefact
