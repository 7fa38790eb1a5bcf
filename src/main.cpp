// Entry: logging set-up, parsing, dispatch to one branch, exit status.
#include "artefact/kind.h"
#include "cli/parser.h"
#include "dock/dock.h"
#include "license/license.h"
#include "log/log.h"
#include "open/editor.h"
#include "open/open_paths.h"
#include "platform/console.h"
#include "platform/host.h"
#include "progress/progress.h"
#include "settings/cache_dir.h"
#include "workspace/launch.h"

using namespace tovik;

namespace {

// The cache directory is settled before the workspace is looked at, so its error is returned even
// when there is nothing to launch.
Status run_launch(const cli::LaunchArgs& args) {
    auto cache_dir = settings::cache_dir_or_default(args.cache_path);
    if (!cache_dir) return cache_dir.error();
    auto reporter = progress::make_reporter(args.machine_readable_progress, artefact::display_names);
    if (!args.workspace) return success();
    return workspace::launch_workspace(*cache_dir, *reporter, *args.workspace);
}

// start is tested first and wins if both are set; with neither, the result is success once the
// cache directory is settled.
Status run_dock(const cli::DockArgs& args) {
    auto cache_dir = settings::cache_dir_or_default(args.cache_path);
    if (!cache_dir) return cache_dir.error();
    if (args.start) return dock::dock_start(*cache_dir, *args.start);
    if (args.stop) return dock::dock_stop(*cache_dir, *args.stop);
    return success();
}

}  // namespace

// Exit status is 0 on success, 2 when the arguments cannot be obtained, the parser's own code for
// a usage error, and 1 through the log::exit_ functions, which do not return.
int main(int argc, char** argv) {
    platform::open_standard_descriptors();
    platform::init_process();
    // Must precede the branches below, since their errors are reported through the filter
    // installed here; until then only errors are admitted.
    log::setup();

    auto words = platform::command_line_args(argc, argv);
    if (!words) {
        (void)platform::write_stderr(
            "error: " + words.error().message() +
            "\n\nUsage: tovik [OPTIONS] [PATHS]... [COMMAND]\n\nFor more information, try "
            "'--help'.\n");
        return 2;
    }
    cli::ParseOutcome parsed = cli::parse_command_line(*words);
    switch (parsed.kind) {
        case cli::ParseOutcome::Kind::help:
        case cli::ParseOutcome::Kind::version:
            // A reader that has gone away ends this with status 1 and no note.
            if (auto written = platform::write_stdout(parsed.text); !written)
                log::exit_with_output_error(written.error());
            return 0;
        case cli::ParseOutcome::Kind::error:
            (void)platform::write_stderr(parsed.text);
            return parsed.exit_code;
        case cli::ParseOutcome::Kind::run:
            break;
    }
    const cli::Args& args = parsed.args;
    // args.debug is accepted and changes nothing: verbosity comes from TOVIK_LOG.

    if (args.launch) {
        // The status is 1 even when the filter hides the ERROR line.
        if (auto status = run_launch(*args.launch); !status)
            log::exit_with_error("Error while handling launch subcommand", status.error());
        return 0;
    }
    if (args.dock) {
        if (auto status = run_dock(*args.dock); !status)
            log::exit_with_error("Error while handling dock subcommand", status.error());
        return 0;
    }
    if (args.license) {
        // The failure concerns standard output, where an ERROR line would go as well, so it is
        // noted on standard error instead.
        if (auto printed = license::print_notices(); !printed) log::exit_with_output_error(printed.error());
        return 0;
    }
    // Reached only without a subcommand. The directory is read once, so the WSL test and the
    // opening of paths work from the same text.
    const std::string working_dir = platform::current_dir_text();
    if (dock::is_wsl_directory(working_dir)) {
        if (auto status = dock::open_from_wsl(working_dir, open::editor_command); !status)
            log::exit_with_error("Error while launching from wsl", status.error());
        return 0;
    }
    // No status is taken from this call, so main ends with 0 whenever it returns.
    open::open_paths(args.paths, working_dir);
    return 0;
}
