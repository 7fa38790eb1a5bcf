// Whether a file or directory can be trusted not to have been placed,
// changed or swapped by another local user. The walk is trust_check.cpp;
// the facts of each entry come from trust_check_posix.cpp or
// trust_check_windows.cpp.
//
// The rule, per entry, from the root of the file system down:
// - the owner is the user, or the administrator (root; on Windows SYSTEM or
//   the Administrators group);
// - nobody else may change it or, for a directory, rename, remove or
//   replace what is in it: on POSIX neither its group (unless that is the
//   user's own private group) nor others may write it, except a directory
//   with the sticky bit (a /tmp-like directory, where others cannot remove
//   or rename what is ours); on Windows no entry of its access list grants
//   another principal a right to write it, delete it, change its access
//   list or owner, or delete what is in it (a right only to create folders,
//   as users have at a drive root, is fine).
// A directory one of whose parents others could rename lets them exchange
// it, and all below it, between a check and a use: so every parent counts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/path.h"

namespace tovik::platform {

// An entry the rule refuses, and why, as a clause that follows the path:
// "it is writable by other users", "it belongs to another user (uid 1000)".
struct Untrusted {
    Path path;
    std::string reason;
};

// Checks each entry on the way from the root of the file system (a drive
// or share root on Windows) down to `target`. A link on the way must
// itself be trusted, and what it leads to is walked from the root in turn,
// so that once the walk passes, nobody but the user and the administrator
// can change what the path names. The walk ends at the first entry that
// does not exist: nothing there is nothing to distrust. Returns the first
// entry the rule refuses, or nothing; the error is the operating system's.
[[nodiscard]] Result<std::optional<Untrusted>> find_untrusted(const Path& target);

// What read_trusted_file found: the content, or why the file is not
// trusted (then nothing was read).
struct TrustedRead {
    std::string content;
    std::optional<Untrusted> untrusted;
};

// Reads the whole file at `path`, opened first (without blocking, a link
// there not followed) and then checked through the opened handle, so that
// nothing swapped in between is read: a regular file (a FIFO would hang the
// launcher), trusted by the rule above, of at most `size_limit` bytes (an
// error of kind ErrorKind::too_large otherwise). Anything but a regular
// file is an error "PATH is not a regular file"; a file that cannot be
// opened is an error of kind ErrorKind::not_opened.
[[nodiscard]] Result<TrustedRead> read_trusted_file(const Path& path, std::size_t size_limit);

}  // namespace tovik::platform
