// POSIX implementation of the file services. The standard library's file
// system operations do what is asked here (remove_all and the walks never
// follow a symbolic link), so they are used where they fit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "base/os_error.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/posix_internal.h"

namespace tovik::platform {
namespace fs = std::filesystem;
namespace {

using posix::write_all;

FileStatus status_of(const struct stat& st) {
    FileStatus status;
    if (S_ISREG(st.st_mode))
        status.type = FileType::file;
    else if (S_ISDIR(st.st_mode))
        status.type = FileType::directory;
    else if (S_ISLNK(st.st_mode))
        status.type = FileType::link;
    else
        status.type = FileType::other;
    status.size = static_cast<std::uintmax_t>(st.st_size);
    const auto since_epoch =
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    status.modified =
        std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>(since_epoch));
    status.permissions = static_cast<fs::perms>(st.st_mode & 07777);
    return status;
}

Result<FileStatus> stat_path(const Path& path, bool follow) {
    struct stat st {};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0) return status_of(st);
    if (errno == ENOENT || errno == ENOTDIR) return FileStatus{};
    return errno_error(errno);
}

// No handle, with errno set, where the file cannot be opened.
OwnedHandle open_retrying(const Path& path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return OwnedHandle(fd);
}

int descriptor(const OwnedHandle& handle) { return static_cast<int>(handle.get()); }

// 0, or the errno. A file system that keeps nothing to sync (EINVAL: the
// descriptor does not support it) has nothing to bring to disk.
int sync_descriptor(int fd) {
    while (::fsync(fd) != 0) {
        if (errno == EINVAL) return 0;
        if (errno != EINTR) return errno;
    }
    return 0;
}

}  // namespace

Result<FileStatus> file_status(const Path& path) { return stat_path(path, true); }

Result<FileStatus> link_status(const Path& path) { return stat_path(path, false); }

Result<std::vector<DirectoryEntry>> list_directory(const Path& dir) {
    std::error_code code;
    fs::directory_iterator listing(dir, code);
    if (code) return os_error(code);
    std::vector<DirectoryEntry> entries;
    for (fs::directory_iterator end; listing != end; listing.increment(code)) {
        if (code) return os_error(code);
        DirectoryEntry entry{listing->path(), {}};
        auto status = link_status(entry.path);
        // Removed since it was listed: no longer an entry.
        if (status && status->type == FileType::missing) continue;
        if (status)
            entry.status = *status;
        else
            entry.status.type = FileType::other;
        entries.push_back(std::move(entry));
    }
    if (code) return os_error(code);
    return entries;
}

Result<std::optional<Path>> first_directory_entry(const Path& dir) {
    std::error_code code;
    std::filesystem::directory_iterator listing(dir, code);
    if (code) return errno_error(code.value());
    if (listing == std::filesystem::directory_iterator()) return std::optional<Path>();
    return std::optional<Path>(listing->path());
}

Status create_directories(const Path& path) {
    std::error_code code;
    std::shared_lock creating(file_creation_lock());
    fs::create_directories(path, code);
    if (code) return os_error(code);
    return success();
}

Status rename_path(const Path& from, const Path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return errno_error(errno);
    return success();
}

Status remove_file(const Path& path) {
    if (::remove(path.c_str()) != 0) return errno_error(errno);
    return success();
}

Status remove_tree(const Path& path) {
    std::error_code code;
    if (fs::remove_all(path, code) != static_cast<std::uintmax_t>(-1) && !code) return success();
    // Read-only directories made by an archive would otherwise block every
    // later download. The walk never follows a link, and the mode of a link
    // is never changed (that would change its target's).
    if (fs::is_directory(fs::symlink_status(path, code))) {
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, code);
        for (fs::recursive_directory_iterator it(path, code), end; !code && it != end; it.increment(code)) {
            std::error_code ignored;
            if (!fs::is_symlink(it->symlink_status(ignored)))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    } else {
        fs::permissions(path, fs::perms::owner_write, fs::perm_options::add | fs::perm_options::nofollow,
                        code);
    }
    code.clear();
    fs::remove_all(path, code);
    if (code) return os_error(code);
    return success();
}

Result<std::string> read_file(const Path& path, std::size_t limit) {
    OwnedHandle file = open_retrying(path, O_RDONLY);
    if (!file.valid()) return errno_error(errno).with_kind(ErrorKind::not_opened);
    std::string content;
    const int error = posix::read_all(descriptor(file), content, limit);
    if (error != 0) return errno_error(error);
    if (content.size() > limit)
        return ChainedError("file is larger than " + std::to_string(limit) + " bytes", ErrorKind::too_large);
    return content;
}

