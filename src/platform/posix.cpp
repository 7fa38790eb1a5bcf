// POSIX implementation of the platform services.
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/os_error.h"
#include "base/utf8.h"
#include "platform/directory.h"
#include "platform/loopback_listeners.h"
#include "platform/platform.h"

extern char** environ;

namespace tovik::platform {
namespace {

std::mutex& stdout_lock() {
    static std::mutex lock;
    return lock;
}

// Writes the whole text; 0, or the errno of the failure. A descriptor our
// caller left non-blocking is waited for rather than failed.
int write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd ready{fd, POLLOUT, 0};
                if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
            }
            return errno;
        }
        if (n == 0) return EIO;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

}  // namespace

std::string_view os_name() { return "linux"; }

std::string_view arch_name() {
#if defined(__x86_64__)
    return "x64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__arm__)
    return "arm";
#else
    return "unknown";
#endif
}

std::string_view editor_executable_name() { return "Tovik"; }
std::string_view java_executable_name() { return "java"; }

std::optional<std::string> path_to_utf8(const Path& path) {
    const std::string& text = path.native();
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::string path_display(const Path& path) { return lossy_utf8(path.native()); }

Path path_from_utf8(std::string_view text) { return Path(std::string(text)); }

bool same_file_name(std::string_view a, std::string_view b) { return a == b; }

EnvValue get_env(std::string_view name) {
    EnvValue result;
    const char* value = ::getenv(std::string(name).c_str());
    if (value == nullptr) return result;
    result.present = true;
    result.unicode = is_valid_utf8(value);
    if (result.unicode) result.text = value;
    return result;
}

Result<std::vector<std::string>> command_line_args(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (!is_valid_utf8(argv[i]))
            return ChainedError("invalid UTF-8 was detected in one or more arguments");
        args.emplace_back(argv[i]);
    }
    return args;
}

std::optional<Path> home_dir() {
    const char* home = ::getenv("HOME");
    if (home != nullptr && *home != '\0') return Path(home);
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0')
        return Path(found->pw_dir);
    return std::nullopt;
}

std::string current_dir_text() {
    std::error_code ec;
    Path cwd = std::filesystem::current_path(ec);
    if (ec) return {};
    return path_to_utf8(cwd).value_or(std::string());
}

Result<Path> current_exe() {
    char buffer[PATH_MAX + 1];
    ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n < 0) return errno_error(errno);
    return Path(std::string(buffer, static_cast<size_t>(n)));
}

Result<Path> final_path(const Path& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return errno_error(errno);
    Path result(resolved);
    ::free(resolved);
    return result;
}

Result<std::optional<Path>> first_directory_entry(const Path& dir) {
    std::error_code code;
    std::filesystem::directory_iterator listing(dir, code);
    if (code) return errno_error(code.value());
    if (listing == std::filesystem::directory_iterator()) return std::optional<Path>();
    return std::optional<Path>(listing->path());
}

std::optional<Path> process_image(std::uint64_t pid) {
    if (pid == 0 || pid > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buffer[PATH_MAX + 1];
    ssize_t n = ::readlink(link.c_str(), buffer, PATH_MAX);
    if (n < 0) return std::nullopt;
    std::string image(buffer, static_cast<size_t>(n));
    // A replaced or removed image is reported with this suffix.
    static constexpr std::string_view deleted = " (deleted)";
    if (image.size() > deleted.size() && image.ends_with(deleted))
        image.resize(image.size() - deleted.size());
    return Path(image);
}

namespace {

struct SpawnArgs {
    std::string program;
    std::vector<std::string> storage;
    std::vector<char*> argv;
};

SpawnArgs spawn_args(const Command& command) {
    SpawnArgs s;
    s.program = command.program.native();
    s.storage.push_back(s.program);
    for (const auto& a : command.args) s.storage.push_back(a);
    for (auto& a : s.storage) s.argv.push_back(a.data());
    s.argv.push_back(nullptr);
    return s;
}

// Highest descriptor number + 1 to close one by one where the kernel has no
// close_range; read before fork, since the child may only make plain calls.
int descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > (1u << 20))
        return 1 << 20;
    return static_cast<int>(limit.rlim_cur);
}

// Closes the descriptors from `first` to `last` (inclusive) in a forked child.
void close_descriptors(unsigned first, unsigned last, int limit) {
    if (first > last) return;
    if (::close_range(first, last, 0) == 0) return;
    for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(limit); ++fd)
        ::close(static_cast<int>(fd));
}

