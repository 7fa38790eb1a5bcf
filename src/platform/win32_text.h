// UTF-8 <-> UTF-16 conversions for the Windows platform layer. Written out
// rather than left to MultiByteToWideChar so that invalid input is treated
// the same on every Windows version and under Wine: strict conversions
// refuse it, lossy ones put U+FFFD in place of each unpaired surrogate.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovik::platform::win32 {

// Nothing when `text` holds an unpaired surrogate.
std::optional<std::string> to_utf8(std::wstring_view text);
std::string to_utf8_lossy(std::wstring_view text);
// Invalid UTF-8 sequences become U+FFFD.
std::wstring to_wide(std::string_view text);

}  // namespace tovik::platform::win32
