#include "open/instance_check.h"

#include <string>

#include "log/log.h"
#include "platform/path.h"
#include "platform/process.h"

namespace tovik::open {

bool instance_is_usable(std::uint64_t pid, const std::filesystem::path& launcher_path) {
    auto exe = platform::process_image(pid);
    if (!exe) return false;
    TOVIK_LOG(info, "tovik",
              "Processing executable: " + log::value(log::debug_form(platform::path_display(*exe))) +
                  " with " + log::value(std::to_string(pid)));
    const std::filesystem::path parent = exe->parent_path();
    if (parent.empty()) return false;
    // Names compare as the file system compares them, so that one
    // installation spelt in another letter case is still the same.
    if (!platform::path_starts_with(launcher_path, parent)) {
        TOVIK_LOG(
            warn, "tovik",
            "Current exec: " + log::value(log::debug_form(platform::path_display(launcher_path))) +
                " doesn't start with parent: " + log::value(log::debug_form(platform::path_display(parent))));
        return false;
    }
    return true;
}

}  // namespace tovik::open
