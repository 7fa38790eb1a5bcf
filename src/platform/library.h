// Shared libraries loaded on first use (on hosts where the heavy libraries
// are shared objects), so the open path does not pay for them at start-up.
// Implemented by library_posix.cpp and library_windows.cpp.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tovik::platform {

Result<void*> load_library(std::string_view name);
void* library_symbol(void* library, const char* name);

}  // namespace tovik::platform
