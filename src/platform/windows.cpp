// Windows implementation of the platform services: wide-character Win32
// calls, UTF-8 at the interface.
// The Windows headers depend on this order (winsock2.h before windows.h).
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <bcrypt.h>
#include <shlobj.h>
#include <tlhelp32.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/os_error.h"
#include "base/utf8.h"
#include "platform/directory.h"
#include "platform/loopback_listeners.h"
#include "platform/platform.h"
#include "platform/windows_native.h"
#include "platform/windows_text.h"

namespace tovik::platform {
namespace {

using windows_text::to_utf8;
using windows_text::to_utf8_lossy;
using windows_text::to_wide;

// The system's text for an error code, in the form every system error takes.
ChainedError os_error(DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n != 0 && buffer != nullptr) {
        text = to_utf8_lossy(std::wstring_view(buffer, n));
        ::LocalFree(buffer);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.pop_back();
    } else {
        text = "Unknown error";
    }
    return tovik::os_error(text, code);
}

ChainedError last_error() { return os_error(::GetLastError()); }

// Owns a handle; INVALID_HANDLE_VALUE and null are both "none".
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            h_ = other.h_;
            other.h_ = nullptr;
        }
        return *this;
    }
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    void reset() {
        if (valid()) ::CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
};

// Calls `fill(buffer, size)`, which returns the length written or, when the
// buffer is too small, the size it needs; 0 is failure.
template <typename Fill>
std::optional<std::wstring> grow_buffer(Fill fill) {
    std::wstring buffer(260, L'\0');
    for (int attempt = 0; attempt < 8; ++attempt) {
        DWORD n = fill(buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::nullopt;
        if (n < buffer.size()) {
            buffer.resize(n);
            return buffer;
        }
        buffer.resize(std::max<size_t>(n + 1, buffer.size() * 2));
    }
    return std::nullopt;
}

// The form of a path that the system takes beyond 260 characters whether
// or not long paths are enabled for the process: full, normalised, then
// "\\?\"-prefixed, with names kept as written (windows_rules). A form that
// rule cannot make full goes through the system's own rule; a path that
// cannot be made full at all is given unchanged.
std::wstring extended_path(const Path& path) {
    const std::wstring& text = path.native();
    auto is_extended = [](const std::wstring& form) {
        return form.starts_with(L"\\\\?\\") || form.starts_with(L"\\\\.\\");
    };
    std::wstring result = windows_rules::extended_path(text, L"");
    if (is_extended(result) || text.empty()) return result;
    auto current =
        grow_buffer([](wchar_t* buffer, DWORD size) { return ::GetCurrentDirectoryW(size, buffer); });
    if (current) result = windows_rules::extended_path(text, *current);
    if (is_extended(result)) return result;
    auto full = grow_buffer(
        [&](wchar_t* buffer, DWORD size) { return ::GetFullPathNameW(text.c_str(), size, buffer, nullptr); });
    if (!full) return text;
    return windows_rules::extended_length_path(*full);
}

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

std::mutex& stdout_lock() {
    static std::mutex lock;
    return lock;
}

std::mutex& stderr_lock() {
    static std::mutex lock;
    return lock;
}

// The console is shared with our caller and with the programs that run in
// it after us (and beside us: the server we wait for), so its mode is left
// as the caller had it. Escape sequences are switched on only for the
// length of a write that has them, and only where the console takes them
// (probed at start-up); one lock for all console writes, since stdout and
// stderr usually share one screen buffer.
std::mutex& console_lock() {
    static std::mutex lock;
    return lock;
}
bool g_console_escapes[2] = {false, false};  // standard output, standard error

bool& console_escapes(DWORD which) { return g_console_escapes[which == STD_ERROR_HANDLE ? 1 : 0]; }

bool write_console(HANDLE h, DWORD which, std::string_view text) {
    std::lock_guard<std::mutex> guard(console_lock());
    DWORD mode = 0;
    if (!::GetConsoleMode(h, &mode)) return false;
    const bool switch_on = console_escapes(which) && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0 &&
                           text.find('\x1b') != std::string_view::npos &&
                           ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    // A console takes UTF-16 whatever its code page.
    std::wstring wide = to_wide(text);
    const wchar_t* p = wide.data();
    size_t left = wide.size();
    bool done = true;
    while (done && left > 0) {
        DWORD written = 0;
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, 8192));
        done = ::WriteConsoleW(h, p, chunk, &written, nullptr) && written != 0;
        p += written;
        left -= written;
    }
    if (switch_on) {
        const DWORD error = ::GetLastError();
        ::SetConsoleMode(h, mode);
        ::SetLastError(error);
    }
    return done;
}

