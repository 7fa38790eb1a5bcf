// The lock under which `dock start` looks for a dock and, when none
// answers, starts a workspace server: the launcher that starts one keeps it
// until that server's dock answers, so that launchers started together
// start one server between them and launch their ships into its dock.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "platform/own_files.h"

namespace tovik::dock {

// In the cache directory, beside the dock files.
inline constexpr std::string_view start_lock_name = "dock-start.lock";

struct DockStartLock {
    platform::FileLock lock;
    // Another launcher held the lock first, and the server it started never
    // brought its dock up while this one waited (mark_failed_start).
    bool failed_start_seen = false;
};

// Takes the lock in `cache_dir` (made when missing), waiting for as long as
// another launcher holds it, which it says once on standard error. A holder
// that dies releases the lock by itself.
[[nodiscard]] Result<DockStartLock> lock_dock_start(const std::filesystem::path& cache_dir);

// Marks, while this launcher still holds the lock, that the server it
// started never brought its dock up: the launchers waiting for it then
// start no second one (failed_start_seen). The mark is the lock file's
// modification time; a failure to set it is ignored.
void mark_failed_start(const std::filesystem::path& cache_dir);

}  // namespace tovik::dock
