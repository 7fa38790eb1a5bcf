// The helpers every Windows implementation file shares (windows_native.h).
#include "platform/windows_native.h"

#include <utility>

#include "base/os_error.h"
#include "platform/windows_rules.h"
#include "platform/windows_text.h"

namespace tovik::platform::native {

ChainedError os_error(DWORD code) {
    wchar_t* buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // through this argument, hence the cast of &buffer.
    DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n != 0 && buffer != nullptr) {
        text = windows_text::to_utf8_lossy(std::wstring_view(buffer, n));
        ::LocalFree(buffer);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.pop_back();
    } else {
        text = "Unknown error";
    }
    return tovik::os_error(text, code);
}

// Call it straight after the failing call: a system call in between may overwrite the thread's
// error code.
ChainedError last_error() { return os_error(::GetLastError()); }

Result<InheritedHandles> InheritedHandles::make(std::vector<HANDLE> handles) {
    InheritedHandles list;
    list.handles_ = std::move(handles);
    // The first call has no list to fill and only reports through size how many bytes one
    // attribute needs, so its failure is ignored.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    list.storage_.resize(size);
    if (!::InitializeProcThreadAttributeList(list.attributes(), 1, 0, &size)) return last_error();
    // Set before the update, so that the destructor also deletes the list when the update fails.
    list.initialised_ = true;
    if (!::UpdateProcThreadAttribute(list.attributes(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                     list.handles_.data(), list.handles_.size() * sizeof(HANDLE), nullptr,
                                     nullptr))
        return last_error();
    return list;
}

// Clearing the source's flag keeps its destructor from deleting the list that this object now
// owns.
InheritedHandles::InheritedHandles(InheritedHandles&& other) noexcept
    : handles_(std::move(other.handles_)),
      storage_(std::move(other.storage_)),
      initialised_(std::exchange(other.initialised_, false)) {}

InheritedHandles::~InheritedHandles() {
    if (initialised_) ::DeleteProcThreadAttributeList(attributes());
}

std::wstring extended_path(const Path& path) {
    const std::wstring& text = path.native();
    auto is_extended = [](const std::wstring& form) {
        return form.starts_with(L"\\\\?\\") || form.starts_with(L"\\\\.\\");
    };
    // An empty current directory is enough for a path that is already full, which spares the
    // system calls below.
    std::wstring result = windows_rules::extended_path(text, L"");
    if (is_extended(result) || text.empty()) return result;
    auto current =
        grow_buffer([](wchar_t* buffer, DWORD size) { return ::GetCurrentDirectoryW(size, buffer); });
    if (current) result = windows_rules::extended_path(text, *current);
    if (is_extended(result)) return result;
    // Reached for a form such as "D:a" while the current directory is on C:, which needs the
    // system's own knowledge of the other drive.
    auto full = grow_buffer(
        [&](wchar_t* buffer, DWORD size) { return ::GetFullPathNameW(text.c_str(), size, buffer, nullptr); });
    if (!full) return text;
    return windows_rules::extended_length_path(*full);
}

// The final name of an open file from its kernel object name: "\??\C:\x"

}  // namespace tovik::platform::native
