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

// Where an argument file lies: at the top of an artefact directory in the
// cache, or in a workspace directory the user gave.
enum class ArgfilePlace { cache, given };

// Largest argument file read.
inline constexpr std::size_t argfile_size_limit = std::size_t{4} << 20;

// Every "-Dtovik.backend.useEmbedded=true" in the argument file becomes
// "...=false"; a file without it is left untouched. In the cache a link at
// the file is followed only while it stays inside the artefact directory
// (the file's directory, given as a final path), the file and the
// directories down to it must be the user's and writable by nobody else
// (artefact/cache_trust.h), and the rewritten file is writable by its owner
// only; a given directory's links are followed
// anywhere. Leftovers of an interrupted rewrite are removed first.
Status disable_embedded_backend(const std::filesystem::path& argfile, ArgfilePlace place);

}  // namespace tovik::server
