// What each host tells the shared walk of trust_check.cpp about one entry
// of the file system: the facts, read from the owner and the mode bits
// (trust_check_posix.cpp) or the owner and the access list
// (trust_check_windows.cpp). The order of the checks and the walk itself
// are the same on every host.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "platform/path.h"

namespace tovik::platform::trust_host {

// One entry, as read without following a link there.
struct Entry {
    bool exists = false;
    // A symbolic link (on Windows any reparse point).
    bool link = false;
    // Its owner ("uid 1000", a SID) when that is neither the user nor the
    // administrator.
    std::optional<std::string> foreign_owner;
    // Why another user could change it: write a file, or rename, remove or
    // replace what is in a directory ("it is writable by other users").
    // Nothing for a directory where others may only add entries of their
    // own (a sticky directory, a drive root where users may create
    // folders): what the walk meets next there must then be trusted itself.
    std::optional<std::string> foreign_writers;
};

// The entry at `path`; a missing entry (or a missing directory on the way
// to it) is one that does not exist. The error is the operating system's.
[[nodiscard]] Result<Entry> inspect(const Path& path);

// The fully resolved path of what the link at `path` leads to; nothing
// when that does not exist.
[[nodiscard]] Result<std::optional<Path>> resolve(const Path& path);

// The absolute form of `path` split into the root the walk starts at (a
// file system root, a drive root, a share) and the names below it.
[[nodiscard]] Result<std::pair<Path, Path>> split_root(const Path& path);

}  // namespace tovik::platform::trust_host
