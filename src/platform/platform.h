// The operating-system services the launcher uses. Implemented by
// posix.cpp (Linux and other POSIX hosts) and windows.cpp; nothing outside
// this folder includes system headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tovik::platform {

using Path = std::filesystem::path;

// ---- identity of the host ----------------------------------------------

// "windows" or "linux": the operating-system segment of artefact URLs.
std::string_view os_name();
// "x64", "aarch64", ...: the processor segment of artefact URLs.
std::string_view arch_name();
// File name of the editor executable ("Tovik.exe" / "Tovik").
std::string_view editor_executable_name();
// File name of the Java runtime's launcher ("java.exe" / "java").
std::string_view java_executable_name();

// ---- text and paths -----------------------------------------------------

// The path as UTF-8, or nothing when it is not valid Unicode.
std::optional<std::string> path_to_utf8(const Path& path);
// The path as UTF-8 with unconvertible parts replaced by U+FFFD.
std::string path_display(const Path& path);
Path path_from_utf8(std::string_view text);
// Whether two names of one directory level name the same entry as the file
// system compares them: without regard to letter case on Windows, byte for
// byte elsewhere. UTF-8.
bool same_file_name(std::string_view a, std::string_view b);

// ---- process environment -----------------------------------------------

struct EnvValue {
    bool present = false;  // the variable is set
    bool unicode = true;   // its value is valid Unicode (meaningful when present)
    std::string text;      // the value, when present and Unicode
};
EnvValue get_env(std::string_view name);

// The command-line words after the program name, as UTF-8. On Windows the
// process command line is split by the C runtime rules; elsewhere argv.
// A word that is not valid Unicode is an error.
Result<std::vector<std::string>> command_line_args(int argc, char** argv);

// The user's profile directory, or nothing.
std::optional<Path> home_dir();
// The current directory as text; empty when unreadable or not Unicode.
std::string current_dir_text();
// The path of the running executable, as the system reports it.
Result<Path> current_exe();

// The fully resolved path of an existing file or directory (links
// followed), in plain form where that names the same file. The error is
// the operating system's.
Result<Path> final_path(const Path& path);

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
// released process in a session of its own already.)
Status spawn_detached_from_console(const Command& command);

// Starts `command` with inherited standard handles and waits for it, with
// no time limit. Returns its exit code. On POSIX a SIGTERM to the launcher
// meanwhile is passed on to it, and the wait goes on.
Result<int> run_and_wait(const Command& command);

// ---- loopback connection to a running editor ---------------------------

// The two loopback addresses. "localhost" means both and is loopback by
// definition, so they are connected to directly: no resolver and no hosts
// file take part.
enum class Loopback { ipv4, ipv6 };

// "127.0.0.1:PORT" or "[::1]:PORT".
std::string loopback_text(Loopback address, int port);

// A connected TCP socket, closed when destroyed.
class TcpConnection {
public:
    TcpConnection() = default;
    TcpConnection(std::intptr_t handle, Loopback address, int port)
        : handle_(handle), address_(address), port_(port) {}
    TcpConnection(TcpConnection&& other) noexcept { *this = std::move(other); }
    TcpConnection& operator=(TcpConnection&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = other.handle_;
            address_ = other.address_;
            port_ = other.port_;
            other.handle_ = -1;
        }
        return *this;
    }
    ~TcpConnection() { close(); }

    std::intptr_t handle() const { return handle_; }
    Loopback address() const { return address_; }
    int port() const { return port_; }

private:
    void close();
    std::intptr_t handle_ = -1;
    Loopback address_ = Loopback::ipv4;
    int port_ = 0;
};

// Connects to `address`:`port`. Running out of `limit` is an error of kind
// ErrorKind::timeout; a refusal is the operating system's error.
[[nodiscard]] Result<TcpConnection> connect_loopback(Loopback address, int port,
                                                     std::chrono::milliseconds limit);

// Nothing when the socket listening at the far end of `connection` belongs
// to process `pid` (and, on POSIX, to our own user); otherwise why not, or
// why the owner cannot be told, as a short text naming the address. Any
// local user can listen on the loopback address the editor left free at the
// editor's port, so nothing may be written before this is known.
std::optional<std::string> listener_not_owned_by(const TcpConnection& connection, std::uint64_t pid);

// Writes all of `bytes`; running out of `limit` is an error of kind
// ErrorKind::timeout. Nothing is read.
[[nodiscard]] Status send_all(const TcpConnection& connection, std::string_view bytes,
                              std::chrono::milliseconds limit);

