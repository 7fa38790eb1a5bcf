// How a stand-in was started, read the way the launcher reads its own
// process: command-line words and environment as UTF-8 (from the wide
// forms on Windows), where the standard handles lead, and the signal
// dispositions and mask it was given.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovik::standin {

// The words after the program name. A word that is not Unicode ends the
// stand-in with status 3: it would otherwise be recorded mangled.
std::vector<std::string> arguments(int argc, char** argv);

// The program's own path, as UTF-8.
std::string program_path(char** argv);

// The value of an environment variable, or nothing when unset or empty.
std::optional<std::string> env_text(const char* name);
std::optional<std::filesystem::path> env_path(const char* name);

// Where standard handle 0, 1 or 2 leads: the null device's own name
// ("/dev/null", "NUL"), "console", "pipe", a file's path, or "closed".
std::string standard_handle(int which);

// The signals this process was started with ignored, and those blocked
// (POSIX; empty elsewhere), by number.
std::vector<int> ignored_signals();
std::vector<int> blocked_signals();

// The attached console's output code page and output mode, as
// "cp=N mode=M" in decimal, or "none" (no console; POSIX).
std::string console_state();

}  // namespace tovik::standin
