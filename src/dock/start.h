// `dock start` with the back-off's way of waiting given, so that the full
// retry counts can be exercised without real sleeps (dock.h's dock_start
// passes the real one), and the background start of a workspace server
// with the wait for its dock.
#pragma once

#include <chrono>
#include <cstdint>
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
// handles on the null device, released at once; returns its process id.
Result<std::uint64_t> start_background_workspace(const std::filesystem::path& cache_dir,
                                                 const progress::ProgressReporter& reporter,
                                                 const release::WorkspaceVersion& version,
                                                 const cli::ArtefactArgs& args);

// How long a workspace server started in the background has to bring up
// its dock: a Java server starting on a busy machine, with room to spare
// (the launch attempts alone used to give it about half a minute).
inline constexpr std::chrono::seconds dock_answer_limit{60};

// Waits until a dock answers in `cache_dir`, for at most `limit`. An error
// when the process `pid` ends first, or when no dock answers in time; each
// names what was awaited.
[[nodiscard]] Status wait_for_dock(const std::filesystem::path& cache_dir, std::uint64_t pid,
                                   std::chrono::milliseconds limit);

}  // namespace tovik::dock
