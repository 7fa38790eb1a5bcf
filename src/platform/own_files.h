// The launcher's own files in the cache (lock files, use records and
// markers), and the locks taken on them. Implemented by own_files_posix.cpp
// and own_files_windows.cpp.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "platform/handle.h"
#include "platform/path.h"

namespace tovik::platform {

// ---- file locks ---------------------------------------------------------

// A lock on a file, held until the handle is destroyed: exclusive, it keeps
// two launchers from fetching the same artefact at once; shared, it marks
// a version as in use by a running server.
class FileLock {
public:
    FileLock() = default;
    explicit FileLock(OwnedHandle handle) : handle_(std::move(handle)) {}
    // The handle that holds the lock (for Command::kept_handles); closing
    // it drops the lock.
    std::intptr_t native_handle() const { return handle_.get(); }

private:
    OwnedHandle handle_;
};

enum class LockMode { exclusive, shared };

// Opens (creating it when missing) and locks `path`, waiting while another
// process or thread holds a lock that excludes this one. The file is one of
// the launcher's own (open_own_file): a user who could not write it cannot
// take the lock either, so a cache the user cannot write gives no lock. A
// lock on a file that was removed while waiting excludes nobody: it is
// taken again on the file now at `path`. The error is the operating
// system's.
[[nodiscard]] Result<FileLock> lock_file(const Path& path, LockMode mode = LockMode::exclusive);

// The same, exclusive and without waiting: nothing (and no error) when
// another process or thread holds a lock. With `create_missing` false only
// an existing file is locked.
[[nodiscard]] Result<std::optional<FileLock>> try_lock_file(const Path& path, bool create_missing = true);

// Whether a directory cannot be renamed while a file in it is open
// (Windows).
bool open_files_pin_directories();

// ---- the launcher's own files in the cache ------------------------------
// Lock files, use records and markers: never reached through a link, never
// openable by another user (the owner alone, or the owner and the
// directory's group where the directory was made group-writable on
// purpose), whatever the umask.

// Opens `path` for reading and writing, creating it when missing, as one of
// the launcher's own files: a link, or anything else that is not a regular
// file the user owns (or, in a group-writable directory, a file of its
// group), standing at `path` is replaced by a new file, and a file that
// others could open is narrowed. Never blocks (a FIFO at `path` is
// replaced, not opened). With `create_missing` false a missing file is an
// error.
[[nodiscard]] Result<OwnedHandle> open_own_file(const Path& path, bool create_missing = true);

// Whether a change returns at once or once it is on the disk.
enum class Durability { cached, on_disk };

// Sets the modification time of the launcher's own file `path` to now,
// creating it when missing (open_own_file); `on_disk`: the file and its
// directory's entry for it are on the disk when this returns. The error is
// the operating system's.
[[nodiscard]] Status touch_own_file(const Path& path, Durability durability = Durability::cached);

}  // namespace tovik::platform
