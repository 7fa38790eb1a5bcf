// POSIX implementation of the trust check: owners and mode bits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"
#include "platform/handle.h"
#include "platform/posix_internal.h"
#include "platform/trust_check.h"

namespace tovik::platform {
namespace {

bool trusted_owner(uid_t owner) { return owner == ::geteuid() || owner == 0; }

// Why the rule refuses the entry described by `st`, or nothing.
std::optional<std::string> distrust(const struct stat& st) {
    if (!trusted_owner(st.st_uid))
        return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    // Others may add names to a sticky directory, but not remove or rename
    // ours; what they add is refused by its owner.
    if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) return std::nullopt;
    if ((st.st_mode & S_IWOTH) != 0) return std::string("it is writable by other users");
    if ((st.st_mode & S_IWGRP) != 0)
        return "it is writable by its group (gid " + std::to_string(st.st_gid) + "), so by other users";
    return std::nullopt;
}

// The status of `path`, or nothing where it does not exist.
Result<std::optional<struct stat>> status_of(const Path& path, bool follow) {
    struct stat st {};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0)
        return std::optional<struct stat>(st);
    if (errno == ENOENT) return std::optional<struct stat>();
    return errno_error(errno).with_context("Unable to check " + path_display(path));
}

// Checks the entry at `path`; a link is checked itself, then what it
// leads to. Sets `exists` to whether there is anything there.
Result<std::optional<Untrusted>> check_entry(const Path& path, bool follow_top, bool& exists) {
    auto st = status_of(path, follow_top);
    if (!st) return st.error();
    exists = st->has_value();
    if (!exists) return std::optional<Untrusted>();
    if (S_ISLNK((*st)->st_mode)) {
        if (!trusted_owner((*st)->st_uid))
            return std::optional<Untrusted>(Untrusted{
                path,
                "it is a link that belongs to another user (uid " + std::to_string((*st)->st_uid) + ")"});
        st = status_of(path, true);
        if (!st) return st.error();
        exists = st->has_value();
        if (!exists) return std::optional<Untrusted>();
    }
    if (auto reason = distrust(**st)) return std::optional<Untrusted>(Untrusted{path, std::move(*reason)});
    return std::optional<Untrusted>();
}

}  // namespace

Result<std::optional<Untrusted>> find_untrusted(const Path& top, const Path& target) {
    bool exists = false;
    auto found = check_entry(top, true, exists);
    if (!found || *found || !exists) return found;
    const Path below = target.lexically_relative(top);
    if (below.empty() || *below.begin() == "..")
        return ChainedError(path_display(target) + " does not lie below " + path_display(top));
    Path current = top;
    for (const Path& name : below) {
        if (name.empty() || name == ".") continue;
        current /= name;
        found = check_entry(current, false, exists);
        if (!found || *found || !exists) return found;
    }
    return std::optional<Untrusted>();
}

Result<TrustedRead> read_trusted_file(const Path& path, std::size_t size_limit) {
    const ChainedError not_regular(path_display(path) + " is not a regular file");
    // Looked at before opening as well: opening a device can have effects.
    // The opened handle's status below is the one that counts.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return not_regular;
    int opened;
    do {
        opened = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (opened < 0 && errno == EINTR);
    const OwnedHandle file(opened);
    const int fd = opened;
    if (!file.valid()) {
        if (errno == ELOOP) return not_regular;  // a link swapped in
        return errno_error(errno).with_kind(ErrorKind::not_opened);
    }
    TrustedRead read;
    int error = ::fstat(fd, &st) == 0 ? 0 : errno;
    const bool regular = error == 0 && S_ISREG(st.st_mode);
    if (regular) {
        if (auto reason = distrust(st)) read.untrusted = Untrusted{path, std::move(*reason)};
    }
    const bool too_large = regular && static_cast<std::uintmax_t>(st.st_size) > size_limit;
    if (regular && !too_large && !read.untrusted) error = posix::read_all(fd, read.content, size_limit);
    if (error != 0) return errno_error(error);
    if (!regular) return not_regular;
    if (too_large || read.content.size() > size_limit)
        return ChainedError(path_display(path) + " is larger than " + std::to_string(size_limit) + " bytes",
                            ErrorKind::too_large);
    return read;
}

}  // namespace tovik::platform
