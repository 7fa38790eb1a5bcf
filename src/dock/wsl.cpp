/*
 * Starts the editor without a default workspace, then keeps asking the dock to launch a ship for
 * the WSL distribution named in the working directory. Each attempt locates the dock, fetches its
 * ship descriptor, builds a request around it and posts that. The editor is started once, outside
 * the retries, which give its dock time to appear.
 */
#include "dock/wsl.h"

#include "dock/client.h"
#include "dock/dock.h"
#include "dock/requests.h"
#include "dock/wsl_request.h"
#include "platform/host.h"
#include "platform/process.h"
#include "settings/cache_dir.h"

namespace tovik::dock {
namespace {

// One attempt, done afresh each time: the workspace server may come up
// (or move its dock) between attempts, and every attempt proposes new ids.
Status wsl_launch_attempt(const std::string& distribution) {
    auto home = platform::home_dir();
    if (!home) return ChainedError("No home directory found.");
    const std::filesystem::path dir = settings::default_cache_dir(*home);
    auto dock = DockClient::at(dir);
    // While the dock cannot be reached yet, this fails the one attempt, not the whole command.
    if (!dock) return dock.error();

    auto answer = dock->send_get("/shipDescriptor");
    if (!answer) return answer.error();
    if (answer->status != 200) return refusal("get ship descriptor", *answer);
    auto descriptor = answer->json();
    if (!descriptor) return descriptor.error().with_context("Workspace returned corrupted ship descriptor");

    auto workspace_id = new_uuid_v4();
    if (!workspace_id) return workspace_id.error();
    auto ship_id = new_uuid_v4();
    if (!ship_id) return ship_id.error();
    auto body = wsl_launch_request(*descriptor, distribution, *ship_id, *workspace_id);
    if (!body) return body.error();

    auto post = dock->post_request("/ships/launch");
    if (!post) return post.error();
    auto response = post->send_text(*body);
    if (!response) return response.error();
    // A 409 ends the retries as a success too; any other status is an error that the next attempt
    // may still overcome.
    if (response->status == 200 || response->status == 409) return success();
    return refusal("launch ship", *response);
}

}  // namespace

Status run_open_from_wsl(const std::string& working_dir,
                         const std::function<Result<platform::Command>()>& editor_command,
                         const http::Sleep& sleep) {
    const std::string distribution = wsl_distribution(working_dir);
    auto editor = editor_command();
    if (!editor) return editor.error();
    // Replaces whatever arguments the editor command came with.
    editor->args = {"--noDefaultWorkspace"};
    // A failed start returns here, before any launch attempt is made.
    TOVIK_TRY(platform::spawn_detached(*editor));
    return http::retry_with_backoff(
        wsl_launch_attempts, [&] { return wsl_launch_attempt(distribution); }, sleep);
}

Status open_from_wsl(const std::string& working_dir,
                     const std::function<Result<platform::Command>()>& editor_command) {
    return run_open_from_wsl(working_dir, editor_command, http::real_sleep);
}

}  // namespace tovik::dock
