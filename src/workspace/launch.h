// `launch workspace`: resolve, prepare, run the workspace server, wait.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "cli/args.h"
#include "progress/progress.h"

namespace tovik::workspace {

Status launch_workspace(const std::filesystem::path& cache_dir, const progress::ProgressReporter& reporter,
                        const cli::WorkspaceArgs& args);

}  // namespace tovik::workspace
