// Windows: the user's proxy setting as the system's HTTP service reads it
// (the fixed proxy and its bypass list, or an auto-config script given by
// URL or found by auto-detection, run for each request URL). The service's
// library is loaded on the first remote request, never at start-up.
#include <windows.h>
#include <winhttp.h>

#include <mutex>
#include <string>

#include "platform/system_proxy.h"
#include "platform/windows_proxy_rules.h"
#include "platform/windows_text.h"

namespace tovik::platform {
namespace {

using windows_text::to_utf8_lossy;
using windows_text::to_wide;

struct WinHttpApi {
    decltype(&::WinHttpGetIEProxyConfigForCurrentUser) get_user_config = nullptr;
    decltype(&::WinHttpOpen) open = nullptr;
    decltype(&::WinHttpGetProxyForUrl) proxy_for_url = nullptr;
};

template <typename Function>
bool load_symbol(HMODULE module, const char* name, Function& function) {
    function = reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
    return function != nullptr;
}

std::optional<WinHttpApi> load_winhttp() {
    HMODULE module = ::LoadLibraryExW(L"winhttp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return std::nullopt;
    WinHttpApi api;
    if (!load_symbol(module, "WinHttpGetIEProxyConfigForCurrentUser", api.get_user_config) ||
        !load_symbol(module, "WinHttpOpen", api.open) ||
        !load_symbol(module, "WinHttpGetProxyForUrl", api.proxy_for_url))
        return std::nullopt;
    return api;
}

// Takes a string the service allocated.
std::string take(LPWSTR text) {
    if (text == nullptr) return {};
    std::string out = to_utf8_lossy(text);
    ::GlobalFree(text);
    return out;
}

// The user's setting, read once in a process.
struct UserSetting {
    bool auto_detect = false;
    std::string script_url;
    std::string proxy;
    std::string bypass;
};

std::optional<UserSetting> read_user_setting(const WinHttpApi& api) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!api.get_user_config(&config)) return std::nullopt;
    UserSetting setting;
    setting.auto_detect = config.fAutoDetect != FALSE;
    setting.script_url = take(config.lpszAutoConfigUrl);
    setting.proxy = take(config.lpszProxy);
    setting.bypass = take(config.lpszProxyBypass);
    return setting;
}

std::string describe_script_error(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
            return "it could not be downloaded";
        case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT:
            return "it could not be run";
        case ERROR_WINHTTP_AUTODETECTION_FAILED:
            return "no script was found";
        default:
            return "error " + std::to_string(code);
    }
}

// What a script chose for the URL: a proxy list, or nothing for DIRECT.
struct ScriptAnswer {
    DWORD error = ERROR_SUCCESS;
    std::optional<std::string> proxies;
};

ScriptAnswer ask_script(const WinHttpApi& api, HINTERNET session, const ProxyTarget& target, DWORD flags,
                        const std::wstring& script_url) {
    WINHTTP_AUTOPROXY_OPTIONS options{};
    options.dwFlags = flags;
    if (flags & WINHTTP_AUTOPROXY_AUTO_DETECT)
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    if (flags & WINHTTP_AUTOPROXY_CONFIG_URL) options.lpszAutoConfigUrl = script_url.c_str();
    // The signed-in user's credentials where the script's server asks.
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    const std::wstring url = to_wide(target.url);
    ScriptAnswer answer;
    if (!api.proxy_for_url(session, url.c_str(), &options, &info)) {
        answer.error = ::GetLastError();
        return answer;
    }
    std::string proxies = take(info.lpszProxy);
    take(info.lpszProxyBypass);
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && !proxies.empty()) answer.proxies = proxies;
    return answer;
}

class SystemProxy {
public:
    Result<std::optional<std::string>> lookup(const ProxyTarget& target) {
        std::lock_guard<std::mutex> hold(lock_);
        if (!setting_read_) read_setting();
        if (!setting_) return std::optional<std::string>();
        if (uses_script()) {
            if (script_failed_) return std::optional<std::string>();
            auto proxies = run_script(target);
            if (!proxies) {
                script_failed_ = true;
                return proxies.error();
            }
            if (proxies->has_value()) return windows_proxy_rules::proxy_for_scheme(**proxies, target.scheme);
            if (!detection_failed_ || !setting_->script_url.empty()) return std::optional<std::string>();
            // Auto-detection found no script: the fixed setting applies, as
            // for the system's own programs.
        }
        if (setting_->proxy.empty() ||
            windows_proxy_rules::bypass_matches(setting_->bypass, target.scheme, target.host, target.port))
            return std::optional<std::string>();
        return windows_proxy_rules::proxy_for_scheme(setting_->proxy, target.scheme);
    }

private:
    void read_setting() {
        setting_read_ = true;
        api_ = load_winhttp();
        if (api_) setting_ = read_user_setting(*api_);
    }

    bool uses_script() const {
        return (setting_->auto_detect && !detection_failed_) || !setting_->script_url.empty();
    }

    // The proxy list a script chose for the target (nothing: DIRECT, or no
    // script found by auto-detection), or why the script failed.
    Result<std::optional<std::string>> run_script(const ProxyTarget& target) {
        if (session_ == nullptr)
            session_ = api_->open(L"tovik", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
        if (session_ == nullptr)
            return ChainedError("the system's HTTP service could not be opened: error " +
                                std::to_string(::GetLastError()));
        if (setting_->auto_detect && !detection_failed_) {
            ScriptAnswer found = ask_script(*api_, session_, target, WINHTTP_AUTOPROXY_AUTO_DETECT, {});
            if (found.error == ERROR_SUCCESS) return found.proxies;
            if (found.error != ERROR_WINHTTP_AUTODETECTION_FAILED)
                return ChainedError("the proxy auto-config script found by auto-detection failed: " +
                                    describe_script_error(found.error));
            detection_failed_ = true;
        }
        if (setting_->script_url.empty()) return std::optional<std::string>();
        ScriptAnswer given =
            ask_script(*api_, session_, target, WINHTTP_AUTOPROXY_CONFIG_URL, to_wide(setting_->script_url));
        if (given.error == ERROR_SUCCESS) return given.proxies;
        return ChainedError("the proxy auto-config script " + setting_->script_url +
                            " failed: " + describe_script_error(given.error));
    }

    std::mutex lock_;
    bool setting_read_ = false;
    std::optional<WinHttpApi> api_;
    std::optional<UserSetting> setting_;
    HINTERNET session_ = nullptr;  // kept for the process: scripts are cached in it
    bool detection_failed_ = false;
    bool script_failed_ = false;
};

}  // namespace

Result<std::optional<std::string>> system_proxy_for(const ProxyTarget& target) {
    static SystemProxy system_proxy;
    return system_proxy.lookup(target);
}

}  // namespace tovik::platform
