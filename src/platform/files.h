// The file services: every operation that opens, creates, renames,
// removes, lists or stamps a path goes through these. On Windows they hand
// the system the extended-length form of each path (so paths beyond 260
// characters work without the system's long-path policy, and a name is
// taken as written), and they never follow a reparse point (symbolic link,
// junction, mount point) where they walk or remove a tree. Implemented by
// files_posix.cpp and files_windows.cpp; the walk is shared (files.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/path.h"

namespace tovik::platform {

enum class FileType {
    missing,    // nothing there
    file,       // a regular file
    directory,  // a real directory
    link,       // a symbolic link, junction or other reparse point, itself
    other,      // a device, FIFO, socket
};

struct FileStatus {
    FileType type = FileType::missing;
    std::uintmax_t size = 0;  // of a file
    std::filesystem::file_time_type modified{};
    std::filesystem::perms permissions = std::filesystem::perms::unknown;
};

// What `path` leads to, links followed (a dangling link is missing). A
// path that does not exist is no error: its type is `missing`. The error is
// the operating system's.
[[nodiscard]] Result<FileStatus> file_status(const Path& path);

// The entry at `path` itself: a link is a link.
[[nodiscard]] Result<FileStatus> link_status(const Path& path);

struct DirectoryEntry {
    Path path;          // the listed directory joined with the entry's name
    FileStatus status;  // the entry itself, as link_status gives it
};

// The entries of a directory ("." and ".." left out), in the file system's
// order. The error is the operating system's.
[[nodiscard]] Result<std::vector<DirectoryEntry>> list_directory(const Path& dir);

// The first entry of a directory in the file system's order ("." and ".."
// left out), as `dir` joined with its name; nothing when it is empty. Holds
// beyond 260 characters on every host (the C runtime's listing of the
// Windows build stops there and lists another directory instead). The
// error is the operating system's.
[[nodiscard]] Result<std::optional<Path>> first_directory_entry(const Path& dir);

// Visits every entry below `dir`, parents before their content, never
// descending into a link. Directories that cannot be listed are passed
// over; the first such error is returned after the walk.
Status walk_tree(const Path& dir, const std::function<void(const DirectoryEntry&)>& visit);

// Makes the directory with every missing parent; an existing directory is
// success.
[[nodiscard]] Status create_directories(const Path& path);

// Renames a file or directory; a file at `to` is replaced.
[[nodiscard]] Status rename_path(const Path& from, const Path& to);

// Removes one file, link or empty directory.
[[nodiscard]] Status remove_file(const Path& path);

// Removes `path` with everything below it, in one bounded pass: a link is
// removed itself, never what it leads to; read-only entries are made
// writable first; names are taken as the directory lists them (on Windows
// "dot.", "sp " and "aux.txt" too). Nothing there is success. What cannot
// be removed stays and the first error is returned; nothing is retried.
[[nodiscard]] Status remove_tree(const Path& path);

// Reads the whole file. One that cannot be opened is an error of kind
// ErrorKind::not_opened, one longer than `limit` bytes an error of kind
// ErrorKind::too_large; any other failure is the operating system's error.
[[nodiscard]] Result<std::string> read_file(const Path& path,
                                            std::size_t limit = std::numeric_limits<std::size_t>::max());

// Writes `content` over the file where it is (created where missing,
// emptied first) and brings it to disk: not atomic, but it needs no right
// to the directory.
[[nodiscard]] Status write_file(const Path& path, std::string_view content);

// Reads a whole file that someone else writes into the cache, links
// followed: only a regular file, opened without blocking (a FIFO does not
// hang the launcher), of at most `size_limit` bytes (a link to an endless
// device does not flood it). The errors are of the kinds read_file gives;
// anything but a regular file is a plain read error.
[[nodiscard]] Result<std::string> read_regular_file(const Path& path, std::size_t size_limit);

// Makes `path`, which must not exist yet, with `content` and the
// permissions `mode` from the start (never wider, whatever the umask), and
// flushes it to disk before returning; the first half of an atomic
// replacement. The error is the operating system's: of kind
// ErrorKind::not_created where the file could not be made at all; a file
// made but not written whole is removed again.
[[nodiscard]] Status write_new_file(const Path& path, std::string_view content, std::filesystem::perms mode);

// Whether `error`, or one of its causes, is the system's word that the disk
// is full (no space, or no inode, left on it).
bool says_disk_full(const ChainedError& error);

// ---- bringing new files to disk -----------------------------------------
// A file the system has taken is not yet on the disk: after a power cut or
// a crash of the machine it may be empty or short (file systems allocate
// late), while a marker removed later may already be gone. What is counted
// complete is brought to disk first.

// Brings a tree of files this process has just written to disk. Each file
// is announced as soon as it is complete, which starts its way to disk
// while the caller goes on (Linux: the writeback of its pages begins;
// Windows: its buffers are flushed), so that most of the writing overlaps
// the caller's other work; `finish` then waits for the rest.
class TreeSync {
public:
    explicit TreeSync(Path root) : root_(std::move(root)) {}

    // `file`, below the root, is complete. Never fails: a failure shows in
    // `finish`.
    void written(const Path& file);

    // Returns once every file and directory below the root, and the root
    // itself, are on the disk. The error is the operating system's.
    [[nodiscard]] Status finish();

private:
    Path root_;
    std::optional<ChainedError> first_error_;  // of `written`, where it can fail
};

// Brings the entries of the directory (files made, renamed or removed in
// it) to disk. The error is the operating system's.
[[nodiscard]] Status sync_directory(const Path& dir);

// ---- file creation ------------------------------------------------------

// Some libraries read the process umask by setting it to 0 for a moment;
// those calls (the archive writer's) are made under an exclusive hold of
// this lock. The file services (here and in own_files.h) take a shared
// hold themselves around every creation, so nothing is ever created with
// the umask at 0; their callers never take it (a second shared hold on one
// thread is undefined, and deadlocks once a writer waits between the two).
inline std::shared_mutex& file_creation_lock() {
    static std::shared_mutex lock;
    return lock;
}

// While one of these lives, nothing this process creates is writable by
// group or others, whatever umask the caller gave (a umask of 0 would make
// the cache, and the runtime it then starts, anyone's to change). The umask
// is the process's: the first guard narrows it, the last one puts it back,
// before any program is started with it. Nothing on Windows, where a new
// file takes its directory's access rules.
class PrivateFileCreation {
public:
    PrivateFileCreation();
    ~PrivateFileCreation();
    PrivateFileCreation(const PrivateFileCreation&) = delete;
    PrivateFileCreation& operator=(const PrivateFileCreation&) = delete;
};

// Gives `file` (not followed if a link) the owner and group of `like` where
// they differ; the error is the operating system's (only root may give a
// file away). Nothing to do on Windows, where a replacement keeps the
// access rules of its directory.
[[nodiscard]] Status give_owner_of(const Path& like, const Path& file);

// Why the file system would not keep the name of an archive entry as
// written (on Windows: a device name, a trailing dot or space, a colon or
// another character it refuses in names), or nothing when it keeps it.
std::optional<std::string> unkept_entry_name(const Path& name);

}  // namespace tovik::platform
