#include "dock/start.h"

#include <chrono>

#include "artefact/kind.h"
#include "cli/terminal_input.h"
#include "dock/dock.h"
#include "dock/dock_files.h"
#include "dock/requests.h"
#include "dock/start_lock.h"
#include "http/http.h"
#include "json/json_reader.h"
#include "json/json_writer.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/path.h"
#include "platform/process.h"
#include "release/release.h"
#include "server/start_steps.h"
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

Result<std::uint64_t> start_background_workspace(const std::filesystem::path& cache_dir,
                                                 const progress::ProgressReporter& reporter,
                                                 const release::WorkspaceVersion& version,
                                                 const cli::ArtefactArgs& args) {
    // No version property and no user options here, unlike the foreground launch.
    auto server =
        server::prepare_server(cache_dir, reporter, version, args, std::nullopt, {"--noDefaultWorkspace"});
    if (!server) return server.error();
    // It serves the dock after this launcher and its terminal are gone.
    return platform::spawn_detached_from_console(server->command);
}

Status wait_for_dock(const std::filesystem::path& cache_dir, std::uint64_t pid,
                     std::chrono::milliseconds limit) {
    const auto started = std::chrono::steady_clock::now();
    const std::string process = " (process " + std::to_string(pid) + ")";
    const std::string address =
        platform::path_display(cache_dir / platform::path_from_utf8(address_file_name));
    for (;;) {
        if (dock_is_up(cache_dir)) return success();
        if (!platform::process_image(pid))
            return ChainedError("Gave up waiting for a dock: the workspace server started in the background" +
                                process + " ended before a dock answered at the address in " + address)
                .with_hint(
                    "`tovik launch workspace` with the same options runs the server in the foreground, "
                    "where its output shows why it ends; run this command again to start a new one");
        if (std::chrono::steady_clock::now() - started >= limit) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
            return ChainedError("Gave up waiting for a dock: none answered GET /ships at the address in " +
                                    address + " within " + std::to_string(seconds) +
                                    " s of starting the workspace server in the background" + process,
                                ErrorKind::timeout)
                .with_hint(
                    "the server may still be starting: run the command again to launch the ship into "
                    "its dock once it answers");
        }
        platform::sleep_seconds(0.2);
    }
}

namespace {

// Makes sure a dock answers, starting a workspace server in the background
// when none does. The check and the start are made under the start lock,
// held until the started server's dock answers: launchers started together
// start one server and find its dock. A dock that answers at once needs no
// lock, so a running dock never waits behind a start.
Status bring_up_dock(const std::filesystem::path& cache_dir, const progress::ProgressReporter& reporter,
                     const release::WorkspaceVersion& version, const cli::ArtefactArgs& args) {
    if (dock_is_up(cache_dir)) return success();
    auto lock = lock_dock_start(cache_dir);
    if (!lock) return lock.error();
    // Another launcher may have brought one up while this one waited.
    if (dock_is_up(cache_dir)) return success();
    // Its server ended or never answered: a second one would most likely
    // fare no better, and every launcher waiting would start one in turn.
    if (lock->failed_start_seen)
        return ChainedError(
                   "The workspace server that another launcher started in the background did not bring up "
                   "its "
                   "dock; this launcher waited for it and starts no second one")
            .with_hint("that launcher's error says why; run the command again to start a new server");
    auto pid = start_background_workspace(cache_dir, reporter, version, args);
    if (!pid) return pid.error();
    auto answered = wait_for_dock(cache_dir, *pid, dock_answer_limit);
    if (!answered) mark_failed_start(cache_dir);
    return answered;
}

}  // namespace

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

    TOVIK_TRY(bring_up_dock(cache_dir, *reporter, *version, args.artefacts));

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
