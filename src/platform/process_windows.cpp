// Windows implementation of the process services: programs started with
// exactly the handles named for them, the process table from a snapshot.
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/host.h"
#include "platform/process.h"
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
using windows_text::to_wide;

}  // namespace

std::optional<Path> process_image(std::uint64_t pid) {
    if (pid == 0 || pid > 0xFFFFFFFFull) return std::nullopt;
    OwnedHandle process =
        own(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!process.valid()) return std::nullopt;
    DWORD code = 0;
    if (!::GetExitCodeProcess(raw(process), &code) || code != STILL_ACTIVE) return std::nullopt;
    auto image = grow_buffer([&](wchar_t* buffer, DWORD size) {
        DWORD n = size;
        if (!::QueryFullProcessImageNameW(raw(process), 0, buffer, &n)) {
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
    std::vector<OwnedHandle> owned;
    std::vector<HANDLE> list;
    HANDLE child_std[3] = {nullptr, nullptr, nullptr};
    for (int i = 0; i < 3; ++i) {
        HANDLE h = std_handles[i];
        if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
        HANDLE dup = nullptr;
        if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, TRUE,
                               DUPLICATE_SAME_ACCESS))
            continue;
        owned.push_back(own(dup));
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
        owned.push_back(own(dup));
        list.push_back(dup);
    }

    // Without the list the process would inherit every inheritable handle
    // of ours (other threads' pipes, sockets): start nothing then.
    const bool inherits = !list.empty();
    std::optional<native::InheritedHandles> inherited;
    if (inherits) {
        auto made = native::InheritedHandles::make(list);
        if (!made) return made.error().with_context("Unable to limit the handles the new process inherits");
        inherited.emplace(std::move(*made));
    }

    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = child_std[0];
    info.StartupInfo.hStdOutput = child_std[1];
    info.StartupInfo.hStdError = child_std[2];
    flags |= CREATE_UNICODE_ENVIRONMENT;
    if (inherited) {
        info.StartupInfo.cb = sizeof(STARTUPINFOEXW);
        info.lpAttributeList = inherited->attributes();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    PROCESS_INFORMATION process{};
    auto create = [&](DWORD creation_flags) {
        return ::CreateProcessW(named ? program.c_str() : nullptr, line.data(), nullptr, nullptr,
                                inherits ? TRUE : FALSE, creation_flags, nullptr,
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
    if (!created) return os_error(error);
    return process;
}

// Standard handles on the null device; the process is released at once.
// Returns its id.
Result<std::uint64_t> start_released(const Command& command, DWORD flags) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    OwnedHandle null_device =
        own(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr));
    if (!null_device.valid()) return last_error();
    HANDLE std_handles[3] = {raw(null_device), raw(null_device), raw(null_device)};
    auto process = create_process(command, std_handles, flags);
    if (!process) return process.error();
    // Released at once: the process lives on without us.
    const OwnedHandle thread = own(process->hThread), released = own(process->hProcess);
    return static_cast<std::uint64_t>(process->dwProcessId);
}

}  // namespace

Status spawn_detached(const Command& command) {
    auto started = start_released(command, 0);
    if (!started) return started.error();
    return success();
}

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

Result<std::uint64_t> spawn_detached_from_console(const Command& command) {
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
    const OwnedHandle thread = own(process->hThread), handle = own(process->hProcess);
    if (::WaitForSingleObject(raw(handle), INFINITE) != WAIT_OBJECT_0) return last_error();
    DWORD code = 0;
    if (!::GetExitCodeProcess(raw(handle), &code)) return last_error();
    return static_cast<int>(code);
}

// ---- files in use by running processes -----------------------------------

std::vector<Path> running_process_paths() {
    std::vector<Path> paths;
    OwnedHandle snapshot = own(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) return paths;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(raw(snapshot), &entry); more;
         more = ::Process32NextW(raw(snapshot), &entry))
        if (auto image = process_image(entry.th32ProcessID)) paths.push_back(std::move(*image));
    return paths;
}

bool file_open_elsewhere(const Path& path) {
    // Sharing nothing fails while any other handle to the file is open.
    OwnedHandle file = own(::CreateFileW(extended_path(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return !file.valid() && ::GetLastError() == ERROR_SHARING_VIOLATION;
}

}  // namespace tovik::platform
