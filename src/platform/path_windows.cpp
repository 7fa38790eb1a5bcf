// Windows implementation of the path text services: paths are UTF-16,
// converted to and from UTF-8 at the interface.
#include <windows.h>

#include "platform/path.h"
#include "platform/windows_rules.h"
#include "platform/windows_text.h"

namespace tovik::platform {
namespace {

using windows_text::to_utf8;
using windows_text::to_utf8_lossy;
using windows_text::to_wide;

}  // namespace

std::optional<std::string> path_to_utf8(const Path& path) { return to_utf8(path.native()); }
std::string path_display(const Path& path) { return to_utf8_lossy(path.native()); }
Path path_from_utf8(std::string_view text) { return Path(to_wide(text)); }

bool same_file_name(std::string_view a, std::string_view b) {
    // The ordinal comparison with the upper-case table, as NTFS compares.
    std::wstring wide_a = to_wide(a), wide_b = to_wide(b);
    return ::CompareStringOrdinal(wide_a.data(), static_cast<int>(wide_a.size()), wide_b.data(),
                                  static_cast<int>(wide_b.size()), TRUE) == CSTR_EQUAL;
}

bool path_starts_with(const Path& path, const Path& prefix) {
    // Drive letters, UNC shares and both separators are taken as the
    // system takes them; the rule is tested on every host.
    return windows_rules::path_starts_with(path_display(path), path_display(prefix), same_file_name);
}

}  // namespace tovik::platform
