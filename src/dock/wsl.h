// The launch from WSL directories with the back-off's way of waiting given
// (dock.h's open_from_wsl passes the real one).
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "http/retry.h"
#include "platform/process.h"

namespace tovik::dock {

inline constexpr int wsl_launch_attempts = 8;

// `editor` gives the editor's command.
Status run_open_from_wsl(const std::string& working_dir,
                         const std::function<Result<platform::Command>()>& editor, const http::Sleep& sleep);

}  // namespace tovik::dock
