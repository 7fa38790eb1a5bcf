// The dock commands and the launch from WSL directories.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/args.h"
#include "platform/process.h"

namespace tovik::dock {

Status dock_start(const std::filesystem::path& cache_dir, const cli::DockStartArgs& args);
Status dock_stop(const std::filesystem::path& cache_dir, const cli::DockStopArgs& args);

// Whether the working directory is on a WSL share: begins with the seven
// characters \\wsl$\ exactly.
bool is_wsl_directory(std::string_view working_dir);
// Starts the editor (`editor_command` gives its command) and asks the dock
// to launch a supervisor for the directory's distribution.
Status open_from_wsl(const std::string& working_dir,
                     const std::function<Result<platform::Command>()>& editor_command);

}  // namespace tovik::dock
