// Directory listing that holds beyond 260 characters on every host (the C
// runtime's listing of the Windows build stops there and lists another
// directory instead). Implemented by posix.cpp and windows.cpp.
#pragma once

#include <optional>

#include "platform/platform.h"

namespace tovik::platform {

// The first entry of a directory in the file system's order ("." and ".."
// left out), as `dir` joined with its name; nothing when it is empty. The
// error is the operating system's.
Result<std::optional<Path>> first_directory_entry(const Path& dir);

}  // namespace tovik::platform
