// Windows implementation of loading shared libraries.
#include <windows.h>

#include <string>

#include "platform/library.h"
#include "platform/windows_native.h"
#include "platform/windows_text.h"

namespace tovik::platform {
namespace {

using native::last_error;
using windows_text::to_wide;

}  // namespace

Result<void*> load_library(std::string_view name) {
    std::wstring wide = to_wide(name);
    // With this flag neither the current directory nor PATH is searched, so a bare name is not
    // found there.
    HMODULE module = ::LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    // The thread's error code is read before the message is built, since later calls may overwrite
    // it.
    if (module == nullptr) return last_error().with_context("failed to load " + std::string(name));
    return reinterpret_cast<void*>(module);
}

void* library_symbol(void* library, const char* name) {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

}  // namespace tovik::platform
