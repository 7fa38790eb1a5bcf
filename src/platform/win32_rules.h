// The pure Windows text rules (platform/windows_rules.h) on the wide text
// that Win32 calls take and give.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/win32_text.h"
#include "platform/windows_rules.h"

namespace tovik::platform {

inline std::vector<std::wstring> split_command_line_wide(std::wstring_view line) {
    return windows_rules::split_command_line(line);
}

inline std::wstring compose_command_line_wide(std::wstring_view program,
                                              const std::vector<std::wstring>& args) {
    return windows_rules::compose_command_line(program, args);
}

// The \\?\ form made plain where that names the same file. A name that is
// not valid Unicode is kept as it is.
inline std::wstring simplify_final_path_wide(const std::wstring& name) {
    auto text = win32::to_utf8(name);
    if (!text) return name;
    return win32::to_wide(windows_rules::simplify_final_path(*text));
}

}  // namespace tovik::platform
