// Whole-file text I/O for the small files the launcher reads and rewrites
// (the workspace argument file, the dock files).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tovik::server {

// Opening and reading fail differently, so callers can tell the user
// which of the two went wrong.
enum class ReadStage { open, read };

struct TextFileError {
    ReadStage stage;
    ChainedError error;  // the operating system's (or the UTF-8 check's) error
};

struct TextFileRead {
    std::string text;  // empty on failure
    std::optional<TextFileError> failure;
};

// Reads the whole file as UTF-8 text; an invalid UTF-8 sequence is a read
// failure.
[[nodiscard]] TextFileRead read_utf8_file(const std::filesystem::path& path);

// Replaces the file's content by writing a temporary file beside it (with
// the original's permissions, flushed to disk) and renaming it over the
// original, so a crash leaves either the old or the new content, never a
// truncated file. A symbolic link is followed and its target replaced.
// Where the directory takes no new file, the file is written in place.
[[nodiscard]] Status replace_file_atomically(const std::filesystem::path& path, std::string_view content);

}  // namespace tovik::server
