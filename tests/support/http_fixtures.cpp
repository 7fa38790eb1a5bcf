#include "support/http_fixtures.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace tovik::test {
namespace {

void set_variable(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    ::_putenv_s(name.c_str(), value ? value->c_str() : "");
#else
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
#endif
}

}  // namespace

ScopedEnv::ScopedEnv(std::map<std::string, std::optional<std::string>> values) {
    for (const auto& [name, value] : values) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        set_variable(name, value);
    }
}

ScopedEnv::~ScopedEnv() {
    for (const auto& [name, value] : saved_) set_variable(name, value);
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
    while (std::chrono::steady_clock::now() < deadline) {
        if (platform::tcp_send("127.0.0.1", port, "").ok()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TestProxy::TestProxy(const std::filesystem::path& dir, std::optional<std::pair<std::string, std::string>> credentials)
    : dir_(dir), port_(free_port()) {
    std::filesystem::create_directories(dir_);
    // tinyproxy drops root rights: its log directory must stay writable.
    std::filesystem::permissions(dir_, std::filesystem::perms::all);
    std::string config;
#ifndef _WIN32
    if (::geteuid() == 0) config += "User nobody\nGroup nogroup\n";
#endif
    config += "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n";
    config += "LogFile \"" + (dir_ / "proxy.log").string() + "\"\nLogLevel Connect\n";
    if (credentials) config += "BasicAuth " + credentials->first + " " + credentials->second + "\n";
    write_file(dir_ / "proxy.conf", config);
    process_ = std::make_unique<BackgroundProcess>("/usr/bin/tinyproxy",
                                                   std::vector<std::string>{"-d", "-c", (dir_ / "proxy.conf").string()});
    if (!wait_for_port(port_, std::chrono::seconds(10))) throw std::runtime_error("tinyproxy did not start");
}

std::string TestProxy::log() const {
    std::error_code ec;
    if (!std::filesystem::exists(dir_ / "proxy.log", ec)) return {};
    return read_file(dir_ / "proxy.log");
}

namespace {

void openssl(const std::vector<std::string>& args, const std::filesystem::path& dir) {
    RunOptions options;
    options.cwd = dir;
    const RunResult result = run("/usr/bin/openssl", args, options);
    if (result.exit_code != 0) throw std::runtime_error("openssl failed: " + result.err);
}

}  // namespace

TestAuthority make_test_authority(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    const std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    std::vector<std::string> ca = {"req", "-x509", "-days", "2", "-subj", "/CN=Tovik Test Authority", "-keyout",
                                   "ca.key", "-out", "ca.pem", "-addext", "basicConstraints=critical,CA:TRUE",
                                   "-addext", "keyUsage=critical,keyCertSign,cRLSign"};
    ca.insert(ca.begin() + 1, key.begin(), key.end());
    openssl(ca, dir);
    std::vector<std::string> request = {"req", "-subj", "/CN=localhost", "-keyout", "server.key", "-out", "server.csr"};
    request.insert(request.begin() + 1, key.begin(), key.end());
    openssl(request, dir);
    write_file(dir / "server.ext", "subjectAltName=DNS:localhost,IP:0.0.0.0\n"
                                   "extendedKeyUsage=serverAuth\n");
    openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days",
             "2", "-extfile", "server.ext", "-out", "server.pem"},
            dir);
    return {dir / "ca.pem", dir / "server.pem", dir / "server.key"};
}

std::unique_ptr<BackgroundProcess> start_tls_server(const TestAuthority& authority, const std::filesystem::path& root,
                                                    int port) {
    RunOptions options;
    options.cwd = root;
    auto server = std::make_unique<BackgroundProcess>(
        "/usr/bin/openssl",
        std::vector<std::string>{"s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                 authority.server_certificate.string(), "-key", authority.server_key.string(), "-WWW"},
        options);
    if (!wait_for_port(port, std::chrono::seconds(10))) throw std::runtime_error("openssl s_server did not start");
    return server;
}

}  // namespace tovik::test
