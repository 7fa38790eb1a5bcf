// Small file and output helpers shared by the end-to-end tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace tovik::test {

// Copies a built program to where a test installs it, executable.
inline void copy_program(const std::filesystem::path& from, const std::filesystem::path& to) {
    namespace fs = std::filesystem;
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all, fs::perm_options::add);
}

// Waits until a file exists and is not empty, and returns its content
// (empty when it did not appear in time).
inline std::string wait_for_content(const std::filesystem::path& path,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::error_code ec;
        // A file just renamed into place can refuse to open for a moment
        // on Windows: asked again then.
        if (std::filesystem::exists(path, ec) && std::filesystem::file_size(path, ec) > 0 && !ec) {
            try {
                return read_file(path);
            } catch (const std::runtime_error&) {
            }
        }
        if (std::chrono::steady_clock::now() > deadline) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Log output without its colour sequences.
inline std::string plain(const std::string& out) {
    std::string text;
    bool in_escape = false;
    for (char ch : out) {
        if (ch == '\x1b')
            in_escape = true;
        else if (in_escape && ch == 'm')
            in_escape = false;
        else if (!in_escape)
            text += ch;
    }
    return text;
}

// Whether the user may make symbolic links in `dir` (on Windows that takes
// a privilege or developer mode, and Wine makes none).
inline bool can_make_symlinks(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    const fs::path probe = dir / "symlink-probe";
    std::error_code ec;
    fs::create_directory_symlink(dir, probe, ec);
    if (ec) return false;
    fs::remove(probe, ec);
    return true;
}

// The system's error for a file, or a directory to list, that does not
// exist, as the platform layer reports it (on Windows in the system's own
// words, which differ between Windows and Wine).
std::string missing_file_error();
std::string missing_directory_error();

}  // namespace tovik::test
