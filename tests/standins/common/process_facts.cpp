/*
 * Reads the state a process was started with and turns it into plain strings and numbers. Words
 * and variables come through the platform layer, while handles, signals and the console are asked
 * of the system directly. Signal dispositions and the mask are read at the moment of the call, so
 * they show what the parent passed on only if nothing has changed them since. Windows and POSIX
 * have separate bodies, and what a platform lacks comes back as an empty list or "none".
 */
#include "common/process_facts.h"

#include <cstdlib>
#include <iostream>

#include "platform/host.h"
#include "platform/path.h"

#ifdef _WIN32
// The Windows headers depend on this order (winsock2.h before windows.h).
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <winternl.h>
// clang-format on
#include "platform/windows_text.h"
#else
#include <signal.h>

#include <system_error>
#endif

namespace tovik::standin {

std::vector<std::string> arguments(int argc, char** argv) {
    auto words = platform::command_line_args(argc, argv);
    if (!words) {
        std::cerr << "stand-in: " << words.error().message() << "\n";
        std::exit(3);
    }
    return *words;
}

std::string program_path(char** argv) {
#ifdef _WIN32
    (void)argv;
    // As the process was started: the first word of the wide command line
    // names it the same way.
    auto exe = platform::current_exe();
    return exe ? platform::path_display(*exe) : std::string();
#else
    return argv[0];
#endif
}

// Unset, empty and non-Unicode values all give the same empty result, so callers cannot tell them
// apart.
std::optional<std::string> env_text(const char* name) {
    auto value = platform::get_env(name);
    if (!value.present || !value.unicode || value.text.empty()) return std::nullopt;
    return value.text;
}

std::optional<std::filesystem::path> env_path(const char* name) {
    auto text = env_text(name);
    if (!text) return std::nullopt;
    return platform::path_from_utf8(*text);
}

#ifdef _WIN32
namespace {

// The kernel's name of the object behind a handle ("\Device\Null").
std::wstring object_name(HANDLE h) {
    using Query = NTSTATUS(NTAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);
    // Looked up once, on first use, and kept for later calls.
    static const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    if (query == nullptr) return {};
    // The system writes a UNICODE_STRING here followed by its characters, so the buffer must be
    // aligned for a pointer and have room for both.
    alignas(8) unsigned char buffer[4096];
    ULONG length = 0;
    // ObjectNameInformation, left out of the public enumeration.
    if (query(h, static_cast<OBJECT_INFORMATION_CLASS>(1), buffer, sizeof buffer, &length) < 0) return {};
    const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer);
    if (name->Buffer == nullptr) return {};
    // Length counts bytes, not characters: "\Device\Null" has Length 24, which gives 12 wide
    // characters.
    return std::wstring(name->Buffer, name->Length / sizeof(wchar_t));
}

}  // namespace

std::string standard_handle(int which) {
    static const DWORD ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE h = ::GetStdHandle(ids[which]);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return "closed";
    DWORD mode;
    // This call succeeds only for console handles. It must come before the file type, which
    // reports a console as a mere character device.
    if (::GetConsoleMode(h, &mode)) return "console";
    switch (::GetFileType(h)) {
        case FILE_TYPE_PIPE:
            return "pipe";
        case FILE_TYPE_DISK: {
            std::wstring path(32768, L'\0');
            DWORD n = ::GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()), 0);
            // On success n is the length without the terminator; if the buffer is too small it is
            // the size needed, and on failure 0. Both of the latter leave an empty path.
            path.resize(n < path.size() ? n : 0);
            return platform::windows_text::to_utf8_lossy(path);
        }
        default:
            break;
    }
    // The null device by the kernel's name for it ("\Device\Null"; Wine
    // names the host's /dev/null).
    const std::wstring name = object_name(h);
    HANDLE null_device = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
    const std::wstring null_name = null_device != INVALID_HANDLE_VALUE ? object_name(null_device) : L"";
    if (null_device != INVALID_HANDLE_VALUE) ::CloseHandle(null_device);
    // A failed name query gives an empty string, so without the first test two failures would
    // compare equal and pass for the null device.
    if (!name.empty() && name == null_name) return "NUL";
    return "device " + platform::windows_text::to_utf8_lossy(name);
}
#else
std::string standard_handle(int which) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(which), ec);
    // The link's text is returned as it stands, such as "/dev/null" or, for a pipe, "pipe:[N]". A
    // descriptor that is not open has no link and reads as "closed".
    return ec ? std::string("closed") : target.string();
}
#endif

#ifdef _WIN32
std::vector<int> ignored_signals() { return {}; }
std::vector<int> blocked_signals() { return {}; }

std::string console_state() {
    // CONOUT$ reaches the attached console even when standard output is redirected. Reading the
    // mode needs read access as well as write.
    HANDLE out = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) return "none";
    DWORD mode = 0;
    const bool console = ::GetConsoleMode(out, &mode) != 0;
    ::CloseHandle(out);
    if (!console) return "none";
    return "cp=" + std::to_string(::GetConsoleOutputCP()) + " mode=" + std::to_string(mode);
}
#else
std::string console_state() { return "none"; }

std::vector<int> ignored_signals() {
    std::vector<int> ignored;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current {};
        // A null new action makes this a pure query. Numbers the C library refuses to report on
        // fail the call and are skipped.
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) ignored.push_back(sig);
    }
    return ignored;
}

std::vector<int> blocked_signals() {
    sigset_t mask;
    std::vector<int> blocked;
    // With a null set the first argument is ignored and the mask is only read, not changed.
    if (::sigprocmask(SIG_BLOCK, nullptr, &mask) != 0) return blocked;
    for (int sig = 1; sig < NSIG; ++sig)
        if (::sigismember(&mask, sig) == 1) blocked.push_back(sig);
    return blocked;
}
#endif

}  // namespace tovik::standin