bool write_handle(DWORD which, std::string_view text) {
    HANDLE h = ::GetStdHandle(which);
    // No handle at all: the output goes nowhere, as to the null device.
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return true;
    DWORD mode;
    if (::GetConsoleMode(h, &mode)) return write_console(h, which, text);
    while (!text.empty()) {
        DWORD written = 0;
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 30));
        if (!::WriteFile(h, text.data(), chunk, &written, nullptr) || written == 0) return false;
        text.remove_prefix(written);
    }
    return true;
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

std::optional<std::string> path_to_utf8(const Path& path) { return to_utf8(path.native()); }
std::string path_display(const Path& path) { return to_utf8_lossy(path.native()); }
Path path_from_utf8(std::string_view text) { return Path(to_wide(text)); }

bool same_file_name(std::string_view a, std::string_view b) {
    // The ordinal comparison with the upper-case table, as NTFS compares.
    std::wstring wide_a = to_wide(a), wide_b = to_wide(b);
    return ::CompareStringOrdinal(wide_a.data(), static_cast<int>(wide_a.size()), wide_b.data(),
                                  static_cast<int>(wide_b.size()), TRUE) == CSTR_EQUAL;
}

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

Result<Path> final_path(const Path& path) {
    // Directories open only with backup semantics; no access right is
    // needed to ask for the name.
    Handle file(::CreateFileW(extended_path(path).c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return last_error();
    auto name = grow_buffer([&](wchar_t* buffer, DWORD size) {
        return ::GetFinalPathNameByHandleW(file.get(), buffer, size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    });
    if (!name) {
        // Some implementations (Wine) answer ERROR_MORE_DATA for any name
        // beyond 260 characters, whatever the buffer.
        const DWORD error = ::GetLastError();
        if (error == ERROR_MORE_DATA) name = final_name_from_object(file.get());
        if (!name) return os_error(error);
    }
    return Path(simplify_final_path_wide(*name));
}

Result<std::optional<Path>> first_directory_entry(const Path& dir) {
    std::wstring pattern = extended_path(dir);
    if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found;
    HANDLE search =
        ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        // An empty directory may list not even "." and "..": nothing found
        // is no entry (a missing directory is ERROR_PATH_NOT_FOUND).
        if (::GetLastError() == ERROR_FILE_NOT_FOUND) return std::optional<Path>();
        return last_error();
    }
    std::optional<Path> first;
    do {
        const std::wstring_view name(found.cFileName);
        if (name != L"." && name != L"..") {
            first = dir / Path(std::wstring(name));
            break;
        }
    } while (::FindNextFileW(search, &found));
    const DWORD error = first ? ERROR_SUCCESS : ::GetLastError();
    ::FindClose(search);
    if (!first && error != ERROR_NO_MORE_FILES) return os_error(error);
    return first;
}

std::optional<Path> process_image(std::uint64_t pid) {
    if (pid == 0 || pid > 0xFFFFFFFFull) return std::nullopt;
    Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!process.valid()) return std::nullopt;
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code) || code != STILL_ACTIVE) return std::nullopt;
    auto image = grow_buffer([&](wchar_t* buffer, DWORD size) {
        DWORD n = size;
        if (!::QueryFullProcessImageNameW(process.get(), 0, buffer, &n)) {
            return ::GetLastError() == ERROR_INSUFFICIENT_BUFFER ? size * 2 : DWORD{0};
        }
        return n;
    });
    if (!image) return std::nullopt;
    // The image path keeps the spelling the process was started with (letter
    // case, a drive alias, a short name); the launcher's own path is final.
    if (auto resolved = final_path(Path(*image))) return *resolved;
    return Path(*image);
}

