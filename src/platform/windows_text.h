// Wide text for the Windows platform layer: UTF-8 <-> UTF-16 conversions,
// and the pure Windows text rules (platform/windows_rules.h) on the wide
// text that Win32 calls take and give. The conversions are written out
// rather than left to MultiByteToWideChar so that invalid input is treated
// the same on every Windows version and under Wine: strict conversions
// refuse it, lossy ones put U+FFFD in place of each unpaired surrogate.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows_rules.h"

namespace tovik::platform::windows_text {

// Nothing when `text` holds an unpaired surrogate.
std::optional<std::string> to_utf8(std::wstring_view text);
std::string to_utf8_lossy(std::wstring_view text);
// Invalid UTF-8 sequences become U+FFFD.
std::wstring to_wide(std::string_view text);

}  // namespace tovik::platform::windows_text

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
    auto text = windows_text::to_utf8(name);
    if (!text) return name;
    return windows_text::to_wide(windows_rules::simplify_final_path(*text));
}

}  // namespace tovik::platform
