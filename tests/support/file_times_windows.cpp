// Ageing files on Windows: the time is set through a handle, which opens
// on a directory too.
#include <windows.h>

#include <stdexcept>
#include <string>

#include "support/file_times.h"

namespace tovik::test {

void set_modified_ago(const std::filesystem::path& path, std::chrono::seconds age) {
    // Directories open only with backup semantics.
    HANDLE file = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path.string());
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER ticks{};  // 100-nanosecond units
    ticks.LowPart = now.dwLowDateTime;
    ticks.HighPart = now.dwHighDateTime;
    ticks.QuadPart -= static_cast<ULONGLONG>(age.count()) * 10'000'000ULL;
    FILETIME then{ticks.LowPart, ticks.HighPart};
    const BOOL set = ::SetFileTime(file, nullptr, nullptr, &then);
    ::CloseHandle(file);
    if (!set) throw std::runtime_error("cannot set the time of " + path.string());
}

}  // namespace tovik::test