namespace {

// The short form of a path (each name at most 8.3 characters) in the
// extended form; nothing where the volume keeps no short names for it.
std::optional<std::wstring> short_extended_path(const Path& path) {
    const std::wstring extended = extended_path(path);
    return grow_buffer(
        [&](wchar_t* buffer, DWORD size) { return ::GetShortPathNameW(extended.c_str(), buffer, size); });
}

// A program that is not long-path aware (most are not) takes at most
// MAX_PATH - 1 characters for its image path and MAX_PATH - 2 for its
// working directory, and the system refuses a longer one when it starts
// the program. A longer path is given in its short form where the volume
// keeps short names, else in the extended form (for a long-path aware
// program on a system with long paths enabled).
//
// The program: a longer path is named in the extended form, which the
// system takes literally as it stands.
std::wstring startable_program(const Path& program) {
    if (program.native().size() < MAX_PATH) return program.native();
    return short_extended_path(program).value_or(extended_path(program));
}

// The working directory: a longer path in the plain short form, which is
// what the program is given as its current directory.
std::wstring startable_directory(const Path& dir) {
    if (dir.native().size() <= MAX_PATH - 2) return dir.native();
    if (auto short_form = short_extended_path(dir)) {
        std::wstring plain = simplify_final_path_wide(*short_form);
        if (plain.size() <= MAX_PATH - 2) return plain;
    }
    return extended_path(dir);
}

// Creates the process with exactly the given handles inheritable by it (a
// handle list), so that a started editor never holds on to pipes that our
// own caller gave us. `std_handles` are stdin, stdout, stderr; null ones
// are left out.
Result<PROCESS_INFORMATION> create_process(const Command& command, HANDLE std_handles[3], DWORD flags = 0) {
    std::vector<std::wstring> args;
    for (const auto& a : command.args) args.push_back(to_wide(a));
    const std::wstring program = startable_program(command.program);
    std::wstring line = compose_command_line_wide(program, args);
    std::wstring cwd = command.cwd ? startable_directory(*command.cwd) : std::wstring();
    // The system looks for the program of a command line within MAX_PATH
    // characters; a program given in another form is named outright.
    const bool named = program != command.program.native();

    // Inheritable duplicates of the standard handles, distinct even when
    // two of them are the same handle.
    std::vector<Handle> owned;
    std::vector<HANDLE> list;
    HANDLE child_std[3] = {nullptr, nullptr, nullptr};
    for (int i = 0; i < 3; ++i) {
        HANDLE h = std_handles[i];
        if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
        HANDLE dup = nullptr;
        if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, TRUE,
                               DUPLICATE_SAME_ACCESS))
            continue;
        owned.emplace_back(dup);
        list.push_back(dup);
        child_std[i] = dup;
    }
    // The lock handles the program keeps: its own open handle to a file in
    // a version directory pins that directory for as long as it runs.
    for (auto kept : command.kept_handles) {
        HANDLE dup = nullptr;
        if (!::DuplicateHandle(::GetCurrentProcess(), reinterpret_cast<HANDLE>(kept), ::GetCurrentProcess(),
                               &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
            continue;
        owned.emplace_back(dup);
        list.push_back(dup);
    }

    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    bool have_list = false;
    if (!list.empty()) {
        // Without the list the process would inherit every inheritable
        // handle of ours (other threads' pipes, sockets): start nothing then.
        if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size))
            return last_error().with_context("Unable to limit the handles the new process inherits");
        if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list.data(),
                                         list.size() * sizeof(HANDLE), nullptr, nullptr)) {
            ChainedError error = last_error();
            ::DeleteProcThreadAttributeList(attributes);
            return error.with_context("Unable to limit the handles the new process inherits");
        }
        have_list = true;
    }

    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = child_std[0];
    info.StartupInfo.hStdOutput = child_std[1];
    info.StartupInfo.hStdError = child_std[2];
    flags |= CREATE_UNICODE_ENVIRONMENT;
    if (have_list) {
        info.StartupInfo.cb = sizeof(STARTUPINFOEXW);
        info.lpAttributeList = attributes;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    PROCESS_INFORMATION process{};
    auto create = [&](DWORD creation_flags) {
        return ::CreateProcessW(named ? program.c_str() : nullptr, line.data(), nullptr, nullptr,
                                list.empty() ? FALSE : TRUE, creation_flags, nullptr,
                                cwd.empty() ? nullptr : cwd.c_str(), &info.StartupInfo, &process);
    };
    BOOL created = create(flags);
    DWORD error = ::GetLastError();
    // An enclosing job may forbid what the innermost one allows: the
    // process then stays in the caller's job.
    if (!created && error == ERROR_ACCESS_DENIED && (flags & CREATE_BREAKAWAY_FROM_JOB) != 0) {
        created = create(flags & ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB));
        error = ::GetLastError();
    }
    if (have_list) ::DeleteProcThreadAttributeList(attributes);
    if (!created) return os_error(error);
    return process;
}

}  // namespace

