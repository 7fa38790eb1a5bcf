// What the Windows implementation files share: the system's errors, owned
// handles, buffers the system fills, and the extended-length form of paths.
// Included by *_windows.cpp only.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/handle.h"
#include "platform/path.h"

namespace tovik::platform::native {

// Opens that let others read, write and delete meanwhile, as the system's
// own tools do.
inline constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The system's text for an error code, in the form every system error takes.
ChainedError os_error(DWORD code);
ChainedError last_error();

// A handle a call returned, owned from here on (null and
// INVALID_HANDLE_VALUE are both no handle).
inline OwnedHandle own(HANDLE handle) { return OwnedHandle(reinterpret_cast<std::intptr_t>(handle)); }

// The handle an owner holds, as the system's calls take it.
inline HANDLE raw(const OwnedHandle& handle) { return reinterpret_cast<HANDLE>(handle.get()); }

// The attribute list that lets a new process inherit exactly the given
// handles (each made inheritable by the caller) and nothing else: without
// it a process inherits every inheritable handle of ours, other threads'
// pipes and sockets too. For STARTUPINFOEXW::lpAttributeList, with
// EXTENDED_STARTUPINFO_PRESENT. The launcher and the tests' process harness
// both start processes through it.
class InheritedHandles {
public:
    // The error is the system's.
    [[nodiscard]] static Result<InheritedHandles> make(std::vector<HANDLE> handles);
    InheritedHandles(InheritedHandles&& other) noexcept;
    InheritedHandles& operator=(InheritedHandles&&) = delete;
    ~InheritedHandles();
    LPPROC_THREAD_ATTRIBUTE_LIST attributes() {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    }

private:
    InheritedHandles() = default;
    // The list points into `handles_`; moving the vectors keeps their
    // buffers where they are.
    std::vector<HANDLE> handles_;
    std::vector<unsigned char> storage_;
    bool initialised_ = false;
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
std::wstring extended_path(const Path& path);

}  // namespace tovik::platform::native
