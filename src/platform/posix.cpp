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

// posix_spawn has no working-directory attribute in this libc version that
// we can rely on everywhere, so a changed directory goes through fork.
// A detached process gets the three standard descriptors only: a caller
// that waits for a pipe it gave us to close must not wait for the editor.
Result<pid_t> start_process(const Command& command, bool detached) {
    SpawnArgs s = spawn_args(command);
    const int limit = detached ? descriptor_limit() : 0;
    // An exec failure in the child is reported back through this pipe.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return errno_error(errno);
    std::string cwd = command.cwd ? command.cwd->native() : std::string();
    int null_fd = detached ? ::open("/dev/null", O_RDWR | O_CLOEXEC) : -1;
    if (detached && null_fd < 0) {
        int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        return errno_error(e);
    }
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
            // Everything else goes, except the (close-on-exec) report pipe.
            const auto keep = static_cast<unsigned>(report[1]);
            if (keep >= 3) {
                close_descriptors(3, keep - 1, limit);
                close_descriptors(keep + 1, ~0u, limit);
            } else {
                close_descriptors(3, ~0u, limit);
            }
        }
        ::signal(SIGPIPE, SIG_DFL);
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

Result<int> run_and_wait(const Command& command) {
    auto pid = start_process(command, false);
    if (!pid) return pid.error();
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

std::optional<NewFileError> write_new_file(const Path& path, std::string_view content,
                                           std::filesystem::perms mode) {
    const auto bits = static_cast<mode_t>(mode & std::filesystem::perms::mask);
    int fd;
    do {
        // The umask can only narrow the bits; fchmod below sets them exactly.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, bits & 0777);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return NewFileError{NewFileFailure::not_created, errno_error(errno)};
    int error = ::fchmod(fd, bits) == 0 ? 0 : errno;
    if (error == 0) error = write_all(fd, content);
    while (error == 0 && ::fsync(fd) != 0)
        if (errno != EINTR) error = errno;
    if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
    if (error == 0) return std::nullopt;
    ::unlink(path.c_str());
    return NewFileError{NewFileFailure::not_written, errno_error(error)};
}

namespace {

// A read-only handle is enough for flock, so a cache the user cannot write
// (a read-only file system, another user's files) still gives its lock.
int open_lock_file(const Path& path, bool create) {
    int fd;
    do {
        if (create) {
            std::shared_lock creating(file_creation_lock());
            fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        } else {
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        }
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Whether `fd` is still the file at `path`: a launcher that prunes old
// versions removes lock files, and a lock on a removed file excludes nobody.
bool still_at_path(int fd, const Path& path) {
    struct stat held {
    }, current{};
    if (::fstat(fd, &held) != 0) return true;
    if (::stat(path.c_str(), &current) != 0) return false;
    return held.st_dev == current.st_dev && held.st_ino == current.st_ino;
}

}  // namespace

namespace {

// Opens the lock file for reading: created where the directory takes it,
// else only an existing one (a cache the user cannot write).
int open_lock_file_for(const Path& path, bool create_missing) {
    int fd = open_lock_file(path, create_missing);
    if (fd < 0 && create_missing && (errno == EACCES || errno == EROFS || errno == EPERM))
        fd = open_lock_file(path, false);
    return fd;
}

}  // namespace

Result<FileLock> lock_file(const Path& path) {
    for (;;) {
        int fd = open_lock_file_for(path, true);
        if (fd < 0) return errno_error(errno);
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return errno_error(e);
        }
        if (still_at_path(fd, path)) return FileLock(fd);
        ::close(fd);
    }
}

Result<std::optional<FileLock>> try_lock_file(const Path& path, bool create_missing) {
    for (;;) {
        int fd = open_lock_file_for(path, create_missing);
        if (fd < 0) return errno_error(errno);
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            int e = errno;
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