namespace {

// Standard handles on the null device; the process is released at once.
Status start_released(const Command& command, DWORD flags) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    Handle null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inherit, OPEN_EXISTING, 0, nullptr));
    if (!null_device.valid()) return last_error();
    HANDLE std_handles[3] = {null_device.get(), null_device.get(), null_device.get()};
    auto process = create_process(command, std_handles, flags);
    if (!process) return process.error();
    ::CloseHandle(process->hThread);
    ::CloseHandle(process->hProcess);
    return success();
}

}  // namespace

Status spawn_detached(const Command& command) { return start_released(command, 0); }

namespace {

// Whether the job this process runs in lets a child leave it on request;
// false outside any job, and where children leave it silently anyway.
bool job_allows_breakaway() {
    BOOL in_job = FALSE;
    if (!::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job) || !in_job) return false;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    if (!::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits, sizeof limits,
                                     nullptr))
        return false;
    const DWORD flags = limits.BasicLimitInformation.LimitFlags;
    return (flags & JOB_OBJECT_LIMIT_BREAKAWAY_OK) != 0 &&
           (flags & JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK) == 0;
}

}  // namespace

Status spawn_detached_from_console(const Command& command) {
    // A console of its own without a window, rather than none at all: the
    // console programs it starts in turn then share that hidden console
    // instead of each opening a window. A group of its own keeps Ctrl+C and
    // Ctrl+Break of the caller's console away from it.
    const DWORD flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP;
    // Out of the caller's job where it may leave: hosts that end their job
    // with the session (remote shells, CI runners) would take it along.
    return start_released(command, job_allows_breakaway() ? flags | CREATE_BREAKAWAY_FROM_JOB : flags);
}

Result<int> run_and_wait(const Command& command) {
    HANDLE std_handles[3] = {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                             ::GetStdHandle(STD_ERROR_HANDLE)};
    auto process = create_process(command, std_handles);
    if (!process) return process.error();
    ::CloseHandle(process->hThread);
    Handle handle(process->hProcess);
    if (::WaitForSingleObject(handle.get(), INFINITE) != WAIT_OBJECT_0) return last_error();
    DWORD code = 0;
    if (!::GetExitCodeProcess(handle.get(), &code)) return last_error();
    return static_cast<int>(code);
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

void sleep_seconds(double seconds) {
    if (!(seconds > 0)) return;
    double ms = seconds * 1000.0;
    while (ms > 0) {
        DWORD step = static_cast<DWORD>(std::min(ms, 86400000.0));
        ::Sleep(step == 0 ? 1 : step);
        ms -= step == 0 ? 1 : step;
    }
}

Result<void*> load_library(std::string_view name) {
    std::wstring wide = to_wide(name);
    HMODULE module = ::LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (module == nullptr) return last_error().with_context("failed to load " + std::string(name));
    return reinterpret_cast<void*>(module);
}

void* library_symbol(void* library, const char* name) {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

void FileLock::release() {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));  // closing drops the lock
    handle_ = -1;
}

Status write_new_file(const Path& path, std::string_view content, std::filesystem::perms mode) {
    // Windows has no mode bits: the file gets the directory's inherited
    // access rules, and the read-only attribute where the owner may not write.
    const bool read_only = (mode & std::filesystem::perms::owner_write) == std::filesystem::perms::none;
    const std::wstring name = extended_path(path);
    HANDLE file = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                read_only ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return last_error().with_kind(ErrorKind::not_created);
    bool done = true;
    for (std::size_t at = 0; done && at < content.size();) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - at, 1u << 30));
        DWORD written = 0;
        done = ::WriteFile(file, content.data() + at, chunk, &written, nullptr) && written > 0;
        at += written;
    }
    done = done && ::FlushFileBuffers(file);
    ChainedError error = last_error();
    ::CloseHandle(file);
    if (done) return success();
    ::SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(name.c_str());
    return error;
}

