// The artefact kinds of a workspace start (their table is
// settings/artefact_kinds.h), their names, URLs and places in the cache.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "settings/artefact_kinds.h"
#include "settings/version_name.h"

namespace tovik::artefact {

using settings::ArtefactKind;
using settings::ByKind;
using settings::VersionSource;

// The `artifact` value of progress records and the name in messages.
constexpr std::string_view display_name(ArtefactKind kind) { return settings::kind_row(kind).display_name; }
// Every kind's display name, in the table's order.
inline constexpr auto display_names = [] {
    std::array<std::string_view, settings::artefact_kinds.size()> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = settings::artefact_kinds[i].display_name;
    return names;
}();
// Segment of the repository URL and stem of the archive's file name.
constexpr std::string_view url_segment(ArtefactKind kind) { return settings::kind_row(kind).url_segment; }

// The built-in default build of the Java runtime.
inline constexpr std::string_view default_kvx_version = "653.14";

// BASE[/latest]/SEGMENT/OS_ARCH/SEGMENT-VERSION.tar.zst for this host and
// the configured repository.
std::string artefact_url(ArtefactKind kind, const settings::VersionName& version);

// The same for an explicit base, operating-system name and processor name
// (the Windows strings are tested on every host).
std::string artefact_url_for(std::string_view base, std::string_view os, std::string_view arch,
                             ArtefactKind kind, std::string_view version);

// The processor segment of the URL: "x64" for 64-bit x86, "aarch64" for
// "arm", anything else as the platform names it.
std::string_view arch_segment(std::string_view arch);

// CACHE/artifacts, the root of every version's directory.
std::filesystem::path artifacts_directory(const std::filesystem::path& cache_dir);

// ARTIFACTS / VERSION / the kind's cache folder.
std::filesystem::path artefact_directory(const std::filesystem::path& artifacts_dir,
                                         const settings::VersionName& version, ArtefactKind kind);

}  // namespace tovik::artefact