// In a forked child, before exec: every signal at its default and none
// blocked, whatever our caller left us (an ignored SIGCHLD breaks the
// program's own waits, an ignored SIGINT or a blocked SIGTERM makes it
// unstoppable). Only a hang-up the caller chose to ignore (nohup) stays
// ignored for a program that shares our terminal. Only plain calls here.
void reset_signals(bool keep_ignored_hangup) {
    struct sigaction to_default {};
    to_default.sa_handler = SIG_DFL;
    ::sigemptyset(&to_default.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGHUP && keep_ignored_hangup) continue;
        (void)::sigaction(sig, &to_default, nullptr);  // SIGKILL, SIGSTOP: refused, already default
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Whether SIGHUP is ignored in this process; read before fork.
bool hangup_ignored() {
    struct sigaction current {};
    return ::sigaction(SIGHUP, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// Every signal blocked in this thread until destroyed: a forked child runs
// none of our handlers before it has reset them.
class SignalsBlocked {
public:
    SignalsBlocked() {
        sigset_t all;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
    }
    ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t saved_;
};

// posix_spawn has no working-directory attribute in this libc version that
// we can rely on everywhere, so a changed directory goes through fork.
// A detached process gets the three standard descriptors only: a caller
// that waits for a pipe it gave us to close must not wait for the editor.
Result<pid_t> start_process(const Command& command, bool detached) {
    SpawnArgs s = spawn_args(command);
    const bool keep_ignored_hangup = !detached && hangup_ignored();
    const int limit = detached ? descriptor_limit() : 0;
    // An exec failure in the child is reported back through this pipe.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return errno_error(errno);
    // Descriptors a detached child keeps besides 0-2, in ascending order.
    std::vector<unsigned> keep = {static_cast<unsigned>(report[1])};
    for (auto handle : command.kept_handles)
        if (handle >= 3) keep.push_back(static_cast<unsigned>(handle));
    std::sort(keep.begin(), keep.end());
    std::string cwd = command.cwd ? command.cwd->native() : std::string();
    int null_fd = detached ? ::open("/dev/null", O_RDWR | O_CLOEXEC) : -1;
    if (detached && null_fd < 0) {
        int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        return errno_error(e);
    }
    std::optional<SignalsBlocked> blocked(std::in_place);
    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        if (null_fd >= 0) ::close(null_fd);
        return errno_error(e);
    }
    if (pid == 0) {
        ::close(report[0]);
        if (detached) {
            ::setsid();
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
            // Everything else goes, except the (close-on-exec) report pipe
            // and the kept lock handles.
            unsigned next = 3;
            for (unsigned fd : keep) {
                if (fd < next) continue;
                close_descriptors(next, fd - 1, limit);
                next = fd + 1;
            }
            close_descriptors(next, ~0u, limit);
        }
        reset_signals(keep_ignored_hangup);
        // The program holds these locks for as long as it runs.
        for (auto handle : command.kept_handles) ::fcntl(static_cast<int>(handle), F_SETFD, 0);
        int code = 0;
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            code = errno;
        } else {
            ::execve(s.program.c_str(), s.argv.data(), environ);
            code = errno;
        }
        (void)!::write(report[1], &code, sizeof code);
        ::_exit(127);
    }
    blocked.reset();
    ::close(report[1]);
    if (null_fd >= 0) ::close(null_fd);
    int child_error = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &child_error, sizeof child_error);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof child_error)) {
        int status;
        ::waitpid(pid, &status, 0);
        return errno_error(child_error);
    }
    return pid;
}

}  // namespace

Status spawn_detached(const Command& command) {
    auto pid = start_process(command, true);
    if (!pid) return pid.error();
    // Reap it from a thread that does not keep the launcher alive: a
    // detached child that outlives us is adopted by init.
    std::thread([p = *pid] {
        int status;
        ::waitpid(p, &status, 0);
    }).detach();
    return success();
}

Status spawn_detached_from_console(const Command& command) { return spawn_detached(command); }