PrivateFileCreation::PrivateFileCreation() = default;
PrivateFileCreation::~PrivateFileCreation() = default;

Status give_owner_of(const Path&, const Path&) { return success(); }

namespace {

// 0, or the system's error code.
DWORD take_lock(HANDLE file, LockMode mode, bool wait) {
    OVERLAPPED whole{};
    const DWORD flags =
        (mode == LockMode::exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    return ::LockFileEx(file, flags, 0, MAXDWORD, MAXDWORD, &whole) ? 0 : ::GetLastError();
}

}  // namespace

Result<FileLock> lock_file(const Path& path, LockMode mode) {
    auto handle = open_own_file(path, true);
    if (!handle) return handle.error();
    HANDLE file = reinterpret_cast<HANDLE>(*handle);
    // Without LOCKFILE_FAIL_IMMEDIATELY this waits for the holder. (Pruning
    // renames a version aside first, which fails while a file in it is open,
    // so this lock never belongs to a removed file.)
    if (DWORD code = take_lock(file, mode, true); code != 0) {
        ::CloseHandle(file);
        return os_error(code);
    }
    return FileLock(*handle);
}

Result<std::optional<FileLock>> try_lock_file(const Path& path, bool create_missing) {
    auto handle = open_own_file(path, create_missing);
    if (!handle) return handle.error();
    HANDLE file = reinterpret_cast<HANDLE>(*handle);
    if (DWORD code = take_lock(file, LockMode::exclusive, false); code != 0) {
        ::CloseHandle(file);
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return std::optional<FileLock>();
        return os_error(code);
    }
    return std::optional<FileLock>(FileLock(*handle));
}

bool open_files_pin_directories() { return true; }

// ---- the launcher's own files in the cache ------------------------------

namespace {

// A security descriptor whose access list grants the current user alone
// full access, not inherited from the directory: the cache may lie where
// others may read (a path given with -c).
class OwnerOnlySecurity {
public:
    OwnerOnlySecurity() {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        DWORD size = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user_.resize(size);
        const bool have_user =
            size != 0 && ::GetTokenInformation(token, TokenUser, user_.data(), size, &size) != 0;
        ::CloseHandle(token);
        if (!have_user) return;
        PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
        acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid));
        auto* acl = reinterpret_cast<ACL*>(acl_.data());
        if (!::InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
            !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
            !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
            !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
            return;
        attributes_ = {sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
        ready_ = true;
    }
    OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
    OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;
    // Nothing where it could not be built (the directory's rules then apply).
    SECURITY_ATTRIBUTES* attributes() { return ready_ ? &attributes_ : nullptr; }

private:
    std::vector<unsigned char> user_;
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
    bool ready_ = false;
};

}  // namespace

Result<std::intptr_t> open_own_file(const Path& path, bool create_missing) {
    static OwnerOnlySecurity security;
    const std::wstring name = extended_path(path);
    // A few rounds: whatever stands in the way is removed, and someone may
    // put something there again in between.
    for (int round = 0; round < 4; ++round) {
        // A reparse point (symbolic link, junction) is opened as itself, so
        // it is never followed; it is recognised and replaced below.
        HANDLE file = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    security.attributes(), create_missing ? OPEN_ALWAYS : OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD code = ::GetLastError();
            // A directory, or a link to one, opens only with backup semantics.
            const DWORD attributes = ::GetFileAttributesW(name.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
                return os_error(code);
            if (!::RemoveDirectoryW(name.c_str()) && !::DeleteFileW(name.c_str())) return last_error();
            if (!create_missing) return os_error(ERROR_FILE_NOT_FOUND);
            continue;
        }
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(file, &info)) {
            ChainedError error = last_error();
            ::CloseHandle(file);
            return error;
        }
        if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
            ::GetFileType(file) == FILE_TYPE_DISK)
            return reinterpret_cast<std::intptr_t>(file);
        // A link stands there: removed as itself through this handle.
        FILE_DISPOSITION_INFO dispose{TRUE};
        const bool removed =
            (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
            ::SetFileInformationByHandle(file, FileDispositionInfo, &dispose, sizeof dispose) != 0;
        const DWORD code = removed ? 0 : ::GetLastError();
        ::CloseHandle(file);
        if (!removed) {
            if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return os_error(ERROR_DIRECTORY);
            return os_error(code);
        }
        if (!create_missing) return os_error(ERROR_FILE_NOT_FOUND);
    }
    return os_error(ERROR_SHARING_VIOLATION);
}

