// Windows implementation of tests/support/process.h: CreateProcessW with
// pipes, each child in a job object so that stopping it also stops what
// it started.
// The Windows headers depend on this order (winsock2.h before windows.h).
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/utf8.h"
#include "platform/windows_native.h"
#include "platform/windows_text.h"
#include "support/process.h"

namespace tovik::test {
namespace {

using platform::windows_text::to_utf8_lossy;
using platform::windows_text::to_wide;

// Like to_wide, except that a byte that is not part of valid UTF-8 becomes
// the unpaired surrogate U+DC00 + byte: the Windows form of an argument or
// value that is not Unicode, so tests of invalid text mean the same on every
// host.
std::wstring escaped_wide(std::string_view text) {
    std::wstring out;
    size_t i = 0;
    while (i < text.size()) {
        size_t valid = i;
        while (valid < text.size()) {
            size_t n = 1;
            unsigned char b = static_cast<unsigned char>(text[valid]);
            if (b >= 0xF0)
                n = 4;
            else if (b >= 0xE0)
                n = 3;
            else if (b >= 0xC0)
                n = 2;
            if (valid + n > text.size() || !is_valid_utf8(text.substr(valid, n))) break;
            valid += n;
        }
        out += to_wide(text.substr(i, valid - i));
        if (valid < text.size()) {
            out += static_cast<wchar_t>(0xDC00 + static_cast<unsigned char>(text[valid]));
            ++valid;
        }
        i = valid;
    }
    return out;
}

std::string upper(std::wstring_view name) {
    std::string out = to_utf8_lossy(name);
    for (auto& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return out;
}

// The test's environment with the options applied; names compare without
// regard to case, as Windows does. Sorted, as CreateProcessW expects.
std::wstring environment_block(const RunOptions& options) {
    std::map<std::string, std::wstring> vars;  // upper-case name -> "Name=value"
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* p = block; p != nullptr && *p != L'\0'; p += wcslen(p) + 1) {
        std::wstring_view entry(p);
        // Entries such as "=C:=C:\dir" start with '='.
        size_t eq = entry.find(L'=', 1);
        if (eq == std::wstring_view::npos) continue;
        vars[upper(entry.substr(0, eq))] = std::wstring(entry);
    }
    ::FreeEnvironmentStringsW(block);
    for (const auto& [name, value] : options.env) {
        std::wstring wide_name = to_wide(name);
        if (value)
            vars[upper(wide_name)] = wide_name + L"=" + escaped_wide(*value);
        else
            vars.erase(upper(wide_name));
    }
    std::wstring out;
    for (const auto& [key, entry] : vars) {
        out += entry;
        out += L'\0';
    }
    out += L'\0';
    return out;
}

struct Child {
    HANDLE process = nullptr;
    HANDLE job = nullptr;
    DWORD pid = 0;
};

// Children whose handles the tests do not hold: the BackgroundProcess
// objects keep only a process id.
std::mutex& children_lock() {
    static std::mutex lock;
    return lock;
}
std::map<long, Child>& children() {
    static std::map<long, Child> map;
    return map;
}

HANDLE inheritable(HANDLE h) {
    HANDLE dup = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, TRUE,
                           DUPLICATE_SAME_ACCESS))
        throw std::runtime_error("DuplicateHandle failed");
    return dup;
}

