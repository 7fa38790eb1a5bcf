// The files through which a running workspace server publishes its dock:
// where it listens and the token it demands on state-changing requests.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tovik::dock {

inline constexpr std::string_view address_file_name = "dock.address";
inline constexpr std::string_view token_file_name = "dock.csrftoken";
inline constexpr std::string_view token_header = "Tovik-CSRF-Token";

// Host and port, or a token: far below this.
inline constexpr std::size_t dock_file_size_limit = 64 * 1024;

// The whole file, untrimmed. Errors: "Failed to open the file: " + path,
// "Error while reading " + path (also for invalid UTF-8, a file that is not
// a regular one, links followed, and one larger than the limit).
Result<std::string> read_dock_file(const std::filesystem::path& dir, std::string_view name);

// host:port, used verbatim between "http://" and the request path.
Result<std::string> dock_address(const std::filesystem::path& dir);

// The dock's token; registered as a secret before it is returned, so no
// log line can show it.
Result<std::string> dock_token(const std::filesystem::path& dir);

}  // namespace tovik::dock