void close_own_file(std::intptr_t handle) {
    if (handle != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

Status touch_own_file(const Path& path) {
    auto handle = open_own_file(path, true);
    if (!handle) return handle.error();
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    const bool set = ::SetFileTime(reinterpret_cast<HANDLE>(*handle), nullptr, nullptr, &now) != 0;
    const DWORD code = set ? 0 : ::GetLastError();
    close_own_file(*handle);
    if (!set) return os_error(code);
    return success();
}

// ---- bounded reads of files others write ---------------------------------

ReadFileResult read_regular_file(const Path& path, std::size_t size_limit) {
    ReadFileResult result;
    auto fail = [&](ReadFailure failure, ChainedError error) {
        result.bytes.clear();
        result.failure = ReadFileError{failure, std::move(error)};
        return result;
    };
    Handle file(::CreateFileW(extended_path(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return fail(ReadFailure::not_opened, last_error());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) return fail(ReadFailure::not_read, last_error());
    // Only a file on a disk: a pipe or a device could block or never end.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        ::GetFileType(file.get()) != FILE_TYPE_DISK)
        return fail(ReadFailure::not_read, ChainedError("not a regular file"));
    char buffer[8192];
    while (result.bytes.size() <= size_limit) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr))
            return fail(ReadFailure::not_read, last_error());
        if (got == 0) break;
        result.bytes.append(buffer, got);
    }
    if (result.bytes.size() > size_limit)
        return fail(ReadFailure::not_read,
                    ChainedError("larger than " + std::to_string(size_limit) + " bytes"));
    return result;
}

// ---- files in use by running processes -----------------------------------

std::vector<Path> running_process_paths() {
    std::vector<Path> paths;
    Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) return paths;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry))
        if (auto image = process_image(entry.th32ProcessID)) paths.push_back(std::move(*image));
    return paths;
}

bool file_open_elsewhere(const Path& path) {
    // Sharing nothing fails while any other handle to the file is open.
    Handle file(::CreateFileW(extended_path(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return !file.valid() && ::GetLastError() == ERROR_SHARING_VIOLATION;
}

Status write_stdout(std::string_view text) {
    std::lock_guard<std::mutex> guard(stdout_lock());
    if (write_handle(STD_OUTPUT_HANDLE, text)) return success();
    const DWORD error = ::GetLastError();
    const bool closed = error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA;
    return ChainedError("failed to write to standard output: " + os_error(error).message(),
                        closed ? ErrorKind::output_closed : ErrorKind::output_failed);
}

Result<std::string> read_stdin() {
    HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
    // No handle at all reads as the null device.
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return std::string();
    DWORD mode;
    if (::GetConsoleMode(h, &mode)) {
        // A console gives UTF-16 whatever its code page; Ctrl+Z ends the text.
        std::wstring wide;
        wchar_t buffer[4096];
        for (;;) {
            DWORD got = 0;
            if (!::ReadConsoleW(h, buffer, 4096, &got, nullptr)) return last_error();
            const std::wstring_view chunk(buffer, got);
            const auto end = chunk.find(L'\x1a');
            wide.append(chunk.substr(0, end));
            if (got == 0 || end != std::wstring_view::npos) break;
        }
        return to_utf8_lossy(wide);
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(h, buffer, sizeof buffer, &got, nullptr)) {
            // The writing end of a pipe closed: the end of the input.
            if (::GetLastError() == ERROR_BROKEN_PIPE) return text;
            return last_error();
        }
        if (got == 0) return text;
        text.append(buffer, got);
    }
}

bool write_stderr(std::string_view text) {
    std::lock_guard<std::mutex> guard(stderr_lock());
    return write_handle(STD_ERROR_HANDLE, text);
}

bool stderr_is_terminal() {
    DWORD mode;
    return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

// Probed by init_process.
bool stderr_moves_cursor() {
    DWORD mode;
    return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0 &&
           console_escapes(STD_ERROR_HANDLE);
}

std::optional<int> stderr_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info)) return std::nullopt;
    int columns = info.srWindow.Right - info.srWindow.Left + 1;
    if (columns <= 0) return std::nullopt;
    return columns;
}

