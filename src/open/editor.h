// Finding and starting the editor executable.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"
#include "platform/process.h"

namespace tovik::open {

// The launcher's own canonical (link-free) path.
Result<std::filesystem::path> launcher_path();

// The editor two directory levels above the launcher's real location, as a
// command with no arguments yet.
Result<platform::Command> editor_command();

// Starts the editor detached with `url` as its only argument.
Status start_new_instance(const std::string& url);

}  // namespace tovik::open
