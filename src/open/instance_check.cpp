#include "open/instance_check.h"

#include <string>

#include "log/log.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/windows_rules.h"

namespace tovik::open {

bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix) {
    if constexpr (std::filesystem::path::preferred_separator == '\\') {
        // Names compare as the file system compares them, so that one
        // installation spelt in another letter case is still the same.
        return platform::windows_rules::path_starts_with(
            platform::path_display(path), platform::path_display(prefix), platform::same_file_name);
    } else {
        // POSIX names are compared byte for byte; empty elements come from
        // trailing separators and carry no meaning.
        auto p = path.begin();
        for (const auto& component : prefix) {
            if (component.empty()) continue;
            while (p != path.end() && p->empty()) ++p;
            if (p == path.end() || *p != component) return false;
            ++p;
        }
        return true;
    }
}

bool instance_is_usable(std::uint64_t pid, const std::filesystem::path& launcher_path) {
    auto exe = platform::process_image(pid);
    if (!exe) return false;
    TOVIK_LOG(info, "tovik",
              "Processing executable: " + log::value(log::debug_form(platform::path_display(*exe))) +
                  " with " + log::value(std::to_string(pid)));
    const std::filesystem::path parent = exe->parent_path();
    if (parent.empty()) return false;
    if (!path_starts_with(launcher_path, parent)) {
        TOVIK_LOG(
            warn, "tovik",
            "Current exec: " + log::value(log::debug_form(platform::path_display(launcher_path))) +
                " doesn't start with parent: " + log::value(log::debug_form(platform::path_display(parent))));
        return false;
    }
    return true;
}

}  // namespace tovik::open
