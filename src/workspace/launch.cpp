#include "workspace/launch.h"

#include "http/http.h"
#include "log/log.h"
#include "platform/process.h"
#include "release/release.h"
#include "server/start_steps.h"
#include "settings/settings.h"

namespace tovik::workspace {

Status launch_workspace(const std::filesystem::path& cache_dir, const progress::ProgressReporter& reporter,
                        const cli::WorkspaceArgs& args) {
    // A broken setting ends the command before anything is asked or started.
    TOVIK_TRY(settings::check_switches());
    TOVIK_TRY(http::check_tls_settings());

    // Settled before any artefact work, so a failed resolution downloads nothing.
    auto version = release::resolve_workspace_version(args.artefacts.version);
    if (!version) return version.error();

    auto server = server::prepare_server(cache_dir, reporter, *version, args.artefacts, version->text,
                                         args.workspace_options);
    if (!server) return server.error();

    TOVIK_LOG(debug, "tovik::workspace",
              "Starting Tovik Workspace with command: " + log::debug_form(server->command));

    // The server shares the console; its exit code is deliberately not used.
    auto exit_code = platform::run_and_wait(server->command);
    if (!exit_code) return exit_code.error();
    return success();
}

}  // namespace tovik::workspace
