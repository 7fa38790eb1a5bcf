#include "support/http_fixtures.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "platform/loopback.h"
#include "support/temp_dir.h"

namespace tovik::test {
namespace {

#ifdef _WIN32
// Values are UTF-8 here. A byte that is not part of valid UTF-8 stands for
// an unpaired surrogate (U+DC80 + byte), so a test can give a value that is
// not Unicode, which the system allows.
std::wstring to_system(const std::string& text) {
    const int size = static_cast<int>(text.size());
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    std::wstring wide;
    if (n > 0) {
        wide.resize(static_cast<std::size_t>(n));
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), n);
    } else {
        for (unsigned char ch : text) wide += static_cast<wchar_t>(ch < 0x80 ? ch : 0xDC00 + ch);
    }
    return wide;
}

std::string from_system(const std::wstring& wide) {
    const int size = static_cast<int>(wide.size());
    const int n =
        ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string text;
    if (n > 0) {
        text.resize(static_cast<std::size_t>(n));
        ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size, text.data(), n, nullptr,
                              nullptr);
    } else {
        for (wchar_t ch : wide) text += static_cast<char>(ch >= 0xDC80 && ch <= 0xDCFF ? ch - 0xDC00 : ch);
    }
    return text;
}

std::optional<std::string> read_variable(const std::string& name) {
    const std::wstring wide_name = to_system(name);
    DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (n == 0)
        return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
    std::wstring value(n, L'\0');
    n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), n);
    value.resize(n);
    return from_system(value);
}

void set_variable(const std::string& name, const std::optional<std::string>& value) {
    const std::wstring wide_name = to_system(name);
    if (!value) {
        ::_wputenv_s(wide_name.c_str(), L"");  // both the C runtime's copy and the system's
        return;
    }
    const std::wstring wide_value = to_system(*value);
    // The C runtime keeps its copy only of non-empty Unicode values.
    if (wide_value.empty() || ::_wputenv_s(wide_name.c_str(), wide_value.c_str()) != 0)
        ::SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str());
}
#else
std::optional<std::string> read_variable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void set_variable(const std::string& name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}
#endif

}  // namespace

ScopedEnv::ScopedEnv(std::map<std::string, std::optional<std::string>> values) {
    for (const auto& [name, value] : values) {
        saved_[name] = read_variable(name);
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

std::string proxied_loopback_name() {
#ifdef _WIN32
    return "";
#else
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "";
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return "";
    bool loopback = found != nullptr;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next)
        loopback &= reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    ::freeaddrinfo(found);
    return loopback ? std::string(name) : "";
#endif
}

bool wait_for_port(int port, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (platform::connect_loopback(platform::Loopback::ipv4, port, std::chrono::seconds(1)).ok())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TestProxy::TestProxy(const std::filesystem::path& dir,
                     std::optional<std::pair<std::string, std::string>> credentials)
    : dir_(dir), port_(free_port()) {
    std::filesystem::create_directories(dir_);
    // tinyproxy drops root rights: its log directory must stay writable.
    std::filesystem::permissions(dir_, std::filesystem::perms::all);
    std::string config;
#ifndef _WIN32
    if (::geteuid() == 0) config += "User nobody\nGroup nogroup\n";
#endif
    config +=
        "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n";
    config += "LogFile \"" + (dir_ / "proxy.log").string() + "\"\nLogLevel Connect\n";
    if (credentials) config += "BasicAuth " + credentials->first + " " + credentials->second + "\n";
    write_file(dir_ / "proxy.conf", config);
    process_ = std::make_unique<BackgroundProcess>(
        "/usr/bin/tinyproxy", std::vector<std::string>{"-d", "-c", (dir_ / "proxy.conf").string()});
    if (!wait_for_port(port_, std::chrono::seconds(10))) throw std::runtime_error("tinyproxy did not start");
}

std::string TestProxy::log() const {
    std::error_code ec;
    if (!std::filesystem::exists(dir_ / "proxy.log", ec)) return {};
    return read_file(dir_ / "proxy.log");
}

}  // namespace tovik::test
