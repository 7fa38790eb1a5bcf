// POSIX implementation of the launcher's own files and their locks.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <shared_mutex>

#include "base/os_error.h"
#include "platform/files.h"
#include "platform/own_files.h"

namespace tovik::platform {

namespace {

// Whether `fd` is still the file at `path`: a launcher that prunes old
// versions removes lock files, and a lock on a removed (or replaced) file
// excludes nobody.
bool still_at_path(int fd, const Path& path) {
    struct stat held {
    }, current{};
    if (::fstat(fd, &held) != 0) return true;
    if (::lstat(path.c_str(), &current) != 0) return false;
    return held.st_dev == current.st_dev && held.st_ino == current.st_ino;
}

// Takes the lock on an open handle; 0, or the errno.
int take_lock(int fd, LockMode mode, bool wait) {
    const int operation = (mode == LockMode::shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
    while (::flock(fd, operation) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

}  // namespace

Result<FileLock> lock_file(const Path& path, LockMode mode) {
    for (;;) {
        auto handle = open_own_file(path, true);
        if (!handle) return handle.error();
        const int fd = static_cast<int>(handle->get());
        if (int e = take_lock(fd, mode, true); e != 0) return errno_error(e);
        if (still_at_path(fd, path)) return FileLock(std::move(*handle));
    }
}

Result<std::optional<FileLock>> try_lock_file(const Path& path, bool create_missing) {
    for (;;) {
        auto handle = open_own_file(path, create_missing);
        if (!handle) return handle.error();
        const int fd = static_cast<int>(handle->get());
        if (int e = take_lock(fd, LockMode::exclusive, false); e != 0) {
            if (e == EWOULDBLOCK) return std::optional<FileLock>();
            return errno_error(e);
        }
        if (still_at_path(fd, path)) return std::optional<FileLock>(FileLock(std::move(*handle)));
        if (!create_missing) return errno_error(ENOENT);
    }
}

bool open_files_pin_directories() { return false; }

// ---- the launcher's own files in the cache ------------------------------

namespace {

// Who may open the launcher's own files in a directory: the owner alone, or
// the owner and the directory's group where the directory was made
// group-writable on purpose: writable by its group, not by others, and
// set-group-ID, so what is made in it belongs to that group (a directory
// the umask left open to all is no such choice).
struct OwnFileRules {
    mode_t mode = 0600;
    bool group_shared = false;
    gid_t group = 0;
};

OwnFileRules own_file_rules(const Path& path) {
    const Path parent = path.has_parent_path() ? path.parent_path() : Path(".");
    struct stat dir {};
    if (::stat(parent.c_str(), &dir) == 0 &&
        (dir.st_mode & (S_IWGRP | S_IWOTH | S_ISGID)) == (S_IWGRP | S_ISGID))
        return {0660, true, dir.st_gid};
    return {};
}

// A regular file the user may take as its own under `rules`.
bool is_own_file(const struct stat& st, const OwnFileRules& rules) {
    if (!S_ISREG(st.st_mode)) return false;
    if (st.st_uid == ::geteuid()) return true;
    return rules.group_shared && st.st_gid == rules.group && (st.st_mode & S_IRWXO) == 0;
}

}  // namespace

Result<OwnedHandle> open_own_file(const Path& path, bool create_missing) {
    const OwnFileRules rules = own_file_rules(path);
    // The open's last failure: what the system said when nothing stood in
    // the way (a read-only or another user's directory, no inode left).
    int last_open_error = 0;
    // A few rounds: whatever stands in the way is removed, and someone may
    // put something there again in between.
    for (int round = 0; round < 4; ++round) {
        int opened;
        do {
            // Never while a library has the umask at 0 (the mode is set below
            // anyway, but the file must not be open to others even briefly).
            std::shared_lock creating(file_creation_lock());
            opened = ::open(
                path.c_str(),
                O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (create_missing ? O_CREAT : 0),
                rules.mode);
        } while (opened < 0 && errno == EINTR);
        const int open_error = opened < 0 ? errno : 0;
        OwnedHandle file(opened);
        if (file.valid()) {
            struct stat st {};
            if (::fstat(opened, &st) != 0) return errno_error(errno);
            if (is_own_file(st, rules)) {
                // Exactly the mode of the rules, whatever the umask made or an
                // older launcher left; only the owner may change it.
                if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != rules.mode)
                    ::fchmod(opened, rules.mode);
                return file;
            }
            (void)file.close();
        } else if (open_error == ENOENT && !create_missing) {
            return errno_error(open_error);
        }
        // Something other than our own file may stand there (a link, a FIFO,
        // another user's file): it is replaced. A failure with our own file
        // (a read-only cache) is the error.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            // Nothing there, yet the open failed: either what stood there has
            // gone in between (again), or the file cannot be made at all,
            // which every round will say alike. A missing directory: the
            // error at once.
            if (errno == ENOENT && open_error != ENOENT) {
                last_open_error = open_error;
                continue;
            }
            return errno_error(open_error != 0 ? open_error : errno);
        }
        if (is_own_file(st, rules)) {
            if (open_error == 0) continue;  // replaced in between
            return errno_error(open_error);
        }
        if (S_ISDIR(st.st_mode)) return errno_error(EISDIR);
        if (::unlink(path.c_str()) != 0) return errno_error(errno);
        if (!create_missing) return errno_error(ENOENT);
    }
    return errno_error(last_open_error != 0 ? last_open_error : EAGAIN);
}

Status touch_own_file(const Path& path, Durability durability) {
    auto handle = open_own_file(path, true);
    if (!handle) return handle.error();
    const int fd = static_cast<int>(handle->get());
    if (::futimens(fd, nullptr) != 0) return errno_error(errno);
    if (durability == Durability::cached) return success();
    while (::fsync(fd) != 0)
        if (errno != EINTR) return errno_error(errno);
    return sync_directory(path.has_parent_path() ? path.parent_path() : Path("."));
}

}  // namespace tovik::platform
