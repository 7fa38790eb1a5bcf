// The dock commands and the launch from WSL directories.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "cli/args.h"
#include "log/error.h"

namespace tovik::dock {

Status dock_start(const std::filesystem::path& cache_dir, const cli::DockStartArgs& args);
Status dock_stop(const std::filesystem::path& cache_dir, const cli::DockStopArgs& args);

// Whether the working directory is on a WSL share: begins with the seven
// characters \\wsl$\ exactly.
bool is_wsl_directory(std::string_view working_dir);
Status open_from_wsl(const std::string& working_dir);

}  // namespace tovik::dock
