// The console: the standard streams, the terminal on standard error, and
// the set-up of the process that main does first. Implemented by
// console_posix.cpp and console_windows.cpp, with the part they share in
// console.cpp.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tovik::platform {

// One write call per text, under a process-wide lock: lines of different
// threads never interleave. Failures are reported, never fatal; a failed
// write to standard output is an error of kind output_failed, or
// output_closed when the reading end of a pipe was closed.
Status write_stdout(std::string_view text);
// The lock write_stdout holds for each text.
std::mutex& stdout_lock();
// All of standard input, as bytes (empty when there is none). A console
// gives the text typed up to Ctrl+D (POSIX) or Ctrl+Z (Windows) as UTF-8.
Result<std::string> read_stdin();
// Whether standard input is a terminal (on Windows a console), where the
// user types what read_stdin returns.
bool stdin_is_terminal();
// The keys that end typed input there: "Ctrl-D" (POSIX), "Ctrl-Z then
// Enter" (Windows).
std::string_view end_of_input_keys();
bool write_stderr(std::string_view text);
bool stderr_is_terminal();
// Whether the terminal on standard error takes cursor movements (escape
// sequences); a console without them gets plain lines.
bool stderr_moves_cursor();
// Width of the terminal on standard error, or nothing.
std::optional<int> stderr_columns();

// Makes sure the three standard descriptors (handles on Windows) are open,
// on the null device where they are not, so that no file the program opens
// later takes the place of one and receives its output. Called first thing
// in main, before anything else is opened.
void open_standard_descriptors();

// Sets up the process for the program: on Windows it asks what the
// consoles take (changing nothing); on POSIX, SIGPIPE ignored and SIGCHLD at
// its default.
void init_process();

}  // namespace tovik::platform
