// `dock start` with the back-off's way of waiting given, so that the full
// retry counts can be exercised without real sleeps (dock.h's dock_start
// passes the real one), and the background start of a workspace server.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"
#include "cli/args.h"
#include "http/retry.h"
#include "progress/progress.h"
#include "release/release.h"

namespace tovik::dock {

inline constexpr int launch_attempts = 6;
inline constexpr int address_attempts = 6;

Status run_dock_start(const std::filesystem::path& cache_dir, const cli::DockStartArgs& args,
                      const http::Sleep& sleep);

// Starts a workspace server with "--noDefaultWorkspace" and its standard
// handles on the null device, released at once.
Status start_background_workspace(const std::filesystem::path& cache_dir,
                                  const progress::ProgressReporter& reporter,
                                  const release::WorkspaceVersion& version, const cli::ArtefactArgs& args);

}  // namespace tovik::dock
