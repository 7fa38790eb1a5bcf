// The host and the process's surroundings: what the host is called in
// artefact URLs, the environment, the command line, the user's and the
// process's directories, resolved paths, random bytes, sleeping and the C
// library's locale. Implemented by host_posix.cpp and host_windows.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/path.h"

namespace tovik::platform {

// ---- identity of the host ----------------------------------------------

// "windows" or "linux": the operating-system segment of artefact URLs.
std::string_view os_name();
// "x64", "aarch64", ...: the processor segment of artefact URLs.
std::string_view arch_name();
// File name of the editor executable ("Tovik.exe" / "Tovik").
std::string_view editor_executable_name();
// File name of the Java runtime's launcher ("java.exe" / "java").
std::string_view java_executable_name();

// ---- process environment -----------------------------------------------

struct EnvValue {
    bool present = false;  // the variable is set
    bool unicode = true;   // its value is valid Unicode (meaningful when present)
    std::string text;      // the value, when present and Unicode
};
EnvValue get_env(std::string_view name);

// The command-line words after the program name, as UTF-8. On Windows the
// process command line is split by the C runtime rules; elsewhere argv.
// A word that is not valid Unicode is an error.
Result<std::vector<std::string>> command_line_args(int argc, char** argv);

// The user's profile directory, or nothing.
std::optional<Path> home_dir();
// The current directory as text; empty when unreadable or not Unicode.
std::string current_dir_text();
// The path of the running executable, as the system reports it.
Result<Path> current_exe();
// The same path fully resolved, as final_path gives it; after an update
// replaced the file while the launcher ran, the path of the installation's
// file (see installed_exe).
Result<Path> current_exe_final();
// The running executable's path as the system reports it once its file was
// replaced or removed (Linux adds the mark " (deleted)"), brought back to
// the installation's: without the mark where a file of that name exists.
// Any other path comes back as it is.
Path installed_exe(const Path& reported);

// The fully resolved path of an existing file or directory (links
// followed), in plain form where that names the same file. The error is
// the operating system's.
Result<Path> final_path(const Path& path);

// ---- sign-in to proxies -------------------------------------------------

// The schemes a proxy may ask for that the HTTP library can answer with the
// signed-in user's own credentials when none are configured: NTLM and
// Negotiate through the system's security package on Windows; elsewhere
// Negotiate, from the user's Kerberos ticket.
struct SignedInSchemes {
    bool ntlm = false;
    bool negotiate = false;
};
SignedInSchemes signed_in_proxy_schemes();

// ---- miscellany ---------------------------------------------------------

// Bytes from the operating system's preferred random source.
Result<std::vector<std::uint8_t>> random_bytes(std::size_t count);

void sleep_seconds(double seconds);

// Makes the C library convert UTF-8 names (archive entries); called once
// before the first unpacking, not at start-up, where it would cost every run.
void use_utf8_locale();

}  // namespace tovik::platform
