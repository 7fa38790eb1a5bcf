// Processes: starting programs (released, or waited for), and what the
// running processes show of themselves: their images, their working
// directories, the files they hold open. Implemented by process_posix.cpp
// and process_windows.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/path.h"

namespace tovik::platform {

// ---- process table ------------------------------------------------------

// Full path of the executable image of a running process, in final form
// where it can be resolved (as final_path gives it), or nothing when no
// process with that id runs or it cannot be opened for query.
std::optional<Path> process_image(std::uint64_t pid);

// ---- process start ------------------------------------------------------
// Every program starts with default signal dispositions and an empty signal
// mask (POSIX; a hang-up the caller ignores stays ignored for a program we
// wait for), and inherits no handle beyond the ones named for it: where
// that cannot be arranged, nothing is started.

struct Command {
    Path program;
    std::vector<std::string> args;  // UTF-8
    std::optional<Path> cwd;        // nothing: the launcher's
    // Lock handles (FileLock::native_handle) the program is given besides
    // the standard ones, so the locks stay held for as long as it runs,
    // after the launcher has ended too.
    std::vector<std::intptr_t> kept_handles{};
};

// Starts `command` with its standard handles on the null device and
// releases it at once; it outlives the launcher.
Status spawn_detached(const Command& command);

// Like spawn_detached, and out of the caller's console and process group as
// well, with no console window: a server started so keeps running when the
// terminal that started it is closed or interrupted, and out of the
// caller's job where the job allows it (Windows). (POSIX hosts start every
// released process in a session of its own already.) Returns the process
// id, so that the caller can tell (process_image) whether it still runs.
Result<std::uint64_t> spawn_detached_from_console(const Command& command);

// Starts `command` with inherited standard handles and waits for it, with
// no time limit. Returns its exit code. On POSIX a SIGTERM to the launcher
// meanwhile is passed on to it, and the wait goes on.
Result<int> run_and_wait(const Command& command);

// ---- files in use by running processes -----------------------------------

// The executables and working directories of the running processes this
// user may inspect, in final form where they resolve. On Windows only the
// executables (a working directory cannot be renamed while in use there).
// Empty where the process table cannot be read.
std::vector<Path> running_process_paths();

// Whether some process has the file open (Windows: a lock ends with the
// process that took it, even while a program it handed the handle to runs
// on, but the handle itself still shows). Always false on POSIX hosts,
// where the lock itself lives as long as any handle to it.
bool file_open_elsewhere(const Path& path);

}  // namespace tovik::platform
