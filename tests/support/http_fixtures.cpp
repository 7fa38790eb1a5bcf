/*
 * Gives HTTP tests a controlled environment and a real proxy to talk to. ScopedEnv applies a map
 * of variables and puts the saved ones back when destroyed; no_proxy_variables builds such a map,
 * with nothing but removals in it. TestProxy writes a tinyproxy configuration into its directory,
 * starts the program on its held port and uses wait_for_port, so a finished constructor means that
 * the port accepts connections.
 */
#include "support/http_fixtures.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/loopback.h"
#include "support/temp_dir.h"

namespace tovik::test {

ScopedEnv::ScopedEnv(std::map<std::string, std::optional<std::string>> values) {
    for (const auto& [name, value] : values) {
        // Saved before the change; a variable that was not set is saved as nullopt, so the
        // destructor removes it again.
        saved_[name] = env_variable(name);
        set_env_variable(name, value);
    }
}

ScopedEnv::~ScopedEnv() {
    for (const auto& [name, value] : saved_) set_env_variable(name, value);
}

std::map<std::string, std::optional<std::string>> no_proxy_variables() {
    std::map<std::string, std::optional<std::string>> vars;
    for (const char* name : {"no_proxy", "NO_PROXY", "https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                             "ftp_proxy", "FTP_PROXY", "all_proxy", "ALL_PROXY", "TOVIK_EXTRA_CA_CERTS"})
        vars[name] = std::nullopt;
    return vars;
}

bool wait_for_port(int port, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A zero timeout returns false without a try, and a try begun just before the deadline may
    // overrun it by up to a second.
    while (std::chrono::steady_clock::now() < deadline) {
        if (platform::connect_loopback(platform::Loopback::ipv4, port, std::chrono::seconds(1)).ok())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TestProxy::TestProxy(const std::filesystem::path& dir,
                     std::optional<std::pair<std::string, std::string>> credentials)
    : dir_(dir) {
    std::filesystem::create_directories(dir_);
    // tinyproxy drops root rights: its log directory must stay writable.
    std::filesystem::permissions(dir_, std::filesystem::perms::all);
    std::string config;
#ifndef _WIN32
    if (::geteuid() == 0) config += "User nobody\nGroup nogroup\n";
#endif
    config +=
        "Port " + std::to_string(port()) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n";
    config += "LogFile \"" + (dir_ / "proxy.log").string() + "\"\nLogLevel Connect\n";
    if (credentials) config += "BasicAuth " + credentials->first + " " + credentials->second + "\n";
    write_file(dir_ / "proxy.conf", config);
    process_ = std::make_unique<BackgroundProcess>(
        "/usr/bin/tinyproxy", std::vector<std::string>{"-d", "-c", (dir_ / "proxy.conf").string()});
    // On a throw the members already built are destroyed: process_ stops the child, then port_
    // lets the port go.
    if (!wait_for_port(port(), std::chrono::seconds(10))) throw std::runtime_error("tinyproxy did not start");
}

std::string TestProxy::log() const {
    std::error_code ec;
    if (!std::filesystem::exists(dir_ / "proxy.log", ec)) return {};
    return read_file(dir_ / "proxy.log");
}

}  // namespace tovik::test