namespace {

// The foreground program we wait for, and a SIGTERM that came before it
// had a pid. Lock-free atomics, read and written by the signal handler.
std::atomic<pid_t> g_waited_for{0};
std::atomic<bool> g_term_unsent{false};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

extern "C" void pass_on_term(int) {
    const int saved = errno;
    const pid_t pid = g_waited_for.load();
    if (pid > 0)
        ::kill(pid, SIGTERM);
    else
        g_term_unsent.store(true);
    errno = saved;
}

// While it lives, a SIGTERM to the launcher goes to the program it waits
// for (a service manager or `timeout` stopping us must not orphan the
// server), and the wait goes on until that program has ended.
class TermPassedOn {
public:
    TermPassedOn() {
        g_term_unsent.store(false);
        struct sigaction pass {};
        pass.sa_handler = pass_on_term;
        ::sigemptyset(&pass.sa_mask);
        pass.sa_flags = SA_RESTART;
        installed_ = ::sigaction(SIGTERM, &pass, &previous_) == 0;
    }
    void started(pid_t pid) {
        g_waited_for.store(pid);
        if (g_term_unsent.exchange(false)) ::kill(pid, SIGTERM);
    }
    // Called before the ended program is reaped, while its pid cannot be
    // anyone else's yet.
    void ended() { g_waited_for.store(0); }
    ~TermPassedOn() {
        g_waited_for.store(0);
        if (!installed_) return;
        ::sigaction(SIGTERM, &previous_, nullptr);
        // Asked to end before there was anyone to pass it on to.
        if (g_term_unsent.exchange(false)) ::raise(SIGTERM);
    }
    TermPassedOn(const TermPassedOn&) = delete;
    TermPassedOn& operator=(const TermPassedOn&) = delete;

private:
    struct sigaction previous_ {};
    bool installed_ = false;
};

}  // namespace

Result<int> run_and_wait(const Command& command) {
    TermPassedOn term;
    auto pid = start_process(command, false);
    if (!pid) return pid.error();
    term.started(*pid);
    siginfo_t ended{};
    while (::waitid(P_PID, static_cast<id_t>(*pid), &ended, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) return errno_error(errno);
    }
    term.ended();
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0) {
        if (errno != EINTR) return errno_error(errno);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

Result<std::vector<std::uint8_t>> random_bytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::getrandom(bytes.data() + done, count - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error(errno);
        }
        done += static_cast<size_t>(n);
    }
    return bytes;
}

void sleep_seconds(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

Result<void*> load_library(std::string_view name) {
    void* handle = ::dlopen(std::string(name).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* detail = ::dlerror();
        return ChainedError("failed to load " + std::string(name) + ": " +
                            (detail ? detail : "unknown error"));
    }
    return handle;
}

void* library_symbol(void* library, const char* name) { return ::dlsym(library, name); }

void FileLock::release() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));  // closing drops the lock
    handle_ = -1;
}

Status write_new_file(const Path& path, std::string_view content, std::filesystem::perms mode) {
    const auto bits = static_cast<mode_t>(mode & std::filesystem::perms::mask);
    int fd;
    do {
        // The umask can only narrow the bits; fchmod below sets them exactly.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, bits & 0777);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno_error(errno).with_kind(ErrorKind::not_created);
    int error = ::fchmod(fd, bits) == 0 ? 0 : errno;
    if (error == 0) error = write_all(fd, content);
    while (error == 0 && ::fsync(fd) != 0)
        if (errno != EINTR) error = errno;
    if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
    if (error == 0) return success();
    ::unlink(path.c_str());
    return errno_error(error);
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
        const int fd = static_cast<int>(*handle);
        if (int e = take_lock(fd, mode, true); e != 0) {
            ::close(fd);
            return errno_error(e);
        }
        if (still_at_path(fd, path)) return FileLock(fd);
        ::close(fd);
    }
}

Result<std::optional<FileLock>> try_lock_file(const Path& path, bool create_missing) {
    for (;;) {
        auto handle = open_own_file(path, create_missing);
        if (!handle) return handle.error();
        const int fd = static_cast<int>(*handle);
        if (int e = take_lock(fd, LockMode::exclusive, false); e != 0) {
            ::close(fd);
            if (e == EWOULDBLOCK) return std::optional<FileLock>();
            return errno_error(e);
        }
        if (still_at_path(fd, path)) return std::optional<FileLock>(FileLock(fd));
        ::close(fd);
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

Result<std::intptr_t> open_own_file(const Path& path, bool create_missing) {
    const OwnFileRules rules = own_file_rules(path);
    // A few rounds: whatever stands in the way is removed, and someone may
    // put something there again in between.
    for (int round = 0; round < 4; ++round) {
        int fd;
        do {
            // Never while a library has the umask at 0 (the mode is set below
            // anyway, but the file must not be open to others even briefly).
            std::shared_lock creating(file_creation_lock());
            fd = ::open(
                path.c_str(),
                O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (create_missing ? O_CREAT : 0),
                rules.mode);
        } while (fd < 0 && errno == EINTR);
        const int open_error = fd < 0 ? errno : 0;
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) != 0) {
                const int e = errno;
                ::close(fd);
                return errno_error(e);
            }
            if (is_own_file(st, rules)) {
                // Exactly the mode of the rules, whatever the umask made or an
                // older launcher left; only the owner may change it.
                if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != rules.mode) ::fchmod(fd, rules.mode);
                return static_cast<std::intptr_t>(fd);
            }
            ::close(fd);
        } else if (open_error == ENOENT && !create_missing) {
            return errno_error(open_error);
        }
        // Something other than our own file may stand there (a link, a FIFO,
        // another user's file): it is replaced. A failure with our own file
        // (a read-only cache) is the error.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            // Gone in between: again; a missing directory: the error.
            if (errno == ENOENT && open_error != ENOENT) continue;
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
    return errno_error(EAGAIN);
}

