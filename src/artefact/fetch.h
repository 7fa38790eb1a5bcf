// Making one artefact available on disk: reuse a complete copy from the
// cache, or download its archive and unpack it on the fly.
#pragma once

#include <filesystem>
#include <string>

#include "artefact/kind.h"
#include "artefact/resume.h"
#include "base/error.h"
#include "progress/progress.h"
#include "settings/version_name.h"

namespace tovik::artefact {

// Name of the marker file that says an artefact directory is incomplete.
inline constexpr std::string_view unpack_marker_name = "unpack.lock";

// Returns ARTIFACTS/VERSION/NAME once it holds the complete artefact.
// Blocks for the whole download and unpack (with about 15 s of waits
// between retried attempts, more when the repository asks for longer, and
// as much again before the range requests that continue a cut-off body).
[[nodiscard]] Result<std::filesystem::path> fetch_artefact(const std::string& url,
                                                           const settings::VersionName& version,
                                                           ArtefactKind kind,
                                                           const std::filesystem::path& artifacts_dir,
                                                           const progress::ProgressReporter& reporter);
// The same, waiting between attempts through `sleep`.
[[nodiscard]] Result<std::filesystem::path> fetch_artefact(const std::string& url,
                                                           const settings::VersionName& version,
                                                           ArtefactKind kind,
                                                           const std::filesystem::path& artifacts_dir,
                                                           const progress::ProgressReporter& reporter,
                                                           const http::Sleep& sleep);

// Removes a directory tree through the platform layer (links removed
// themselves, never their targets; read-only entries made writable), in
// one bounded pass. What cannot be removed stays: one WARN line says so,
// and the caller goes on.
void remove_tree_or_warn(const std::filesystem::path& path);

}  // namespace tovik::artefact