Status write_file(const Path& path, std::string_view content) {
    OwnedHandle file;
    {
        std::shared_lock creating(file_creation_lock());
        file = open_retrying(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    }
    if (!file.valid()) return errno_error(errno);
    int error = write_all(descriptor(file), content);
    if (error == 0) error = sync_descriptor(descriptor(file));
    if (auto closed = file.close(); !closed && error == 0) return closed.error();
    if (error != 0) return errno_error(error);
    return success();
}

Status write_new_file(const Path& path, std::string_view content, std::filesystem::perms mode) {
    const auto bits = static_cast<mode_t>(mode & std::filesystem::perms::mask);
    OwnedHandle file;
    {
        std::shared_lock creating(file_creation_lock());
        // The umask can only narrow the bits; fchmod below sets them exactly.
        file = open_retrying(path, O_WRONLY | O_CREAT | O_EXCL, bits & 0777);
    }
    if (!file.valid()) return errno_error(errno).with_kind(ErrorKind::not_created);
    int error = ::fchmod(descriptor(file), bits) == 0 ? 0 : errno;
    if (error == 0) error = write_all(descriptor(file), content);
    if (error == 0) error = sync_descriptor(descriptor(file));
    Status closed = file.close();
    if (error == 0 && closed) return success();
    ::unlink(path.c_str());
    if (error != 0) return errno_error(error);
    return closed;
}

// ---- bringing new files to disk -----------------------------------------

void TreeSync::written(const Path& file) {
    // Starts the writeback of the file's dirty pages and returns without
    // waiting for the disk; the final sync then finds most of it done.
    OwnedHandle opened = open_retrying(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (opened.valid()) (void)::sync_file_range(descriptor(opened), 0, 0, SYNC_FILE_RANGE_WRITE);
}

Status TreeSync::finish() {
    // One sync of the file system that holds the tree, not one per file:
    // every fsync makes the disk flush its cache (a few milliseconds each,
    // seconds for the few hundred files of a runtime), syncfs does so once.
    // It also writes what others left unwritten there, which the kernel's
    // limits on dirty pages keep bounded.
    OwnedHandle folder = open_retrying(root_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!folder.valid()) return errno_error(errno);
    if (::syncfs(descriptor(folder)) != 0) return errno_error(errno);
    return success();
}

Status sync_directory(const Path& dir) {
    OwnedHandle folder = open_retrying(dir, O_RDONLY | O_DIRECTORY);
    if (!folder.valid()) return errno_error(errno);
    if (int error = sync_descriptor(descriptor(folder)); error != 0) return errno_error(error);
    return success();
}

namespace {
// Guards alive, and the umask before the first.
std::size_t private_creations = 0;
mode_t umask_before_private = 0;
}  // namespace

// Under the exclusive hold of the creation lock, so that no library's
// momentary reading of the umask interleaves with these changes.
PrivateFileCreation::PrivateFileCreation() {
    std::unique_lock alone(file_creation_lock());
    if (private_creations++ > 0) return;
    umask_before_private = ::umask(022);
    ::umask(umask_before_private | 022);
}

PrivateFileCreation::~PrivateFileCreation() {
    std::unique_lock alone(file_creation_lock());
    if (--private_creations == 0) ::umask(umask_before_private);
}

Status give_owner_of(const Path& like, const Path& file) {
    struct stat model {
    }, current{};
    if (::stat(like.c_str(), &model) != 0 || ::lstat(file.c_str(), &current) != 0) return errno_error(errno);
    if (model.st_uid == current.st_uid && model.st_gid == current.st_gid) return success();
    if (::lchown(file.c_str(), model.st_uid, model.st_gid) != 0) return errno_error(errno);
    return success();
}

// ---- bounded reads of files others write ---------------------------------

Result<std::string> read_regular_file(const Path& path, std::size_t size_limit) {
    const ChainedError not_regular("not a regular file");
    // Checked before opening as well: opening a device can have effects.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return not_regular;
    OwnedHandle file = open_retrying(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!file.valid()) return errno_error(errno).with_kind(ErrorKind::not_opened);
    int error = ::fstat(descriptor(file), &st) == 0 ? 0 : errno;
    const bool regular = error == 0 && S_ISREG(st.st_mode);
    std::string bytes;
    if (regular) error = posix::read_all(descriptor(file), bytes, size_limit);
    if (error != 0) return errno_error(error);
    if (!regular) return not_regular;
    if (bytes.size() > size_limit)
        return ChainedError("larger than " + std::to_string(size_limit) + " bytes", ErrorKind::too_large);
    return bytes;
}

std::optional<std::string> unkept_entry_name(const Path&) { return std::nullopt; }

bool says_disk_full(const ChainedError& error) {
    static const std::string full = errno_error(ENOSPC).message();
    for (const ChainedError* e = &error; e != nullptr; e = e->cause())
        if (e->message() == full) return true;
    return false;
}

}  // namespace tovik::platform