void close_own_file(std::intptr_t handle) {
    if (handle >= 0) ::close(static_cast<int>(handle));
}

Status touch_own_file(const Path& path) {
    auto handle = open_own_file(path, true);
    if (!handle) return handle.error();
    const int error = ::futimens(static_cast<int>(*handle), nullptr) == 0 ? 0 : errno;
    close_own_file(*handle);
    if (error != 0) return errno_error(error);
    return success();
}

// ---- bounded reads of files others write ---------------------------------

ReadFileResult read_regular_file(const Path& path, std::size_t size_limit) {
    ReadFileResult result;
    auto fail = [&](ReadFailure failure, ChainedError error) {
        result.bytes.clear();
        result.failure = ReadFileError{failure, std::move(error)};
        return result;
    };
    const ChainedError not_regular("not a regular file");
    // Checked before opening as well: opening a device can have effects.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return fail(ReadFailure::not_read, not_regular);
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(ReadFailure::not_opened, errno_error(errno));
    int error = ::fstat(fd, &st) == 0 ? 0 : errno;
    bool regular = error == 0 && S_ISREG(st.st_mode);
    char buffer[8192];
    while (error == 0 && regular && result.bytes.size() <= size_limit) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            result.bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            error = errno;
        }
    }
    ::close(fd);
    if (error != 0) return fail(ReadFailure::not_read, errno_error(error));
    if (!regular) return fail(ReadFailure::not_read, not_regular);
    if (result.bytes.size() > size_limit)
        return fail(ReadFailure::not_read,
                    ChainedError("larger than " + std::to_string(size_limit) + " bytes"));
    return result;
}

// ---- files in use by running processes -----------------------------------

std::vector<Path> running_process_paths() {
    std::vector<Path> paths;
    std::error_code code;
    for (std::filesystem::directory_iterator it("/proc", code), end; !code && it != end; it.increment(code)) {
        const std::string name = it->path().filename().native();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        for (const char* link : {"exe", "cwd"}) {
            char buffer[PATH_MAX + 1];
            const std::string at = "/proc/" + name + "/" + link;
            const ssize_t n = ::readlink(at.c_str(), buffer, PATH_MAX);
            if (n <= 0) continue;  // ended, or another user's
            std::string target(buffer, static_cast<size_t>(n));
            // A removed file or directory is reported with this suffix.
            static constexpr std::string_view deleted = " (deleted)";
            if (target.size() > deleted.size() && target.ends_with(deleted))
                target.resize(target.size() - deleted.size());
            paths.emplace_back(std::move(target));
        }
    }
    return paths;
}

bool file_open_elsewhere(const Path&) { return false; }

Status write_stdout(std::string_view text) {
    std::lock_guard<std::mutex> guard(stdout_lock());
    const int error = write_all(1, text);
    if (error == 0) return success();
    return ChainedError("failed to write to standard output: " + errno_error(error).message(),
                        error == EPIPE ? ErrorKind::output_closed : ErrorKind::output_failed);
}

bool write_stderr(std::string_view text) { return write_all(2, text) == 0; }

Result<std::string> read_stdin() {
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return text;
        } else if (errno != EINTR) {
            return errno_error(errno);
        }
    }
}

bool stderr_is_terminal() { return ::isatty(2) == 1; }

// Terminals here take escape sequences; TERM=dumb is the caller's to check.
bool stderr_moves_cursor() { return true; }

