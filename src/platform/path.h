// Paths as text: the one path type of the platform layer, and its
// conversions to and from the UTF-8 that the rest of the launcher speaks.
// Implemented by path_posix.cpp and path_windows.cpp.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::platform {

using Path = std::filesystem::path;

// The path as UTF-8, or nothing when it is not valid Unicode.
std::optional<std::string> path_to_utf8(const Path& path);
// The path as UTF-8 with unconvertible parts replaced by U+FFFD.
std::string path_display(const Path& path);
Path path_from_utf8(std::string_view text);
// Whether two names of one directory level name the same entry as the file
// system compares them: without regard to letter case on Windows, byte for
// byte elsewhere. UTF-8.
bool same_file_name(std::string_view a, std::string_view b);
// Whether `path` begins with `prefix` component by component, names
// compared as same_file_name compares them. Empty components (from
// trailing separators) carry no meaning.
bool path_starts_with(const Path& path, const Path& prefix);

}  // namespace tovik::platform