// ---- miscellany ---------------------------------------------------------

// Bytes from the operating system's preferred random source.
Result<std::vector<std::uint8_t>> random_bytes(std::size_t count);

void sleep_seconds(double seconds);

// Shared libraries loaded on first use (on hosts where the heavy libraries
// are shared objects), so the open path does not pay for them at start-up.
Result<void*> load_library(std::string_view name);
void* library_symbol(void* library, const char* name);

// ---- files ---------------------------------------------------------------

// Makes `path`, which must not exist yet, with `content` and the
// permissions `mode` from the start (never wider, whatever the umask), and
// flushes it to disk before returning; the first half of an atomic
// replacement. The error is the operating system's: of kind
// ErrorKind::not_created where the file could not be made at all; a file
// made but not written whole is removed again.
[[nodiscard]] Status write_new_file(const Path& path, std::string_view content, std::filesystem::perms mode);

// ---- file locks ---------------------------------------------------------

// A lock on a file, held until the handle is destroyed: exclusive, it keeps
// two launchers from fetching the same artefact at once; shared, it marks
// a version as in use by a running server.
class FileLock {
public:
    FileLock() = default;
    explicit FileLock(std::intptr_t handle) : handle_(handle) {}
    FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
    FileLock& operator=(FileLock&& other) noexcept {
        if (this != &other) {
            release();
            handle_ = other.handle_;
            other.handle_ = -1;
        }
        return *this;
    }
    ~FileLock() { release(); }
    // The handle that holds the lock (for Command::kept_handles).
    std::intptr_t native_handle() const { return handle_; }

private:
    void release();
    std::intptr_t handle_ = -1;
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
// error. Returns the open handle (closed with close_own_file).
[[nodiscard]] Result<std::intptr_t> open_own_file(const Path& path, bool create_missing = true);
void close_own_file(std::intptr_t handle);

// Sets the modification time of the launcher's own file `path` to now,
// creating it when missing (open_own_file). The error is the operating
// system's.
[[nodiscard]] Status touch_own_file(const Path& path);

// ---- bounded reads of files others write ---------------------------------

// Why read_regular_file failed: the file could not be opened, or it is not
// a regular file, too large or unreadable.
enum class ReadFailure { not_opened, not_read };
struct ReadFileError {
    ReadFailure failure;
    ChainedError error;
};
struct ReadFileResult {
    std::string bytes;  // empty on failure
    std::optional<ReadFileError> failure;
};

// Reads a whole file that someone else writes into the cache, links
// followed: only a regular file, opened without blocking (a FIFO does not
// hang the launcher), of at most `size_limit` bytes (a link to an endless
// device does not flood it).
[[nodiscard]] ReadFileResult read_regular_file(const Path& path, std::size_t size_limit);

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

// ---- file creation ------------------------------------------------------

// Some libraries read the process umask by setting it to 0 for a moment;
// they do so under an exclusive hold of this lock. Files and directories
// made while such a library may run on another thread are made under a
// shared hold, so none is ever created with the umask at 0.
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

// ---- console ------------------------------------------------------------

// One write call per text, under a process-wide lock: lines of different
// threads never interleave. Failures are reported, never fatal; a failed
// write to standard output is an error of kind output_failed, or
// output_closed when the reading end of a pipe was closed.
Status write_stdout(std::string_view text);
// All of standard input, as bytes (empty when there is none). A console
// gives the text typed up to Ctrl+D (POSIX) or Ctrl+Z (Windows) as UTF-8.
Result<std::string> read_stdin();
bool write_stderr(std::string_view text);
bool stderr_is_terminal();
// Whether the terminal on standard error takes cursor movements (escape
// sequences); a console without them gets plain lines.
bool stderr_moves_cursor();
// Width of the terminal on standard error, or nothing.
std::optional<int> stderr_columns();

// Makes sure the three standard descriptors (handles on Windows) are open,
// on the null device where they are not, so that no file the program opens
// later takes the place of one and receives its output. Called first thing
// in main, before anything else is opened.
void open_standard_descriptors();

// Sets up the process for the program: on Windows it asks what the
// consoles take (changing nothing); on POSIX, SIGPIPE ignored and SIGCHLD at
// its default.
void init_process();

// Makes the C library convert UTF-8 names (archive entries); called once
// before the first unpacking, not at start-up, where it would cost every run.
void use_utf8_locale();

}  // namespace tovik::platform
