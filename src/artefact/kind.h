// The three artefacts a workspace start needs, their names and URLs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "settings/version_name.h"

namespace tovik::artefact {

enum class ArtefactKind { fsdaemon, workspace, kvx };

// Folder name in the cache and `artifact` value of progress records, by kind.
inline constexpr std::string_view display_names[] = {"fsdaemon", "workspace", "kvx"};
std::string_view display_name(ArtefactKind kind);
// Segment of the repository URL and stem of the archive's file name.
std::string_view url_segment(ArtefactKind kind);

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

// ARTIFACTS / VERSION / display name.
std::filesystem::path artefact_directory(const std::filesystem::path& artifacts_dir,
                                         const settings::VersionName& version, ArtefactKind kind);

}  // namespace tovik::artefact