std::optional<int> stderr_columns() {
    winsize size{};
    if (::ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return static_cast<int>(size.ws_col);
    return std::nullopt;
}

void open_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open() takes the lowest free number, which is this one; without a
        // null device a directory still holds the place (writes to it fail).
        int opened = ::open("/dev/null", O_RDWR);
        if (opened < 0) opened = ::open("/", O_RDONLY | O_DIRECTORY);
        if (opened > fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

void init_process() {
    // A closed pipe on standard output is a write error, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    // With SIGCHLD ignored (as some callers leave it) the system reaps our
    // children itself and waiting for the server fails.
    ::signal(SIGCHLD, SIG_DFL);
}

void use_utf8_locale() {
    static std::once_flag once;
    std::call_once(once, [] {
        // UTF-8 names in archives convert only under a UTF-8 character type.
        if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) std::setlocale(LC_CTYPE, "");
    });
}

// ---- loopback connection to a running editor ------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, for poll().
int millis_left(Clock::time_point deadline) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 60000));
}

// Waits until `fd` is writable; 1, 0 on time-out, or -1 with errno set.
int wait_writable(int fd, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, millis_left(deadline));
        if (ready >= 0 || errno != EINTR) return ready;
    }
}

struct DescriptorCloser {
    int fd;
    ~DescriptorCloser() { ::close(fd); }
};

// The listening TCP sockets, from the kernel's socket diagnostics: only the
// listening ones are walked, however many connections the machine has.
Result<std::vector<ListeningSocket>> diagnosed_listeners(bool with_ipv4) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return errno_error(errno);
    DescriptorCloser closer{fd};
    std::vector<ListeningSocket> found;
    for (const int family : {AF_INET, AF_INET6}) {
        if (family == AF_INET && !with_ipv4) continue;
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } query{};
        query.header.nlmsg_len = sizeof query;
        query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        query.request.sdiag_family = static_cast<std::uint8_t>(family);
        query.request.sdiag_protocol = IPPROTO_TCP;
        query.request.idiag_states = 1u << 10;  // TCP_LISTEN
        if (::send(fd, &query, sizeof query, 0) < 0) return errno_error(errno);
        alignas(nlmsghdr) char buffer[16384];
        for (bool done = false; !done;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return errno_error(n < 0 ? errno : EIO);
            auto length = static_cast<unsigned>(n);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length);
                 h = NLMSG_NEXT(h, length)) {
                if (h->nlmsg_type == NLMSG_DONE) {
                    done = true;
                    break;
                }
                if (h->nlmsg_type == NLMSG_ERROR) {
                    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                    return errno_error(error->error < 0 ? -error->error : EIO);
                }
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
                const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                ListeningSocket socket;
                socket.ipv6 = m->idiag_family == AF_INET6;
                std::memcpy(socket.address.data(), m->id.idiag_src, socket.ipv6 ? 16 : 4);
                socket.port = ntohs(m->id.idiag_sport);
                socket.owner = m->idiag_inode;
                socket.uid = m->idiag_uid;
                found.push_back(socket);
            }
        }
    }
    return found;
}

// The same from /proc/net/tcp and tcp6, where socket diagnostics are not
// available (the kernel module missing, a sandbox refusing netlink).
Result<std::vector<ListeningSocket>> listed_listeners(bool with_ipv4) {
    std::vector<ListeningSocket> found;
    for (const bool ipv6 : {false, true}) {
        if (!ipv6 && !with_ipv4) continue;
        const char* table = ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp";
        const int fd = ::open(table, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (ipv6 && errno == ENOENT) continue;  // IPv6 is off
            return errno_error(errno);
        }
        DescriptorCloser closer{fd};
        std::string text;
        char buffer[16384];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno_error(errno);
            text.append(buffer, static_cast<size_t>(n));
        }
        // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...",
        // the address as the kernel's 32-bit words in hexadecimal.
        std::istringstream lines(text);
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string slot, local, remote, state, queues, timer, retransmits;
            std::uint64_t uid = 0, timeout = 0, inode = 0;
            if (!(words >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                  timeout >> inode))
                continue;
            const auto colon = local.find(':');
            const std::size_t words_of_address = ipv6 ? 4 : 1;
            if (state != "0A" || colon != 8 * words_of_address) continue;
            ListeningSocket socket;
            socket.ipv6 = ipv6;
            for (std::size_t i = 0; i < words_of_address; ++i) {
                const auto word = static_cast<std::uint32_t>(std::stoul(local.substr(8 * i, 8), nullptr, 16));
                std::memcpy(socket.address.data() + 4 * i, &word, 4);
            }
            socket.port = static_cast<int>(std::stoul(local.substr(colon + 1), nullptr, 16));
            socket.owner = inode;
            socket.uid = uid;
            found.push_back(socket);
        }
    }
    return found;
}

