// Stand-in for the workspace server: placed as "bin/java" into kvx test
// archives (or a kvx directory given with --kvx-path) and started by the
// launcher, so it receives the server's argument vector.
//
// Usage:
//   java ARGS...
//       Records {"args": [...], "cwd": "..." (final name), "env": {...}, "pid": N,
//       "stdin"/"stdout"/"stderr": where the handle leads} to
//       the file named by STANDIN_RECORD_FILE (written whole, then renamed
//       into place), then, by its environment:
//         STANDIN_RUN_SECONDS=N  keeps running N seconds first, then writes
//                                the record file's name + ".ended";
//         STANDIN_EXIT_CODE=N    exits with code N (default 0);
//         STANDIN_TERM_GRACE=N   a SIGTERM within the N seconds of
//                                STANDIN_RUN_SECONDS writes the record
//                                file's name + ".terminated", then it runs
//                                N seconds more before it ends as above.
//       The record also holds "ignored_signals" and "blocked_signals", the
//       numbers of the signals it was started with ignored and blocked.
//       When an argument is "--noDefaultWorkspace", or STANDIN_SERVE_DOCK=1,
//       it serves a working dock instead of exiting: after STANDIN_DOCK_DELAY
//       seconds (default 1) it listens on 127.0.0.1 and writes "dock.csrftoken"
//       (a random token) and "dock.address" into STANDIN_DOCK_DIR (default:
//       the default cache directory of the home directory, as the real server
//       does). It runs STANDIN_LIFETIME seconds (default 120), then removes
//       both files and exits. Requests are appended to STANDIN_DOCK_LOG when
//       set, as JSON lines.
//       The dock: POST /ships/launch (token checked; 200, or 409 for a known
//       ship id; 400 without a string "shipId"), GET /ships (the list),
//       GET /ships/ID (workspaceHost 127.0.0.1 and the dock's own port, or
//       404), POST /ships/ID/shutdown (token checked; 200 or 404) and
//       GET /shipDescriptor. With STANDIN_DOCK_DIES=1 it exits with code 1
//       after the delay instead, having served nothing.
//       With STANDIN_STARTS_DIR set, every start first makes an empty file
//       named by its process id in that directory (concurrent starts are
//       counted by the files).
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "common/dock_support.h"
#include "common/process_facts.h"
#include "platform/host.h"
#include "platform/path.h"
#include "settings/cache_dir.h"

#ifdef _WIN32
#include <process.h>
static long own_pid() { return _getpid(); }
#else
#include <unistd.h>
static long own_pid() { return static_cast<long>(::getpid()); }
#endif

extern char** environ;

