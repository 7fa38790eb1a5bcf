// The rule for dropping the extended-length prefix from a final path name.
// Pure text processing, so it is built and tested on every host; the
// Windows final_path applies it to what GetFinalPathNameByHandleW returns.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovik::platform {

// `final_path` is a final path name as UTF-8, such as \\?\C:\Users\a\x.
// Returns the path without the \\?\ prefix when the shorter form names the
// same file: a drive-letter path whose components are all plain names (no
// reserved characters, no trailing full stop or space, no device name such
// as CON or LPT1) and whose whole text is at most 260 bytes. Otherwise
// nothing, and the caller keeps the prefixed form.
std::optional<std::string> simplify_verbatim_path(std::string_view final_path);

}  // namespace tovik::platform
