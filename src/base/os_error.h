// The error of a failed system call, as "TEXT (os error N)": the system's
// text for the code, then the code itself, the form every error that comes
// from the operating system takes.
#pragma once

#include <string_view>
#include <system_error>

#include "base/error.h"

namespace tovik {

// `text` is the system's message for `code` (on Windows, from the system's
// message table; see the platform layer).
ChainedError os_error(std::string_view text, long long code);

// A standard error code: its message and value.
ChainedError os_error(const std::error_code& code);

// An errno value.
ChainedError errno_error(int code);

}  // namespace tovik
