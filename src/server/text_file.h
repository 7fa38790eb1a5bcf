// Whole-file text I/O for the small files the launcher reads and rewrites
// in place (the workspace argument file).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tovik::server {

// Reads the whole file as UTF-8 text; an invalid UTF-8 sequence is a read
// failure. Links are followed, and only a regular file is read (a FIFO
// would block the launcher, a device might never end), of at most
// `size_limit` bytes.
inline constexpr std::size_t text_file_size_limit = std::size_t{1} << 20;
[[nodiscard]] Result<std::string> read_utf8_file(const std::filesystem::path& path,
                                                 std::size_t size_limit = text_file_size_limit);

// Replaces the file's content by writing a temporary file beside it (with
// the original's permissions, its owner and group where they can be given,
// flushed to disk) and renaming it over the original, the rename itself
// then brought to disk, so a crash leaves either the old or the new
// content, never a truncated file. A symbolic
// link is followed and its target replaced. Where the directory takes no
// new file, or the original's owner cannot be kept, the file is written in
// place. `private_mode`: the new file is not writable by group or others,
// whatever the original was.
[[nodiscard]] Status replace_file_atomically(const std::filesystem::path& path, std::string_view content,
                                             bool private_mode = false);

// Removes what an interrupted replacement of `target` (a final path) left
// beside it: only files named as replace_file_atomically names its
// temporary files, and only those old enough that no replacement running
// now can own them.
void remove_replacement_leftovers(const std::filesystem::path& target);

}  // namespace tovik::server
