// POSIX implementation of the path text services: paths are bytes, shown
// as UTF-8.
#include "base/utf8.h"
#include "platform/path.h"

namespace tovik::platform {

// Turns native path bytes into UTF-8 text and back, strictly (nothing on invalid bytes) or lossily
// for display, and compares names and prefixes byte for byte.
std::optional<std::string> path_to_utf8(const Path& path) {
    const std::string& text = path.native();
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::string path_display(const Path& path) { return lossy_utf8(path.native()); }

Path path_from_utf8(std::string_view text) { return Path(std::string(text)); }

bool same_file_name(std::string_view a, std::string_view b) { return a == b; }

bool path_starts_with(const Path& path, const Path& prefix) {
    auto p = path.begin();
    for (const auto& component : prefix) {
        // A prefix "a/b/" iterates as "a", "b" and an empty component, which must not fail against
        // the path "a/b".
        if (component.empty()) continue;
        while (p != path.end() && p->empty()) ++p;
        // Whole components must match, so "/a/b" is no prefix of "/a/bc".
        if (p == path.end() || *p != component) return false;
        ++p;
    }
    return true;
}

}  // namespace tovik::platform
