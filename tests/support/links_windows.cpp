// Links on Windows: a symbolic link where the user may make one, and under
// Wine a host symbolic link made by the host's ln.
#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/windows_text.h"
#include "support/links.h"

namespace tovik::test {
namespace fs = std::filesystem;

namespace {

// Wine's own mapping of a Windows path to the host's.
std::optional<std::string> host_path(const fs::path& path) {
    using ToUnix = char*(CDECL*)(const wchar_t*);
    static const auto to_unix = reinterpret_cast<ToUnix>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (to_unix == nullptr) return std::nullopt;
    char* unix_name = to_unix(path.c_str());
    if (unix_name == nullptr) return std::nullopt;
    std::string text(unix_name);
    ::HeapFree(::GetProcessHeap(), 0, unix_name);
    return text;
}

// Runs the host's ln, which Wine starts as a host program (with no handle
// to wait for), then waits for the link to appear.
bool host_symlink(const fs::path& target, const fs::path& link) {
    auto from = host_path(target), to = host_path(link);
    if (!from || !to) return false;
    std::wstring line = L"ln -s \"" + platform::windows_text::to_wide(*from) + L"\" \"" +
                        platform::windows_text::to_wide(*to) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(L"Z:\\bin\\ln", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process))
        return false;
    if (process.hProcess != nullptr) ::CloseHandle(process.hProcess);
    if (process.hThread != nullptr) ::CloseHandle(process.hThread);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (::GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool make_link(const fs::path& target, const fs::path& link, bool directory) {
    const DWORD flags = (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | 0x2;  // unprivileged, where allowed
    if (::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) {
        const DWORD attributes = ::GetFileAttributesW(link.c_str());
        // Wine answers success and makes nothing.
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
    }
    return under_wine() && host_symlink(target, link);
}

}  // namespace

bool under_wine() {
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

bool make_directory_link(const fs::path& target, const fs::path& link) {
    return make_link(target, link, true);
}

bool make_file_link(const fs::path& target, const fs::path& link) { return make_link(target, link, false); }

}  // namespace tovik::test
