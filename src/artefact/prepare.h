// Obtaining the three artefacts of a workspace start at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/own_files.h"
#include "progress/progress.h"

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

Result<WorkspaceArtefactPaths> prepare_artefacts(const std::filesystem::path& cache_dir,
                                                 const progress::ProgressReporter& reporter,
                                                 const std::string& version,
                                                 const std::optional<std::string>& kvx_version,
                                                 const std::optional<std::filesystem::path>& fsd_path,
                                                 const std::optional<std::filesystem::path>& workspace_path,
                                                 const std::optional<std::filesystem::path>& kvx_path);

}  // namespace tovik::artefact