void open_standard_descriptors() {
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        HANDLE h = ::GetStdHandle(which);
        // A value our parent named without giving us the handle is not open
        // here, and a handle this process opens later could take it.
        if (h != nullptr && h != INVALID_HANDLE_VALUE) {
            ::SetLastError(NO_ERROR);
            if (::GetFileType(h) != FILE_TYPE_UNKNOWN || ::GetLastError() == NO_ERROR) continue;
        }
        // Kept open for the life of the process.
        HANDLE null_device =
            ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
        ::SetStdHandle(which, null_device == INVALID_HANDLE_VALUE ? nullptr : null_device);
    }
}

void init_process() {
    // Whether each console takes escape sequences (the coloured log lines,
    // the bars), asked by switching them on and back at once. The code page
    // stays the caller's: consoles are written as UTF-16.
    for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        HANDLE h = ::GetStdHandle(which);
        DWORD mode;
        if (!::GetConsoleMode(h, &mode)) continue;
        if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) {
            console_escapes(which) = true;
        } else if (::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
            console_escapes(which) = true;
            ::SetConsoleMode(h, mode);
        }
    }
}

void use_utf8_locale() {
    // Entry names are read as UTF-8 and written as wide text; the user's
    // locale is set for what else the library converts through it.
    static std::once_flag once;
    std::call_once(once, [] { std::setlocale(LC_CTYPE, ""); });
}

// ---- shared with windows_files.cpp ---------------------------------------

namespace native {

ChainedError os_error(DWORD code) { return platform::os_error(code); }
ChainedError last_error() { return platform::last_error(); }
std::wstring extended_path(const Path& path) { return platform::extended_path(path); }

}  // namespace native

// ---- loopback connection to a running editor ------------------------------

namespace {

using Clock = std::chrono::steady_clock;

Status start_sockets() {
    static std::once_flag started;
    static int startup_error = 0;
    std::call_once(started, [] {
        WSADATA data;
        startup_error = ::WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (startup_error != 0) return os_error(static_cast<DWORD>(startup_error));
    return success();
}

ChainedError socket_error() { return os_error(static_cast<DWORD>(::WSAGetLastError())); }

// Waits until `s` is writable (connected) or failed, up to `deadline`:
// 1 writable, 0 time-out, -1 failed (connect errors show in the except set).
int wait_writable(SOCKET s, Clock::time_point deadline) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const long long bounded = std::clamp<long long>(ms, 0, 60000);
    timeval limit{static_cast<long>(bounded / 1000), static_cast<long>(bounded % 1000 * 1000)};
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    const int ready = ::select(0, nullptr, &writable, &failed, &limit);
    if (ready == 0) return 0;
    if (ready < 0 || FD_ISSET(s, &failed)) return -1;
    return 1;
}

// The system's table of listening TCP sockets of one address family, with
// the process that owns each.
template <typename Table>
Result<std::vector<char>> listener_table(ULONG family) {
    std::vector<char> buffer(sizeof(Table) + 64 * sizeof(MIB_TCP6ROW_OWNER_PID));
    for (int attempt = 0; attempt < 8; ++attempt) {
        DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD rc =
            ::GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
        if (rc == NO_ERROR) return buffer;
        if (rc != ERROR_INSUFFICIENT_BUFFER) return os_error(rc);
        buffer.resize(size + 16 * sizeof(MIB_TCP6ROW_OWNER_PID));  // the table may grow meanwhile
    }
    return ChainedError("the table of listening sockets kept growing");
}

Result<std::vector<ListeningSocket>> listening_sockets(bool with_ipv4) {
    std::vector<ListeningSocket> found;
    if (with_ipv4) {
        auto buffer = listener_table<MIB_TCPTABLE_OWNER_PID>(AF_INET);
        if (!buffer) return buffer.error();
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer->data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID& row = table->table[i];
            ListeningSocket socket;
            std::memcpy(socket.address.data(), &row.dwLocalAddr, 4);
            socket.port = ntohs(static_cast<u_short>(row.dwLocalPort));
            socket.owner = row.dwOwningPid;
            found.push_back(socket);
        }
    }
    auto buffer = listener_table<MIB_TCP6TABLE_OWNER_PID>(AF_INET6);
    if (!buffer) return buffer.error();
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer->data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
        ListeningSocket socket;
        socket.ipv6 = true;
        std::memcpy(socket.address.data(), row.ucLocalAddr, 16);
        socket.port = ntohs(static_cast<u_short>(row.dwLocalPort));
        socket.owner = row.dwOwningPid;
        found.push_back(socket);
    }
    return found;
}

}  // namespace

