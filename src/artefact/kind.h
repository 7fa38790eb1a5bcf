// The three artefacts a workspace start needs, their names and URLs.
#pragma once

#include <string>
#include <string_view>

namespace tovik::artefact {

enum class ArtefactKind { fsdaemon, workspace, kvx };

// Folder name in the cache and `artifact` value of progress records.
std::string_view display_name(ArtefactKind kind);
// Segment of the repository URL and stem of the archive's file name.
std::string_view url_segment(ArtefactKind kind);

// The built-in default build of the Java runtime.
inline constexpr std::string_view default_kvx_version = "653.14";

// BASE[/latest]/SEGMENT/OS_ARCH/SEGMENT-VERSION.tar.zst
std::string artefact_url(ArtefactKind kind, std::string_view version);

}  // namespace tovik::artefact
