// The parts of the HTTP fixtures that differ on Windows: variables are
// UTF-16 there, and no host name is proxied to loopback.
#include <windows.h>

#include <cstdlib>

#include "support/http_fixtures.h"

namespace tovik::test {
namespace {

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

}  // namespace

std::optional<std::string> env_variable(const std::string& name) {
    const std::wstring wide_name = to_system(name);
    DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (n == 0)
        return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
    std::wstring value(n, L'\0');
    n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), n);
    value.resize(n);
    return from_system(value);
}

void set_env_variable(const std::string& name, const std::optional<std::string>& value) {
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

std::string proxied_loopback_name() { return ""; }

}  // namespace tovik::test
