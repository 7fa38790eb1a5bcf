// POSIX implementation of tests/support/process.h: fork and exec with
// pipes, each child in a process group of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/process.h"

extern char** environ;

namespace tovik::test {
namespace {

std::vector<std::string> child_environment(const RunOptions& options) {
    // The map keeps one entry per name, so an option replaces the inherited value instead of
    // standing beside it. Entries split at the first '=': "A=b=c" is the name A with the value
    // "b=c".
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : options.env) {
        if (value)
            vars[name] = *value;
        else
            vars.erase(name);
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

// fork + exec with the given descriptors as the child's standard handles.
pid_t start(const std::filesystem::path& program, const std::vector<std::string>& args,
            const RunOptions& options, int in_fd, int out_fd, int err_fd) {
    // Strings and pointer arrays are built before the fork: the test process may have other
    // threads, and a child forked from it must not allocate, as another thread may have held the
    // heap's lock. The arrays point into these strings, which therefore have to stay unchanged
    // until execve.
    std::vector<std::string> env = child_environment(options);
    std::vector<char*> argv;
    std::string program_text = program.string();
    argv.push_back(program_text.data());
    std::vector<std::string> args_copy = args;
    for (auto& a : args_copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string cwd = options.cwd ? options.cwd->string() : std::string();
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : options.blocked_signals) sigaddset(&blocked, sig);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Makes the child the leader of its own group, so that a kill of -pid also reaches what it
        // started, and not the test process.
        setpgid(0, 0);
        // The test process ignores SIGPIPE for its own servers and feeders;
        // a program starts with it at the default unless a test says so.
        signal(SIGPIPE, SIG_DFL);
        for (int sig : options.ignored_signals) signal(sig, SIG_IGN);
        // Replaces the mask inherited from the calling thread; with no blocked_signals the program
        // starts with nothing blocked.
        sigprocmask(SIG_SETMASK, &blocked, nullptr);
        // The copies made by dup2 do not carry close-on-exec, so the standard handles survive
        // execve while the pipe descriptors they came from close.
        dup2(in_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        // _exit skips the exit handlers and buffered output copied from the test process. The
        // caller sees these failures as exit codes: 126 for the working directory, 127 for a
        // program that could not be started.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        execve(program_text.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

}  // namespace

RunResult run(const std::filesystem::path& program, const std::vector<std::string>& args,
              const RunOptions& options) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the parent's ends out of the child. A child holding the writing end of
    // its own standard input would never see that input end.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (options.stdout_reader_gone) {
        close(out_pipe[0]);
        out_pipe[0] = -1;
    }
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int child_in = options.stdin_data ? in_pipe[0] : null_fd;
    pid_t pid = start(program, args, options, child_in, out_pipe[1], err_pipe[1]);
    // The parent's copies of the writing ends must go, or the reads below would never report the
    // end of the output.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(null_fd);

    // Feed standard input from a thread so that a child that writes a lot
    // before reading cannot dead-lock with us.
    std::thread feeder;
    if (options.stdin_data) {
        feeder = std::thread([fd = in_pipe[1], data = *options.stdin_data] {
            // A child that exits without reading all its input then makes write fail, which ends
            // the loop, instead of killing the test process.
            signal(SIGPIPE, SIG_IGN);
            size_t done = 0;
            while (done < data.size()) {
                ssize_t n = write(fd, data.data() + done, data.size() - done);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            close(fd);
        });
    } else {
        close(in_pipe[1]);
    }

    RunResult result;
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    // With stdout_reader_gone the first descriptor is -1, which poll skips, so standard error
    // alone is counted.
    int open_count = out_pipe[0] < 0 ? 1 : 2;
    while (open_count > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        // The whole group is killed, and the output read so far stays in the result. A process
        // that the child left behind with the pipes open also keeps the loop going until this
        // point.
        if (left.count() <= 0) {
            result.timed_out = true;
            kill(-pid, SIGKILL);
            break;
        }
        // Waits at most a second a turn: with 120000 ms left it waits 1000, with 300 left it waits
        // 300.
        int r = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (r < 0) continue;
        for (int i = 0; i < 2; ++i) {
            // Tests for any event, not just POLLIN: a closed pipe may report only POLLHUP, and the
            // read that follows returns 0 and retires the descriptor.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[65536];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    // Joined after the child is reaped: a write blocked on a full pipe fails once no reader is
    // left.
    if (feeder.joinable()) feeder.join();
    if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

BackgroundProcess::BackgroundProcess(const std::filesystem::path& program,
                                     const std::vector<std::string>& args, const RunOptions& options) {
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    // Keep the stand-in's diagnostics visible in the test log.
    pid_ = start(program, args, options, null_fd, 2, 2);
    close(null_fd);
}

BackgroundProcess::~BackgroundProcess() { stop(); }

// True means that the signal was sent, not that the process has ended.
bool end_process(long pid) { return ::kill(static_cast<pid_t>(pid), SIGTERM) == 0; }

void BackgroundProcess::stop() {
    // Makes a second stop, or the destructor after wait, do nothing. Without it a pid_ of -1 would
    // be negated to 1 and the signal sent to process 1.
    if (pid_ <= 0) return;
    kill(static_cast<pid_t>(-pid_), SIGTERM);
    // 50 tries 20 ms apart give the group about a second to end before SIGKILL.
    for (int i = 0; i < 50; ++i) {
        int status;
        // 0 means still running; an error also counts as gone, since there is no child left to
        // wait for.
        if (waitpid(static_cast<pid_t>(pid_), &status, WNOHANG) != 0) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(static_cast<pid_t>(-pid_), SIGKILL);
    int status;
    waitpid(static_cast<pid_t>(pid_), &status, 0);
    pid_ = -1;
}

void BackgroundProcess::send_term() {
    // pid_ is kept, so wait can still collect the exit code.
    if (pid_ > 0) kill(static_cast<pid_t>(pid_), SIGTERM);
}

int BackgroundProcess::wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    waitpid(static_cast<pid_t>(pid_), &status, 0);
    // Once reaped, the id may be given to another process, so it is forgotten and a later stop
    // cannot signal a stranger.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// A socket bound to PORT (0: any) on ADDRESS, allowing a later listener on
// the same port; -1 when the port is taken.
int hold(int family, int type, int port) {
    const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Large enough and suitably aligned for either family's address.
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
        auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
        address->sin6_family = AF_INET6;
        address->sin6_addr = in6addr_loopback;
        address->sin6_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *address;
    } else {
        auto* address = reinterpret_cast<sockaddr_in*>(&storage);
        address->sin_family = AF_INET;
        address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address->sin_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *address;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        ::close(fd);
        // The caller reads errno to tell a taken port from an address this host does not have.
        return -1;
    }
    return fd;
}

int port_of(int fd) {
    // Reads the address as IPv4, so it suits just the AF_INET sockets; HeldPort asks it which port
    // the system chose.
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

}  // namespace

HeldPort::HeldPort(bool udp) {
    // The system picks a free IPv4 port, and the same number is then tried on ::1 and, if asked,
    // for UDP. If it picks 40001 and ::1 has that port taken, the sockets are closed and another
    // number is tried, up to 100 times.
    for (int tries = 0; tries < 100; ++tries) {
        const int v4 = hold(AF_INET, SOCK_STREAM, 0);
        if (v4 < 0) throw std::runtime_error("no loopback port could be bound");
        const int port = port_of(v4);
        std::vector<long long> held = {v4};
        bool complete = true;
        if (const int v6 = hold(AF_INET6, SOCK_STREAM, port); v6 >= 0)
            held.push_back(v6);
        else if (errno != EADDRNOTAVAIL && errno != EAFNOSUPPORT)  // a host without IPv6 holds IPv4 alone
            complete = false;
        if (udp) {
            const int datagram = hold(AF_INET, SOCK_DGRAM, port);
            if (datagram >= 0)
                held.push_back(datagram);
            else
                complete = false;
        }
        if (complete) {
            // The members are set only from a complete set, so a partial one is closed below and
            // never reaches the destructor.
            port_ = port;
            sockets_ = std::move(held);
            return;
        }
        for (const long long fd : held) ::close(static_cast<int>(fd));
    }
    throw std::runtime_error("no loopback port is free on both families");
}

HeldPort::~HeldPort() {
    for (const long long fd : sockets_) ::close(static_cast<int>(fd));
}

}  // namespace tovik::test
