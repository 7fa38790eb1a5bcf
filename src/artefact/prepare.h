// Obtaining the three artefacts of a workspace start at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/own_files.h"
#include "progress/progress.h"
#include "settings/version_name.h"

namespace tovik::artefact {

struct WorkspaceArtefactPaths {
    std::filesystem::path fsdaemon;   // first entry of the fsdaemon directory
    std::filesystem::path workspace;  // the workspace server directory
    std::filesystem::path java;       // kvx directory / "bin" / java executable
    // Shared locks that keep pruning away from the cached versions these
    // paths lie in; the server started from them is given the handles.
    std::vector<platform::FileLock> in_use{};
    bool workspace_in_cache = true;  // false: the directory the user gave
};

// The versions of one workspace start, each checked once where it entered.
// A text that is no version name fails the start only where an artefact is
// fetched in it: a path the user gives in place of that artefact needs none.
struct ArtefactVersions {
    Result<settings::VersionName> workspace;  // the workspace server and the file-system daemon
    Result<settings::VersionName> kvx;
};

Result<WorkspaceArtefactPaths> prepare_artefacts(const std::filesystem::path& cache_dir,
                                                 const progress::ProgressReporter& reporter,
                                                 const ArtefactVersions& versions,
                                                 const std::optional<std::filesystem::path>& fsd_path,
                                                 const std::optional<std::filesystem::path>& workspace_path,
                                                 const std::optional<std::filesystem::path>& kvx_path);

}  // namespace tovik::artefact
