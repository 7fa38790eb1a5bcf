// What the Windows implementation files share: the system's errors and
// the extended-length form of paths. Included by windows*.cpp only.
#pragma once

#include <windows.h>

#include <string>

#include "base/error.h"
#include "platform/platform.h"

namespace tovik::platform::native {

// The system's text for an error code, in the form every system error takes.
ChainedError os_error(DWORD code);
ChainedError last_error();

// The extended-length form of `path` (see windows_rules::extended_path).
std::wstring extended_path(const Path& path);

}  // namespace tovik::platform::native