// Starts the program suspended, puts it in a new job, lets it run. Only
// the three given handles are inherited (a handle list), so concurrent
// starts never leak each other's pipes.
Child start(const std::filesystem::path& program, const std::vector<std::string>& args,
            const RunOptions& options, HANDLE in, HANDLE out, HANDLE err) {
    std::vector<std::wstring> wide_args;
    for (const auto& a : args) wide_args.push_back(escaped_wide(a));
    // Absolute, so that it does not depend on the drive of the child's
    // working directory (paths of the build are drive-relative under Wine).
    std::wstring line =
        platform::compose_command_line_wide(std::filesystem::absolute(program).native(), wide_args);
    std::wstring env = environment_block(options);
    std::wstring cwd = options.cwd ? std::filesystem::absolute(*options.cwd).native() : std::wstring();

    HANDLE std_handles[3] = {inheritable(in), inheritable(out), inheritable(err)};
    // The same list the launcher starts its processes with.
    auto inherited =
        platform::native::InheritedHandles::make({std_handles[0], std_handles[1], std_handles[2]});
    if (!inherited)
        throw std::runtime_error("cannot set the inherited handle list: " + inherited.error().message());

    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = std_handles[0];
    info.StartupInfo.hStdOutput = std_handles[1];
    info.StartupInfo.hStdError = std_handles[2];
    info.lpAttributeList = inherited->attributes();
    PROCESS_INFORMATION pi{};
    // Wine, on a loaded machine, now and then fails a start with
    // ERROR_INTERNAL_ERROR before the program exists at all; such a start
    // is made again (the program never ran, so no result of it is hidden).
    BOOL ok = FALSE;
    DWORD error = 0;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        ok = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                              CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
                              env.data(), cwd.empty() ? nullptr : cwd.c_str(), &info.StartupInfo, &pi);
        error = ::GetLastError();
        if (ok || error != ERROR_INTERNAL_ERROR || attempt == 3) break;
        std::fprintf(stderr,
                     "[test] the system could not start %s (error %lu, attempt %d); starting it again\n",
                     to_utf8_lossy(line).c_str(), static_cast<unsigned long>(error), attempt);
        ::Sleep(200);
    }
    for (HANDLE h : std_handles) ::CloseHandle(h);
    if (!ok) {
        throw std::runtime_error("CreateProcessW failed for " + to_utf8_lossy(line) + ": error " +
                                 std::to_string(error));
    }
    Child child;
    child.process = pi.hProcess;
    child.pid = pi.dwProcessId;
    child.job = ::CreateJobObjectW(nullptr, nullptr);
    if (child.job != nullptr && (options.job_kills_on_close || options.job_allows_breakaway)) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        if (options.job_kills_on_close)
            limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (options.job_allows_breakaway)
            limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_BREAKAWAY_OK;
        if (!::SetInformationJobObject(child.job, JobObjectExtendedLimitInformation, &limits,
                                       sizeof limits)) {
            ::TerminateProcess(pi.hProcess, 1);
            for (HANDLE h : {pi.hThread, pi.hProcess, child.job}) ::CloseHandle(h);
            throw std::runtime_error("cannot set the job's limits");
        }
    }
    if (child.job != nullptr && !::AssignProcessToJobObject(child.job, pi.hProcess)) {
        ::CloseHandle(child.job);
        child.job = nullptr;
    }
    ::ResumeThread(pi.hThread);
    ::CloseHandle(pi.hThread);
    return child;
}

void terminate(const Child& child) {
    if (child.job != nullptr) ::TerminateJobObject(child.job, 1);
    ::TerminateProcess(child.process, 1);
}

void release(Child& child) {
    if (child.job != nullptr) ::CloseHandle(child.job);
    if (child.process != nullptr) ::CloseHandle(child.process);
    child = Child{};
}

void make_pipe(HANDLE& read_end, HANDLE& write_end) {
    if (!::CreatePipe(&read_end, &write_end, nullptr, 1 << 16)) throw std::runtime_error("CreatePipe failed");
}

HANDLE null_device() {
    HANDLE h = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open NUL");
    return h;
}

void ensure_winsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    });
}

}  // namespace

