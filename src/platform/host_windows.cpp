// Windows implementation of the host services.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
#include <shlobj.h>
// clang-format on

#include <algorithm>
#include <clocale>
#include <mutex>
#include <vector>

#include "platform/host.h"
#include "platform/windows_native.h"
#include "platform/windows_text.h"

namespace tovik::platform {
namespace {

using native::extended_path;
using native::grow_buffer;
using native::last_error;
using native::os_error;
using native::own;
using native::raw;
using windows_text::to_utf8;
using windows_text::to_wide;

// The final name of an open file from its kernel object name: "\??\C:\x"
// or "\Device\HarddiskVolume2\x", with the device given its drive letter.
std::optional<std::wstring> final_name_from_object(HANDLE file) {
    using Query = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    static const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    if (query == nullptr) return std::nullopt;
    struct Name {
        USHORT length;
        USHORT maximum_length;
        const wchar_t* buffer;
    };
    std::vector<unsigned char> storage(sizeof(Name) + 65536 * sizeof(wchar_t));
    ULONG size = 0;
    // 1: ObjectNameInformation.
    if (query(file, 1, storage.data(), static_cast<ULONG>(storage.size()), &size) < 0) return std::nullopt;
    const auto* info = reinterpret_cast<const Name*>(storage.data());
    if (info->buffer == nullptr) return std::nullopt;
    const std::wstring name(info->buffer, info->length / sizeof(wchar_t));
    if (name.starts_with(L"\\??\\")) return L"\\\\?\\" + name.substr(4);
    wchar_t drive[] = L"A:";
    for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
        drive[0] = letter;
        wchar_t device[1024];
        if (::QueryDosDeviceW(drive, device, 1024) == 0) continue;
        const std::wstring_view prefix(device);
        if (name.size() > prefix.size() && name.starts_with(prefix) && name[prefix.size()] == L'\\')
            return L"\\\\?\\" + std::wstring(drive) + name.substr(prefix.size());
    }
    return std::nullopt;
}

}  // namespace

std::string_view os_name() { return "windows"; }
std::string_view arch_name() {
#if defined(__aarch64__) || defined(_M_ARM64)
    return "aarch64";
#else
    return "x64";
#endif
}
std::string_view editor_executable_name() { return "Tovik.exe"; }
std::string_view java_executable_name() { return "java.exe"; }

EnvValue get_env(std::string_view name) {
    EnvValue result;
    std::wstring wide_name = to_wide(name);
    std::wstring value;
    for (;;) {
        DWORD needed = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
        if (needed == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return result;
            break;  // set and empty
        }
        value.assign(needed, L'\0');
        DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), needed);
        if (n < needed) {
            value.resize(n);
            break;
        }
        // Changed in between by another thread: ask again.
    }
    result.present = true;
    auto text = to_utf8(value);
    result.unicode = text.has_value();
    if (text) result.text = std::move(*text);
    return result;
}

Result<std::vector<std::string>> command_line_args(int, char**) {
    std::vector<std::wstring> words = split_command_line_wide(::GetCommandLineW());
    std::vector<std::string> args;
    for (size_t i = 1; i < words.size(); ++i) {
        auto text = to_utf8(words[i]);
        if (!text) return ChainedError("invalid UTF-8 was detected in one or more arguments");
        args.push_back(std::move(*text));
    }
    return args;
}

std::optional<Path> home_dir() {
    // FOLDERID_Profile, spelt out so that no GUID library is needed.
    static const GUID profile = {
        0x5E6C858F, 0x0E22, 0x4760, {0x9A, 0xFE, 0xEA, 0x33, 0x17, 0xB6, 0x71, 0x73}};
    PWSTR folder = nullptr;
    HRESULT hr = ::SHGetKnownFolderPath(profile, 0, nullptr, &folder);
    std::optional<Path> result;
    if (SUCCEEDED(hr) && folder != nullptr && *folder != L'\0') result = Path(folder);
    ::CoTaskMemFree(folder);
    return result;
}

std::string current_dir_text() {
    auto dir = grow_buffer([](wchar_t* buffer, DWORD size) { return ::GetCurrentDirectoryW(size, buffer); });
    if (!dir) return {};
    return to_utf8(*dir).value_or(std::string());
}

Result<Path> current_exe() {
    auto path = grow_buffer([](wchar_t* buffer, DWORD size) {
        DWORD n = ::GetModuleFileNameW(nullptr, buffer, size);
        // Truncation is reported by filling the whole buffer.
        return n >= size ? size : n;
    });
    if (!path) return last_error();
    return Path(*path);
}

// Windows keeps a running program's file in place: an update renames it
// aside instead, and the system reports no mark.
Path installed_exe(const Path& reported) { return reported; }

Result<Path> current_exe_final() {
    auto exe = current_exe();
    if (!exe) return exe.error();
    return final_path(*exe);
}

Result<Path> final_path(const Path& path) {
    // Directories open only with backup semantics; no access right is
    // needed to ask for the name.
    OwnedHandle file = own(::CreateFileW(extended_path(path).c_str(), 0,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return last_error();
    auto name = grow_buffer([&](wchar_t* buffer, DWORD size) {
        return ::GetFinalPathNameByHandleW(raw(file), buffer, size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    });
    if (!name) {
        // Some implementations (Wine) answer ERROR_MORE_DATA for any name
        // beyond 260 characters, whatever the buffer.
        const DWORD error = ::GetLastError();
        if (error == ERROR_MORE_DATA) name = final_name_from_object(raw(file));
        if (!name) return os_error(error);
    }
    return Path(simplify_final_path_wide(*name));
}

Result<std::vector<std::uint8_t>> random_bytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    size_t done = 0;
    while (done < count) {
        ULONG chunk = static_cast<ULONG>(std::min<size_t>(count - done, 1u << 30));
        NTSTATUS status =
            ::BCryptGenRandom(nullptr, bytes.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0) return ChainedError("BCryptGenRandom failed with status " + std::to_string(status));
        done += chunk;
    }
    return bytes;
}

// The library answers both through the system's security package (SSPI)
// with the logon of the user running the launcher.
SignedInSchemes signed_in_proxy_schemes() { return {.ntlm = true, .negotiate = true}; }

void sleep_seconds(double seconds) {
    if (!(seconds > 0)) return;
    double ms = seconds * 1000.0;
    while (ms > 0) {
        DWORD step = static_cast<DWORD>(std::min(ms, 86400000.0));
        ::Sleep(step == 0 ? 1 : step);
        ms -= step == 0 ? 1 : step;
    }
}

void use_utf8_locale() {
    // Entry names are read as UTF-8 and written as wide text; the user's
    // locale is set for what else the library converts through it.
    static std::once_flag once;
    std::call_once(once, [] { std::setlocale(LC_CTYPE, ""); });
}

}  // namespace tovik::platform
