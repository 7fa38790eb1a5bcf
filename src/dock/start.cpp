#include "dock/start.h"

#include "artefact/kind.h"
#include "artefact/prepare.h"
#include "artefact/prune.h"
#include "cli/terminal_input.h"
#include "dock/dock.h"
#include "dock/requests.h"
#include "http/http.h"
#include "json/json_reader.h"
#include "json/json_writer.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/path.h"
#include "platform/process.h"
#include "release/release.h"
#include "server/command_line.h"
#include "settings/settings.h"

namespace tovik::dock {
namespace {

Result<std::string> read_request_file(const std::string& file) {
    auto text = platform::read_file(platform::path_from_utf8(file));
    if (!text) {
        if (text.error().kind() == ErrorKind::not_opened)
            return text.error().with_context("Failed to open the request file");
        return ChainedError("failed to read the request file")
            .with_context("The request is not a valid JSON");
    }
    return text;
}

Result<std::string> read_standard_input() {
    cli::note_request_from_terminal();
    auto text = platform::read_stdin();
    if (!text)
        return ChainedError("failed to read standard input").with_context("The request is not a valid JSON");
    return text;
}

}  // namespace

Status start_background_workspace(const std::filesystem::path& cache_dir,
                                  const progress::ProgressReporter& reporter,
                                  const release::WorkspaceVersion& version, const cli::ArtefactArgs& args) {
    const auto choices = artefact::artefact_choices(version.name, args);
    auto paths = artefact::prepare_artefacts(cache_dir, reporter, choices);
    if (!paths) return paths.error();
    artefact::prune_artefact_cache(cache_dir, choices.versions);
    // No version property and no user options here, unlike the foreground launch.
    auto command = server::workspace_server_command(*paths, std::nullopt, {"--noDefaultWorkspace"});
    if (!command) return command.error();
    // It serves the dock after this launcher and its terminal are gone.
    return platform::spawn_detached_from_console(*command);
}

Status run_dock_start(const std::filesystem::path& cache_dir, const cli::DockStartArgs& args,
                      const http::Sleep& sleep) {
    // A broken setting ends the command before anything is asked or
    // started: otherwise the dock's probe could fail on it and a second
    // workspace server be started beside a running one.
    TOVIK_TRY(settings::check_switches());
    TOVIK_TRY(http::check_tls_settings());

    // Used only if artefacts have to be fetched for a background start.
    const auto reporter = progress::make_reporter(args.machine_readable_progress, artefact::display_names);

    auto source = args.request_file ? read_request_file(*args.request_file) : read_standard_input();
    if (!source) return source.error();
    auto request = read_json(*source);
    if (!request) return request.error().with_context("The request is not a valid JSON");

    const auto ship = request->is_object() ? request->find("shipId") : request->end();
    if (ship == request->end() || !ship->is_string())
        return ChainedError("Launch ship request doesn't contain shipId");
    const std::string ship_id = ship->get<std::string>();

    // Resolved before the probe, whether or not a dock is running.
    auto version = release::resolve_workspace_version(args.artefacts.version);
    if (!version) return version.error();

    if (!dock_is_up(cache_dir))
        TOVIK_TRY(start_background_workspace(cache_dir, *reporter, *version, args.artefacts));

    auto request_text = compact_json(*request);
    if (!request_text) return request_text.error();
    TOVIK_TRY(http::retry_with_backoff(
        launch_attempts, [&] { return launch_ship(cache_dir, *request_text); }, sleep));

    auto address = http::retry_with_backoff(
        address_attempts, [&] { return workspace_address(cache_dir, ship_id); }, sleep);
    if (!address) return address.error();
    return platform::write_stdout("Workspace address: " + address->host + ":" +
                                  std::to_string(address->port) + "\n");
}

Status dock_start(const std::filesystem::path& cache_dir, const cli::DockStartArgs& args) {
    return run_dock_start(cache_dir, args, http::real_sleep);
}

}  // namespace tovik::dock
