// POSIX implementation of the trust check: owners and mode bits.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/os_error.h"
#include "platform/handle.h"
#include "platform/posix_internal.h"
#include "platform/trust_check.h"
#include "platform/trust_check_host.h"

namespace tovik::platform {
namespace {

bool trusted_owner(uid_t owner) { return owner == ::geteuid() || owner == 0; }

// The user's own private group: the user's primary group, when nobody else
// belongs to it (no member listed, no other user's primary group). Systems
// that give each user such a group set a umask of 002, so the user's
// directories are writable by their group. Read once: the group database
// may be large, and reading it is not safe on several threads at once.
std::optional<gid_t> private_group() {
    static const std::optional<gid_t> group = []() -> std::optional<gid_t> {
        const uid_t user = ::geteuid();
        struct passwd entry {};
        struct passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
            return std::nullopt;
        const gid_t primary = entry.pw_gid;
        struct group group_entry {};
        struct group* group_found = nullptr;
        if (::getgrgid_r(primary, &group_entry, buffer.data(), buffer.size(), &group_found) != 0 ||
            group_found == nullptr)
            return std::nullopt;
        if (group_entry.gr_mem != nullptr && group_entry.gr_mem[0] != nullptr) return std::nullopt;
        ::setpwent();
        bool shared = false;
        while (const struct passwd* other = ::getpwent())
            if (other->pw_gid == primary && other->pw_uid != user) shared = true;
        ::endpwent();
        if (shared) return std::nullopt;
        return primary;
    }();
    return group;
}

// Why others could change the entry described by `st`, or nothing.
std::optional<std::string> foreign_writers(const struct stat& st) {
    // Others may add names to a sticky directory, but not remove or rename
    // ours; what they add is refused by its owner.
    if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) return std::nullopt;
    if ((st.st_mode & S_IWOTH) != 0) return std::string("it is writable by other users");
    if ((st.st_mode & S_IWGRP) != 0 && private_group() != st.st_gid)
        return "it is writable by its group (gid " + std::to_string(st.st_gid) + "), so by other users";
    return std::nullopt;
}

// Why the rule refuses the entry described by `st`, or nothing.
std::optional<std::string> distrust(const struct stat& st) {
    if (!trusted_owner(st.st_uid))
        return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    return foreign_writers(st);
}

}  // namespace

namespace trust_host {

Result<Entry> inspect(const Path& path) {
    struct stat st {};
    Entry entry;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return entry;
        return errno_error(errno).with_context("Unable to check " + path_display(path));
    }
    entry.exists = true;
    entry.link = S_ISLNK(st.st_mode);
    if (!trusted_owner(st.st_uid)) entry.foreign_owner = "uid " + std::to_string(st.st_uid);
    // A link's own mode says nothing: only its owner and its directory can
    // change it.
    if (!entry.link) entry.foreign_writers = foreign_writers(st);
    return entry;
}

Result<std::optional<Path>> resolve(const Path& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<Path>();
        return errno_error(errno).with_context("Unable to check " + path_display(path));
    }
    Path result(resolved);
    ::free(resolved);
    return std::optional<Path>(std::move(result));
}

Result<std::pair<Path, Path>> split_root(const Path& path) {
    std::error_code ec;
    const Path absolute = std::filesystem::absolute(path, ec);
    if (ec) return ChainedError("Unable to check " + path_display(path) + ": " + ec.message());
    return std::pair<Path, Path>(absolute.root_path(), absolute.relative_path());
}

}  // namespace trust_host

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
