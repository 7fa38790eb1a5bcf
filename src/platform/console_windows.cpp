// Windows implementation of the console services: consoles are written and
// read as UTF-16, anything else as bytes.
#include <windows.h>

#include <algorithm>
#include <mutex>

#include "platform/console.h"
#include "platform/windows_native.h"
#include "platform/windows_text.h"

namespace tovik::platform {
namespace {

using native::last_error;
using native::os_error;
using windows_text::to_utf8_lossy;
using windows_text::to_wide;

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

bool stdin_is_terminal() {
    DWORD mode;
    return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

// The console hands the line over at Enter; read_stdin ends at the Ctrl-Z.
std::string_view end_of_input_keys() { return "Ctrl-Z then Enter"; }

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

}  // namespace tovik::platform
