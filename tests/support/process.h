// Runs a program as a user would and captures what it prints.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovik::test {

struct RunOptions {
    // Variables set (or, with no value, removed) on top of the test's own environment.
    std::map<std::string, std::optional<std::string>> env;
    std::optional<std::filesystem::path> cwd;
    // Fed to standard input, which is then closed; nothing: /dev/null.
    std::optional<std::string> stdin_data;
    // Standard output is a pipe whose reading end is already closed (POSIX).
    bool stdout_reader_gone = false;
    // Signals the program starts with ignored, and blocked (POSIX), as a
    // caller may leave them (a shell's `trap '' CHLD`, a service manager).
    std::vector<int> ignored_signals;
    std::vector<int> blocked_signals;
    // The job the program runs in (Windows) ends what it holds when the
    // test lets it go (a host that ends its job with the session), and may
    // or may not let a child leave it.
    bool job_kills_on_close = false;
    bool job_allows_breakaway = false;
    std::chrono::seconds timeout{120};
};

struct RunResult {
    int exit_code = -1;  // -1 when killed by a signal or timed out
    bool timed_out = false;
    std::string out;
    std::string err;
};

RunResult run(const std::filesystem::path& program, const std::vector<std::string>& args,
              const RunOptions& options = {});

// A child process that keeps running until stopped (a stand-in server).
class BackgroundProcess {
public:
    BackgroundProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    long pid() const { return pid_; }
    void stop();
#ifndef _WIN32
    // Sends SIGTERM to this process alone, not to its group.
    void send_term();
#endif
    // Waits for it to end on its own; the exit code, or -1.
    int wait();

private:
    long pid_ = -1;
};

// Ends a process the test did not start itself (a server the launcher
// started and left): SIGTERM on POSIX, termination on Windows. False when
// it could not be reached.
bool end_process(long pid);

// A loopback TCP port that the test holds for as long as the object lives,
// so that no other socket of the machine (another test's server or the
// source port of its connection) takes it in the meantime. On POSIX the
// port is bound on 127.0.0.1 and ::1 (and, with `udp`, on 127.0.0.1 for
// UDP too) without listening: nothing answers there, and a stand-in given
// the port can still listen on it, since servers set SO_REUSEADDR and a
// socket that only holds the port lets them. On Windows, where such a
// bind would take the port over, it is only found free and let go.
class HeldPort {
public:
    explicit HeldPort(bool udp = false);
    ~HeldPort();
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    int port() const { return port_; }

private:
    int port_ = 0;
    std::vector<long long> sockets_;
};

// Waits until `path` exists and opens for reading (for files that
// stand-ins write when ready).
bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds timeout);

}  // namespace tovik::test
