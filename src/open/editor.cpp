#include "open/editor.h"

#include "log/log.h"
#include "platform/host.h"
#include "platform/path.h"
#include "platform/process.h"

namespace tovik::open {
namespace {

constexpr std::string_view target = "tovik::tovik_launcher";

}  // namespace

Result<std::filesystem::path> launcher_path() { return platform::current_exe_final(); }

Result<platform::Command> editor_command() {
    auto launcher = launcher_path();
    if (!launcher) return launcher.error();
    // The first ".." cancels the launcher's own file name.
    const std::filesystem::path candidate =
        *launcher / (std::filesystem::path("..") / ".." / ".." / platform::editor_executable_name());
    TOVIK_LOG(info, target,
              "Tovik path `" + log::value(log::debug_form(platform::path_display(candidate))) + "`");
    // The ".." are taken against the text: the launcher path is already
    // link-free, and the system would refuse a file name followed by "..".
    auto editor = platform::final_path(candidate.lexically_normal());
    if (!editor) return editor.error();
    return platform::Command{*editor, {}, std::nullopt};
}

Status start_new_instance(const std::string& url) {
    TOVIK_LOG(info, target, "URL: " + log::value(url));
    auto command = editor_command();
    if (!command) return command.error();
    TOVIK_LOG(info, target, "Launching `" + log::value(log::debug_form(*command)) + "`");
    command->args.push_back(url);
    return platform::spawn_detached(*command);
}

}  // namespace tovik::open