std::string loopback_text(Loopback address, int port) {
    return (address == Loopback::ipv4 ? "127.0.0.1:" : "[::1]:") + std::to_string(port);
}

void TcpConnection::close() {
    if (handle_ != -1) ::closesocket(static_cast<SOCKET>(handle_));
    handle_ = -1;
}

Result<TcpConnection> connect_loopback(Loopback address, int port, std::chrono::milliseconds limit) {
    if (auto started = start_sockets(); !started) return started.error();
    const auto deadline = Clock::now() + limit;
    sockaddr_in ipv4{};
    sockaddr_in6 ipv6{};
    const sockaddr* peer;
    int peer_length;
    if (address == Loopback::ipv4) {
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(static_cast<u_short>(port));
        ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        peer = reinterpret_cast<const sockaddr*>(&ipv4);
        peer_length = sizeof ipv4;
    } else {
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_port = htons(static_cast<u_short>(port));
        ipv6.sin6_addr.s6_addr[15] = 1;  // ::1
        peer = reinterpret_cast<const sockaddr*>(&ipv6);
        peer_length = sizeof ipv6;
    }
    const SOCKET s =
        ::WSASocketW(peer->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return socket_error();
    TcpConnection connection(static_cast<std::intptr_t>(s), address, port);
    u_long non_blocking = 1;
    if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) return socket_error();
    if (::connect(s, peer, peer_length) == 0) return connection;
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return socket_error();
    const int ready = wait_writable(s, deadline);
    if (ready == 1) return connection;
    if (ready == 0)
        return ChainedError("timed out connecting to " + loopback_text(address, port), ErrorKind::timeout);
    int error = 0;
    int length = sizeof error;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
    return error != 0 ? os_error(static_cast<DWORD>(error)) : socket_error();
}

std::optional<std::string> listener_not_owned_by(const TcpConnection& connection, std::uint64_t pid) {
    const bool ipv4 = connection.address() == Loopback::ipv4;
    const std::string where = ipv4 ? "127.0.0.1" : "::1";
    auto listening = listening_sockets(ipv4);
    if (!listening) return "the listeners on " + where + " cannot be listed: " + listening.error().message();
    const auto takers = listeners_taking(*listening, connection.address(), connection.port());
    if (takers.empty()) return "the system lists no listener on " + where;
    for (const auto& taker : takers)
        if (taker.owner != pid)
            return "the listener on " + where + " belongs to process " + std::to_string(taker.owner);
    return std::nullopt;
}

Status send_all(const TcpConnection& connection, std::string_view bytes, std::chrono::milliseconds limit) {
    const auto s = static_cast<SOCKET>(connection.handle());
    const auto deadline = Clock::now() + limit;
    while (!bytes.empty()) {
        const int chunk = static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20));
        const int n = ::send(s, bytes.data(), chunk, 0);
        if (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) {
            const int ready = wait_writable(s, deadline);
            if (ready == 1) continue;
            if (ready == 0)
                return ChainedError(
                    "timed out writing to " + loopback_text(connection.address(), connection.port()),
                    ErrorKind::timeout);
            return socket_error();
        }
        if (n <= 0) return socket_error();
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    // An orderly end of the stream, so the peer reads all we wrote.
    ::shutdown(s, SD_SEND);
    return success();
}

}  // namespace tovik::platform