namespace {

std::atomic<bool> g_terminated{false};

std::string env_or(const char* name, std::string fallback) {
    return tovik::standin::env_text(name).value_or(fallback);
}

void record(const std::vector<std::string>& args) {
    const auto file = tovik::standin::env_path("STANDIN_RECORD_FILE");
    if (!file) return;
    nlohmann::json env = nlohmann::json::object();
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // The directory's final name: a launcher may start the server from a
    // short name of a directory whose full name is too long.
    const auto cwd = std::filesystem::current_path();
    const auto final_cwd = tovik::platform::final_path(cwd);
    const nlohmann::json out = {{"args", args},
                                {"cwd", tovik::platform::path_display(final_cwd ? *final_cwd : cwd)},
                                {"env", env},
                                {"pid", own_pid()},
                                {"stdin", tovik::standin::standard_handle(0)},
                                {"stdout", tovik::standin::standard_handle(1)},
                                {"stderr", tovik::standin::standard_handle(2)},
                                {"ignored_signals", tovik::standin::ignored_signals()},
                                {"blocked_signals", tovik::standin::blocked_signals()}};
    tovik::standin::publish_file(*file, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string random_token() {
    static constexpr char hex[] = "0123456789abcdef";
    std::string token;
    const auto bytes = tovik::platform::random_bytes(16).value();
    for (auto b : bytes) {
        token += hex[b >> 4];
        token += hex[b & 0xf];
    }
    return token;
}

int serve_dock() {
    std::filesystem::path dir = tovik::standin::env_path("STANDIN_DOCK_DIR").value_or("");
    if (dir.empty()) dir = tovik::settings::default_cache_dir(tovik::platform::home_dir().value_or("."));
    const std::filesystem::path log = tovik::standin::env_path("STANDIN_DOCK_LOG").value_or("");
    const std::string token = random_token();
    std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(env_or("STANDIN_DOCK_DELAY", "1"))));
    if (env_or("STANDIN_DOCK_DIES", "") == "1") return 1;

    std::mutex lock;
    std::set<std::string> ships;
    httplib::Server server;
    int port = 0;
    const auto logged = [&](auto handler) {
        return [&, handler](const httplib::Request& request, httplib::Response& response) {
            if (!log.empty()) tovik::standin::log_request(log, request);
            std::lock_guard<std::mutex> guard(lock);
            handler(request, response);
        };
    };
    const auto token_ok = [&](const httplib::Request& request, httplib::Response& response) {
        if (request.get_header_value("Tovik-CSRF-Token") == token) return true;
        response.status = 403;
        response.set_content("bad token", "text/plain");
        return false;
    };
    const auto ship_of = [](const httplib::Request& request) {
        // The raw target, so an encoded "/" stays inside the id.
        std::string target = request.target.substr(std::string("/ships/").size());
        const auto end = target.find('/');
        return tovik::standin::percent_decode(target.substr(0, end));
    };
    server.Post("/ships/launch", logged([&](const httplib::Request& request, httplib::Response& response) {
                    if (!token_ok(request, response)) return;
                    const auto body = nlohmann::json::parse(request.body, nullptr, false);
                    if (!body.is_object() || !body.contains("shipId") || !body["shipId"].is_string()) {
                        response.status = 400;
                        response.set_content("no shipId", "text/plain");
                        return;
                    }
                    const bool known = !ships.insert(body["shipId"].get<std::string>()).second;
                    response.status = known ? 409 : 200;
                    response.set_content(known ? "already launched" : "launched", "text/plain");
                }));
    server.Get("/ships", logged([&](const httplib::Request&, httplib::Response& response) {
                   response.set_content(nlohmann::json(ships).dump(), "application/json");
               }));
    server.Get("/shipDescriptor", logged([&](const httplib::Request&, httplib::Response& response) {
                   response.set_content(R"({"kind":"supervisor","version":1})", "application/json");
               }));
    server.Post(R"(/ships/.+/shutdown)",
                logged([&](const httplib::Request& request, httplib::Response& response) {
                    if (!token_ok(request, response)) return;
                    response.status = ships.erase(ship_of(request)) != 0 ? 200 : 404;
                }));
    server.Get(R"(/ships/.+)", logged([&](const httplib::Request& request, httplib::Response& response) {
                   if (ships.count(ship_of(request)) == 0) {
                       response.status = 404;
                       response.set_content("no such ship", "text/plain");
                       return;
                   }
                   response.set_content(
                       nlohmann::json{{"workspaceHost", "127.0.0.1"}, {"workspacePort", port}}.dump(),
                       "application/json");
               }));

    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 1;
    tovik::standin::publish_file(dir / "dock.csrftoken", token);
    tovik::standin::publish_file(dir / "dock.address", "127.0.0.1:" + std::to_string(port));
    std::thread stopper([&] {
        std::this_thread::sleep_for(
            std::chrono::duration<double>(std::stod(env_or("STANDIN_LIFETIME", "120"))));
        server.stop();
    });
    server.listen_after_bind();
    stopper.join();
    std::error_code ignored;
    std::filesystem::remove(dir / "dock.address", ignored);
    std::filesystem::remove(dir / "dock.csrftoken", ignored);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = tovik::standin::arguments(argc, argv);
    if (auto starts = tovik::standin::env_path("STANDIN_STARTS_DIR"))
        std::ofstream(*starts / std::to_string(own_pid())).flush();
    record(args);
    bool dock = env_or("STANDIN_SERVE_DOCK", "") == "1";
    for (const auto& arg : args) dock = dock || arg == "--noDefaultWorkspace";
    if (dock) return serve_dock();

    const int seconds = std::stoi(env_or("STANDIN_RUN_SECONDS", "0"));
    if (seconds > 0) {
        const int grace = std::stoi(env_or("STANDIN_TERM_GRACE", "0"));
        if (grace > 0) std::signal(SIGTERM, [](int) { g_terminated = true; });
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end && !g_terminated)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (g_terminated) {
            if (auto file = tovik::standin::env_path("STANDIN_RECORD_FILE")) {
                *file += ".terminated";
                tovik::standin::publish_file(*file, "");
            }
            std::this_thread::sleep_for(std::chrono::seconds(grace));
        }
        if (auto file = tovik::standin::env_path("STANDIN_RECORD_FILE")) {
            *file += ".ended";
            tovik::standin::publish_file(*file, "");
        }
    }
    return std::stoi(env_or("STANDIN_EXIT_CODE", "0"));
}
