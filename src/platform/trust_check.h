// Whether a file or directory can be trusted not to have been placed or
// changed by another local user: it belongs to the user or to the
// administrator, and nobody else may write it. Implemented by
// trust_check_posix.cpp and trust_check_windows.cpp.
//
// The rule, per entry:
// - the owner is the user, or the administrator (root; on Windows SYSTEM or
//   the Administrators group);
// - nobody else may write it: on POSIX neither its group nor others, except
//   a directory with the sticky bit (a /tmp-like directory, where others
//   cannot remove or rename what is ours); on Windows no entry of its access
//   list grants a write, append, delete-child, change-permissions or
//   change-owner right to anyone but the user, SYSTEM and Administrators.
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

// Checks `top` (what it leads to), then each entry on the way from it down
// to `target`, which is `top` joined with further names. A link on the way
// must itself be trusted, and what it leads to is checked in turn (its own
// parents are the business of whoever made the link). The walk ends at the
// first entry that does not exist: nothing there is nothing to distrust.
// Returns the first entry the rule refuses, or nothing; the error is the
// operating system's.
[[nodiscard]] Result<std::optional<Untrusted>> find_untrusted(const Path& top, const Path& target);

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