// Whether process `pid` holds a descriptor of each of `sockets`; the walk
// ends as soon as all are found (an editor holds many descriptors).
Result<bool> holds_sockets(std::uint64_t pid, const std::vector<ListeningSocket>& sockets) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return errno_error(errno);
    std::vector<bool> found(sockets.size(), false);
    std::size_t missing = sockets.size();
    static constexpr std::string_view prefix = "socket:[";
    while (missing > 0) {
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) break;
        if (entry->d_name[0] == '.') continue;
        char target[64];
        const ssize_t n = ::readlinkat(::dirfd(listing), entry->d_name, target, sizeof target - 1);
        if (n <= static_cast<ssize_t>(prefix.size()) || std::string_view(target, prefix.size()) != prefix)
            continue;
        target[n] = '\0';
        const std::uint64_t inode = std::strtoull(target + prefix.size(), nullptr, 10);
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            if (!found[i] && sockets[i].owner == inode) {
                found[i] = true;
                --missing;
            }
        }
    }
    ::closedir(listing);
    return missing == 0;
}

}  // namespace

std::string loopback_text(Loopback address, int port) {
    return (address == Loopback::ipv4 ? "127.0.0.1:" : "[::1]:") + std::to_string(port);
}

void TcpConnection::close() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

Result<TcpConnection> connect_loopback(Loopback address, int port, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    sockaddr_in ipv4{};
    sockaddr_in6 ipv6{};
    const sockaddr* peer;
    socklen_t peer_length;
    if (address == Loopback::ipv4) {
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(static_cast<std::uint16_t>(port));
        ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        peer = reinterpret_cast<const sockaddr*>(&ipv4);
        peer_length = sizeof ipv4;
    } else {
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_port = htons(static_cast<std::uint16_t>(port));
        ipv6.sin6_addr = in6addr_loopback;
        peer = reinterpret_cast<const sockaddr*>(&ipv6);
        peer_length = sizeof ipv6;
    }
    const int fd = ::socket(peer->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errno_error(errno);
    TcpConnection connection(fd, address, port);
    int error = ::connect(fd, peer, peer_length) == 0 ? 0 : errno;
    if (error == EINPROGRESS) {
        const int ready = wait_writable(fd, deadline);
        if (ready == 0)
            return ChainedError("timed out connecting to " + loopback_text(address, port),
                                ErrorKind::timeout);
        socklen_t length = sizeof error;
        if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    }
    if (error != 0) return errno_error(error);
    return connection;
}

std::optional<std::string> listener_not_owned_by(const TcpConnection& connection, std::uint64_t pid) {
    const bool ipv4 = connection.address() == Loopback::ipv4;
    const std::string where = ipv4 ? "127.0.0.1" : "::1";
    auto listening = diagnosed_listeners(ipv4);
    if (!listening) listening = listed_listeners(ipv4);
    if (!listening) return "the listeners on " + where + " cannot be listed: " + listening.error().message();
    const auto takers = listeners_taking(*listening, connection.address(), connection.port());
    if (takers.empty()) return "the system lists no listener on " + where;
    const auto own_uid = static_cast<std::uint64_t>(::geteuid());
    for (const auto& taker : takers)
        if (taker.uid != own_uid)
            return "the listener on " + where + " belongs to user " + std::to_string(taker.uid);
    auto held = holds_sockets(pid, takers);
    if (!held)
        return "the descriptors of process " + std::to_string(pid) +
               " cannot be read: " + held.error().message();
    if (!*held) return "the listener on " + where + " is not a socket of process " + std::to_string(pid);
    return std::nullopt;
}

Status send_all(const TcpConnection& connection, std::string_view bytes, std::chrono::milliseconds limit) {
    const int fd = static_cast<int>(connection.handle());
    const auto deadline = Clock::now() + limit;
    while (!bytes.empty()) {
        const int ready = wait_writable(fd, deadline);
        if (ready < 0) return errno_error(errno);
        if (ready == 0)
            return ChainedError(
                "timed out writing to " + loopback_text(connection.address(), connection.port()),
                ErrorKind::timeout);
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return errno_error(n < 0 ? errno : EPIPE);
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return success();
}

}  // namespace tovik::platform
