// The per-user cache directory: root of the artefacts, the editor's pid
// files and the dock files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"

namespace tovik::settings {

// home / (LOCALAPPDATA, or "AppData/Local") / "Ostrevane/Tovik". Creates
// nothing.
std::filesystem::path default_cache_dir(const std::filesystem::path& home);

// The --cache-path value when given, else default_cache_dir of the home
// directory; "No home directory found. Please specify cache path via -c"
// when there is none. An empty --cache-path value is an error.
Result<std::filesystem::path> cache_dir_or_default(const std::optional<std::string>& cache_path);

}  // namespace tovik::settings
