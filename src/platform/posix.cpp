// POSIX implementation of the platform services.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/directory.h"
#include "platform/platform.h"
#include "platform/utf8.h"

extern char** environ;

namespace tovik::platform {
namespace {

ChainedError os_error(int code) {
    return ChainedError(std::strerror(code) + std::string(" (os error ") + std::to_string(code) + ")");
}

std::mutex& stdout_lock() {
    static std::mutex lock;
    return lock;
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

std::string_view os_name() { return "linux"; }

std::string_view arch_name() {
#if defined(__x86_64__)
    return "x64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__arm__)
    return "aarch64";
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
    if (n < 0) return os_error(errno);
    return Path(std::string(buffer, static_cast<size_t>(n)));
}

Result<Path> final_path(const Path& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return os_error(errno);
    Path result(resolved);
    ::free(resolved);
    return result;
}

Result<std::optional<Path>> first_directory_entry(const Path& dir) {
    std::error_code code;
    std::filesystem::directory_iterator listing(dir, code);
    if (code) return os_error(code.value());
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

// posix_spawn has no working-directory attribute in this libc version that
// we can rely on everywhere, so a changed directory goes through fork.
Result<pid_t> start_process(const Command& command, bool detached) {
    SpawnArgs s = spawn_args(command);
    // An exec failure in the child is reported back through this pipe.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return os_error(errno);
    std::string cwd = command.cwd ? command.cwd->native() : std::string();
    int null_fd = detached ? ::open("/dev/null", O_RDWR | O_CLOEXEC) : -1;
    if (detached && null_fd < 0) {
        int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        return os_error(e);
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        if (null_fd >= 0) ::close(null_fd);
        return os_error(e);
    }
    if (pid == 0) {
        ::close(report[0]);
        if (detached) {
            ::setsid();
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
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
        return os_error(child_error);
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
        if (errno != EINTR) return os_error(errno);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

Status tcp_send(std::string_view host, int port, std::string_view bytes) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    std::string host_text(host);
    std::string port_text = std::to_string(port);
    int rc = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &addresses);
    if (rc != 0)
        return ChainedError(std::string("failed to lookup address information: ") + ::gai_strerror(rc));
    ChainedError last("could not resolve to any addresses");
    int fd = -1;
    for (addrinfo* a = addresses; a != nullptr; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last = os_error(errno);
            continue;
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        last = os_error(errno);
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(addresses);
    if (fd < 0) return last;
    bool written = true;
    int write_error = 0;
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            written = false;
            write_error = n < 0 ? errno : EPIPE;
            break;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
    if (!written) return os_error(write_error);
    return success();
}

Result<std::vector<std::uint8_t>> random_bytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::getrandom(bytes.data() + done, count - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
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

Result<FileLock> lock_file(const Path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_error(errno);
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return os_error(e);
    }
    return FileLock(fd);
}

bool write_stdout(std::string_view text) {
    std::lock_guard<std::mutex> guard(stdout_lock());
    return write_all(1, text);
}

bool write_stderr(std::string_view text) { return write_all(2, text); }

bool stderr_is_terminal() { return ::isatty(2) == 1; }

std::optional<int> stderr_columns() {
    winsize size{};
    if (::ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return static_cast<int>(size.ws_col);
    return std::nullopt;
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

}  // namespace tovik::platform
