// The dock commands with the back-off's way of waiting made explicit, so
// that the full retry counts can be exercised without the real sleeps.
// dock.h's functions call these with the real sleep.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/args.h"
#include "http/retry.h"
#include "platform/platform.h"
#include "progress/progress.h"

namespace tovik::dock {

inline constexpr int launch_attempts = 6;
inline constexpr int address_attempts = 6;
inline constexpr int shutdown_attempts = 3;
inline constexpr int wsl_launch_attempts = 8;

Status run_dock_start(const std::filesystem::path& cache_dir, const cli::DockStartArgs& args,
                      const http::Sleep& sleep);
Status run_dock_stop(const std::filesystem::path& cache_dir, const cli::DockStopArgs& args,
                     const http::Sleep& sleep);
// `editor` gives the editor's command (the real flow: open::editor_command).
Status run_open_from_wsl(const std::string& working_dir,
                         const std::function<Result<platform::Command>()>& editor, const http::Sleep& sleep);

// Starts a workspace server with "--noDefaultWorkspace" and its standard
// handles on the null device, released at once.
Status start_background_workspace(const std::filesystem::path& cache_dir,
                                  const progress::ProgressReporter& reporter, const std::string& version,
                                  const cli::ArtefactArgs& args);

// The text after \\wsl$\ up to the next backslash (possibly empty).
std::string wsl_distribution(std::string_view working_dir);

// A random version-4 UUID in its 36-character lower-case form.
Result<std::string> new_uuid_v4();

// The supervisor launch request for a WSL distribution: descriptor,
// shipType, shipParams (a JSON text holding the supervisorParams text),
// shipId, in that order.
Result<std::string> wsl_launch_request(const nlohmann::json& descriptor, std::string_view distribution,
                                       std::string_view ship_id, std::string_view workspace_id);

}  // namespace tovik::dock
