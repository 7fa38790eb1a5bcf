// Path helpers for the workspace server, its files and its command line.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace tovik::server {

// The fully resolved path of an existing file or directory; errors carry
// "failed to resolve canonical path of " + the path asked about.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);
// canonical_path as UTF-8; "Couldn't convert path to string" otherwise.
Result<std::string> canonical_path_string(const std::filesystem::path& path);
// Every "-Dtovik.backend.useEmbedded=true" in the argument file becomes
// "...=false"; a file without it is left untouched.
Status disable_embedded_backend(const std::filesystem::path& argfile);

}  // namespace tovik::server
