// `dock stop` with the back-off's way of waiting given (dock.h's dock_stop
// passes the real one).
#pragma once

#include <filesystem>

#include "base/error.h"
#include "cli/args.h"
#include "http/retry.h"

namespace tovik::dock {

inline constexpr int shutdown_attempts = 3;

Status run_dock_stop(const std::filesystem::path& cache_dir, const cli::DockStopArgs& args,
                     const http::Sleep& sleep);

}  // namespace tovik::dock
