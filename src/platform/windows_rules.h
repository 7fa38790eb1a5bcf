// Windows text rules that involve no system call: splitting and composing
// process command lines by the C runtime convention, simplifying final path
// names, and comparing paths component by component. Kept apart from the
// Windows implementation files (*_windows.cpp) so that every host builds
// and tests them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovik::platform::windows_rules {

// Splits a process command line by the Microsoft C runtime rules. The first
// word (the program path) ends at the first blank outside double quotes and
// takes no escapes. In the other words, 2n backslashes before a double quote
// give n backslashes and the quote toggles quoting; 2n+1 give n backslashes
// and a literal quote; other backslashes are literal; inside quotes, two
// double quotes give one literal quote (the current C runtime's rule).
// The result always holds the program path first, possibly empty.
std::vector<std::wstring> split_command_line(std::wstring_view line);

// One argument as it must appear on a command line so that the C runtime
// gives it back unchanged: quoted when empty or holding a blank; a double
// quote escaped by a backslash; backslashes doubled before a quote and
// before the closing quote.
std::wstring quote_argument(std::wstring_view argument);

// A command line for process creation: the program always in double quotes,
// then each argument after one space.
std::wstring compose_command_line(std::wstring_view program, const std::vector<std::wstring>& args);

// Whether a file name is one of the 22 device names Windows reserves (CON,
// PRN, AUX, NUL, COM1-9, LPT1-9), in any letter case, with or without an
// extension: such a name opens the device instead of a file.
bool is_reserved_device_name(std::string_view component);

// "\\?\C:\a\b" -> "C:\a\b" when the plain form names the same file: a
// drive-letter path of plain components (1 to 255 bytes each, no control
// character, none of < > : / \ | ? * ", not ending in a dot or a space, no
// reserved device name) whose whole extended text is at most 260 bytes.
// Any other text comes back unchanged. UTF-8.
std::string simplify_final_path(std::string_view path);

// The extended-length form of a full path, which the system takes beyond
// 260 characters: "C:\a" -> "\\?\C:\a", "\\server\share\a" ->
// "\\?\UNC\server\share\a"; a path already in "\\?\" or "\\.\" form, or
// of any other form, comes back unchanged. The path must be full and
// normalised (as GetFullPathNameW gives it): the system takes the
// extended form literally.
std::wstring extended_length_path(std::wstring_view full_path);

// Whether two names of one directory level are the same name.
using SameName = bool (*)(std::string_view a, std::string_view b);
bool exact_name(std::string_view a, std::string_view b);

// Whether `path` begins with `prefix`, component by component. Both "\" and
// "/" separate; drive letters ("C:") compare without regard to letter case,
// every other component by `same_name`; "\\?\C:\..." counts as "C:\...".
// UTF-8.
bool path_starts_with(std::string_view path, std::string_view prefix, SameName same_name = exact_name);

// ---- paths and names of the file services ---------------------------------

// The extended-length form in which the file services hand every path to
// the system, so that paths beyond 260 characters work whatever the
// system's long-path policy. The path is made full the way the system
// makes it full, against `current_dir` (a full path, plain or extended):
// "/" becomes "\", repeated separators collapse, "." and ".." components
// are resolved (never above the drive or the share), a relative path goes
// below `current_dir` and a rooted one ("\a") onto its drive or share.
// Unlike the system, names are kept as written: a name ending in a dot or
// a space, or a device name ("aux.txt"), names that very entry, as the
// archive reader created it. "C:\a" gives "\\?\C:\a", "\\server\share\a"
// gives "\\?\UNC\server\share\a"; a path already in "\\?\" or "\\.\" form
// comes back unchanged, and so does one that cannot be made full from
// `current_dir` alone (empty, a server without a share, a drive-relative
// "D:a" on another drive than the current one).
std::wstring extended_path(std::wstring_view path, std::wstring_view current_dir);

// Why Windows would not keep the name of an archive entry as written, or
// empty when it would: a component ending in a dot or a space ("dot.",
// "sp "), a reserved device name ("CON", "aux.txt"), or one holding a
// colon ("a:b" would name a drive or a stream), another character Windows
// refuses in names (< > " | ? *) or a control character. "/" and "\"
// separate components; "." and ".." are left to the caller. UTF-8.
std::string unkept_name_reason(std::string_view name);

}  // namespace tovik::platform::windows_rules