RunResult run(const std::filesystem::path& program, const std::vector<std::string>& args,
              const RunOptions& options) {
    HANDLE in_read = nullptr, in_write = nullptr, out_read, out_write, err_read, err_write;
    make_pipe(out_read, out_write);
    make_pipe(err_read, err_write);
    if (options.stdin_data) make_pipe(in_read, in_write);
    HANDLE child_in = options.stdin_data ? in_read : null_device();
    Child child;
    try {
        child = start(program, args, options, child_in, out_write, err_write);
    } catch (...) {
        for (HANDLE h : {child_in, in_write, out_read, out_write, err_read, err_write})
            if (h != nullptr) ::CloseHandle(h);
        throw;
    }
    ::CloseHandle(child_in);
    ::CloseHandle(out_write);
    ::CloseHandle(err_write);

    RunResult result;
    auto reader = [](HANDLE h, std::string& into) {
        char buffer[65536];
        DWORD n = 0;
        while (::ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) into.append(buffer, n);
    };
    std::thread out_thread(reader, out_read, std::ref(result.out));
    std::thread err_thread(reader, err_read, std::ref(result.err));
    std::thread feeder;
    if (options.stdin_data) {
        feeder = std::thread([h = in_write, data = *options.stdin_data] {
            size_t done = 0;
            while (done < data.size()) {
                DWORD n = 0;
                DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1 << 16));
                if (!::WriteFile(h, data.data() + done, chunk, &n, nullptr) || n == 0) break;
                done += n;
            }
            ::CloseHandle(h);
        });
    }

    const auto timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout).count();
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    if (::WaitForSingleObject(child.process, static_cast<DWORD>(timeout_ms)) == WAIT_TIMEOUT) {
        result.timed_out = true;
        terminate(child);
        ::WaitForSingleObject(child.process, INFINITE);
    }
    DWORD code = 0;
    ::GetExitCodeProcess(child.process, &code);
    // The pipes end when every holder has closed them; a process the child
    // left running with our pipes would hold them open: stop its job at
    // the deadline.
    std::atomic<bool> drained{false};
    std::thread watchdog([&] {
        while (!drained && std::chrono::steady_clock::now() < deadline) ::Sleep(20);
        if (!drained && child.job != nullptr) ::TerminateJobObject(child.job, 1);
    });
    out_thread.join();
    err_thread.join();
    drained = true;
    watchdog.join();
    if (feeder.joinable()) feeder.join();
    ::CloseHandle(out_read);
    ::CloseHandle(err_read);
    if (!result.timed_out) result.exit_code = static_cast<int>(code);
    release(child);
    return result;
}

BackgroundProcess::BackgroundProcess(const std::filesystem::path& program,
                                     const std::vector<std::string>& args, const RunOptions& options) {
    HANDLE in = null_device();
    // The stand-in's diagnostics stay visible in the test log.
    HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    Child child;
    try {
        child = start(program, args, options, in, err, err);
    } catch (...) {
        ::CloseHandle(in);
        throw;
    }
    ::CloseHandle(in);
    pid_ = static_cast<long>(child.pid);
    std::lock_guard<std::mutex> guard(children_lock());
    children()[pid_] = child;
}

BackgroundProcess::~BackgroundProcess() { stop(); }

bool end_process(long pid) {
    HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return false;
    const bool ended =
        ::TerminateProcess(process, 1) && ::WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
    ::CloseHandle(process);
    return ended;
}

void BackgroundProcess::stop() {
    if (pid_ <= 0) return;
    Child child;
    {
        std::lock_guard<std::mutex> guard(children_lock());
        child = children()[pid_];
        children().erase(pid_);
    }
    terminate(child);
    ::WaitForSingleObject(child.process, 10000);
    release(child);
    pid_ = -1;
}

int BackgroundProcess::wait() {
    if (pid_ <= 0) return -1;
    Child child;
    {
        std::lock_guard<std::mutex> guard(children_lock());
        child = children()[pid_];
        children().erase(pid_);
    }
    ::WaitForSingleObject(child.process, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(child.process, &code);
    release(child);
    pid_ = -1;
    return static_cast<int>(code);
}

HeldPort::HeldPort(bool) {
    ensure_winsock();
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::closesocket(s);
}

HeldPort::~HeldPort() = default;

}  // namespace tovik::test
