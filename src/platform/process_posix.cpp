// POSIX implementation of the process services: starting programs by
// fork and exec, and the process table from /proc.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/os_error.h"
#include "platform/handle.h"
#include "platform/process.h"

extern char** environ;

namespace tovik::platform {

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
    OwnedHandle report_read(report[0]), report_write(report[1]);
    // Descriptors a detached child keeps besides 0-2, in ascending order.
    std::vector<unsigned> keep = {static_cast<unsigned>(report[1])};
    for (auto handle : command.kept_handles)
        if (handle >= 3) keep.push_back(static_cast<unsigned>(handle));
    std::sort(keep.begin(), keep.end());
    std::string cwd = command.cwd ? command.cwd->native() : std::string();
    OwnedHandle null_device(detached ? ::open("/dev/null", O_RDWR | O_CLOEXEC) : -1);
    if (detached && !null_device.valid()) return errno_error(errno);
    const int null_fd = static_cast<int>(null_device.get());
    std::optional<SignalsBlocked> blocked(std::in_place);
    pid_t pid = ::fork();
    if (pid < 0) return errno_error(errno);
    if (pid == 0) {
        // The child makes plain calls only (no owner's destructor runs here:
        // it ends in exec or _exit).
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
    // Only the child's copy of the write end is left: the read below ends
    // at its exec.
    (void)report_write.close();
    (void)null_device.close();
    int child_error = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &child_error, sizeof child_error);
    } while (n < 0 && errno == EINTR);
    (void)report_read.close();
    if (n == static_cast<ssize_t>(sizeof child_error)) {
        int status;
        ::waitpid(pid, &status, 0);
        return errno_error(child_error);
    }
    return pid;
}

}  // namespace

namespace {

Result<pid_t> start_released(const Command& command) {
    auto pid = start_process(command, true);
    if (!pid) return pid.error();
    // Reap it from a thread that does not keep the launcher alive: a
    // detached child that outlives us is adopted by init. Reaped, an ended
    // child has no process image left to find.
    std::thread([p = *pid] {
        int status;
        ::waitpid(p, &status, 0);
    }).detach();
    return pid;
}

}  // namespace

Status spawn_detached(const Command& command) {
    auto pid = start_released(command);
    if (!pid) return pid.error();
    return success();
}

Result<std::uint64_t> spawn_detached_from_console(const Command& command) {
    auto pid = start_released(command);
    if (!pid) return pid.error();
    return static_cast<std::uint64_t>(*pid);
}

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

}  // namespace tovik::platform
