// Stand-in for the desktop editor, placed where the launcher looks for it
// (two directory levels above the launcher, named "Tovik").
//
// Usage:
//   standin_editor ARGS...
//       As started by the launcher: records its program path, arguments
//       (read as the launcher reads its own) and standard handles as one
//       JSON object in the file named by the environment
//       variable TOVIK_STANDIN_EDITOR_RECORD (written whole, then renamed
//       into place; "other_fds" lists the descriptors open besides 0-2,
//       "ignored_signals" and "blocked_signals" the signals it was started
//       with ignored and blocked),
//       then stays alive TOVIK_STANDIN_EDITOR_LINGER seconds (default 0).
//   standin_editor --instance --secret SECRET --messages FILE
//                  [--address 127.0.0.1|::1|::] [--port N]
//                  [--no-listen | --never-accept | --accept-once] [--array-form]
//                  [--pid-name NAME | --no-pid-file] [--accept-delay SECONDS]
//       A running instance: listens on the address (default 127.0.0.1) at
//       port N (default any free one), announces itself with a pid file in
//       the proc directory under the default cache directory of $HOME (named
//       NAME, default its process id), and appends every message it
//       receives to FILE, one per line (a connection that sent nothing is
//       no message). With --no-listen it announces port N without
//       listening; with --never-accept it listens but never accepts, its
//       queue full, so that connections to it wait (POSIX). With
//       --no-pid-file it announces nothing: a stranger listening at an
//       editor's port. "::" is the IPv6 wildcard address, IPv6 only. With
//       --accept-once it creates FILE.listening once it listens, accepts one
//       connection, closes its listener at once, and appends what that
//       connection brought as one line (empty when nothing came). With
//       --accept-delay it waits that long before each accept, so that a
//       connection waits in its queue meanwhile. Runs until it is killed.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/process_facts.h"
#include "platform/host.h"
#include "platform/path.h"
#include "settings/cache_dir.h"

#ifdef _WIN32
#include <process.h>
#include <winsock2.h>
#include <ws2tcpip.h>
using socket_t = SOCKET;
static int close_socket(socket_t s) { return closesocket(s); }
static long own_pid() { return _getpid(); }
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
using socket_t = int;
static constexpr socket_t INVALID_SOCKET = -1;
static int close_socket(socket_t s) { return ::close(s); }
static long own_pid() { return static_cast<long>(::getpid()); }
#endif

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

void write_whole(const fs::path& path, const std::string& content) {
    fs::path temporary = path;
    temporary += ".tmp" + std::to_string(own_pid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << content;
    }
    fs::rename(temporary, path);
}

// Descriptors open besides the standard three (POSIX), as numbers.
json other_descriptors() {
    json fds = json::array();
#ifndef _WIN32
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        const int fd = std::atoi(entry.path().filename().c_str());
        const auto target = fs::read_symlink(entry.path(), ec).string();
        // The listing's own descriptor names the listed directory.
        if (fd > 2 && !(target.rfind("/proc/", 0) == 0 && target.ends_with("/fd"))) fds.push_back(fd);
    }
#endif
    return fds;
}

int run_as_started_editor(int argc, char** argv) {
    json record;
    record["program"] = tovik::standin::program_path(argv);
    record["args"] = tovik::standin::arguments(argc, argv);
    record["pid"] = own_pid();
    record["stdin"] = tovik::standin::standard_handle(0);
    record["stdout"] = tovik::standin::standard_handle(1);
    record["stderr"] = tovik::standin::standard_handle(2);
    record["other_fds"] = other_descriptors();
    record["ignored_signals"] = tovik::standin::ignored_signals();
    record["blocked_signals"] = tovik::standin::blocked_signals();
    if (auto path = tovik::standin::env_path("TOVIK_STANDIN_EDITOR_RECORD"))
        write_whole(*path, record.dump());
    if (auto linger = tovik::standin::env_text("TOVIK_STANDIN_EDITOR_LINGER"))
        std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(linger->c_str())));
    return 0;
}

int run_as_instance(const std::vector<std::string>& args) {
    std::string secret, messages, pid_name = std::to_string(own_pid());
    int port = 0;
    double accept_delay = 0;
    bool listen_on_port = true, array_form = false, never_accept = false, pid_file = true, ipv6 = false,
         ipv6_any = false, accept_once = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) {
                std::cerr << "standin_editor: " << a << " needs a value\n";
                std::exit(2);
            }
            return args[++i];
        };
        if (a == "--secret")
            secret = value();
        else if (a == "--messages")
            messages = value();
        else if (a == "--port")
            port = std::stoi(value());
        else if (a == "--pid-name")
            pid_name = value();
        else if (a == "--accept-delay")
            accept_delay = std::stod(value());
        else if (a == "--no-pid-file")
            pid_file = false;
        else if (a == "--address") {
            const std::string address = value();
            ipv6 = address == "::1" || address == "::";
            ipv6_any = address == "::";
        } else if (a == "--accept-once")
            accept_once = true;
        else if (a == "--no-listen")
            listen_on_port = false;
        else if (a == "--never-accept")
            never_accept = true;
        else if (a == "--array-form")
            array_form = true;
        else {
            std::cerr << "standin_editor: unknown option " << a << "\n";
            return 2;
        }
    }

#ifdef _WIN32
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
#endif
    socket_t listener = INVALID_SOCKET;
    if (listen_on_port) {
        sockaddr_in v4{};
        sockaddr_in6 v6{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<unsigned short>(port));
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<unsigned short>(port));
        if (!ipv6_any) v6.sin6_addr.s6_addr[15] = 1;  // ::1
        auto* address = ipv6 ? reinterpret_cast<sockaddr*>(&v6) : reinterpret_cast<sockaddr*>(&v4);
        socklen_t length = ipv6 ? sizeof v6 : sizeof v4;
        listener = ::socket(address->sa_family, SOCK_STREAM, 0);
        int yes = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
        if (ipv6_any)
            ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&yes),
                         sizeof yes);
        // Never accepting: the smallest queue, filled by a connection of our
        // own, so that further connects wait.
        if (::bind(listener, address, length) != 0 || ::listen(listener, never_accept ? 0 : 64) != 0) {
            std::perror("standin_editor: listen");
            return 1;
        }
        ::getsockname(listener, address, &length);
        port = ntohs(ipv6 ? v6.sin6_port : v4.sin_port);
#ifndef _WIN32
        // Connections of our own until one no longer completes: the queue
        // is full (on Windows a full queue refuses instead).
        for (int i = 0; never_accept && i < 256; ++i) {
            socket_t filler = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(filler, address, length);
            pollfd p{filler, POLLOUT, 0};
            if (::poll(&p, 1, 300) == 0) break;
        }
#endif
    }

    if (pid_file) {
        auto home = tovik::platform::home_dir();
        if (!home) {
            std::cerr << "standin_editor: no home directory\n";
            return 1;
        }
        const fs::path proc = tovik::settings::default_cache_dir(*home) / "proc";
        fs::create_directories(proc);
        json data = array_form ? json::array({port, secret}) : json{{"port", port}, {"secret", secret}};
        write_whole(proc / pid_name, data.dump());
    }

    if (accept_once) {
        write_whole(tovik::platform::path_from_utf8(messages + ".listening"), "");
        socket_t connection = ::accept(listener, nullptr, nullptr);
        close_socket(listener);
        std::string message;
        char buffer[4096];
        for (long n; (n = static_cast<long>(::recv(connection, buffer, sizeof buffer, 0))) > 0;)
            message.append(buffer, static_cast<size_t>(n));
        std::ofstream out(tovik::platform::path_from_utf8(messages), std::ios::binary | std::ios::app);
        out << message << '\n';
    }
    if (!listen_on_port || never_accept || accept_once) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    for (;;) {
        std::this_thread::sleep_for(std::chrono::duration<double>(accept_delay));
        socket_t connection = ::accept(listener, nullptr, nullptr);
        if (connection == INVALID_SOCKET) continue;
        std::string message;
        char buffer[4096];
        for (;;) {
            auto n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            message.append(buffer, static_cast<size_t>(n));
        }
        close_socket(connection);
        if (message.empty()) continue;
        std::ofstream out(tovik::platform::path_from_utf8(messages), std::ios::binary | std::ios::app);
        out << message << '\n';
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = tovik::standin::arguments(argc, argv);
    if (!args.empty() && args[0] == "--instance")
        return run_as_instance(std::vector<std::string>(args.begin() + 1, args.end()));
    return run_as_started_editor(argc, argv);
}
