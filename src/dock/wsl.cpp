#include "artefact/cache_dir.h"
#include "dock/dock.h"
#include "dock/dock_files.h"
#include "dock/flows.h"
#include "dock/json_text.h"
#include "dock/requests.h"
#include "http/http.h"
#include "open/editor.h"
#include "platform/platform.h"

namespace tovik::dock {
namespace {

// One attempt, done afresh each time: the workspace server may come up
// (or move its dock) between attempts, and every attempt proposes new ids.
Status wsl_launch_attempt(const std::string& distribution) {
    auto home = platform::home_dir();
    if (!home) return ChainedError("No home directory found.");
    const std::filesystem::path dir = artefact::default_cache_dir(*home);
    auto address = dock_address(dir);
    if (!address) return address.error();

    const std::string descriptor_url = "http://" + *address + "/shipDescriptor";
    const http::HttpAgent descriptor_agent = http::build_agent(descriptor_url);
    auto answer = descriptor_agent.send(descriptor_agent.get(descriptor_url));
    if (!answer) return answer.error();
    if (answer->status != 200) {
        auto body = answer->text();
        if (!body) return body.error();
        return ChainedError("Failed to get ship descriptor. Response status: " +
                            std::to_string(answer->status) + ", text: " + *body);
    }
    auto descriptor = answer->json();
    if (descriptor) {
        Status numbers = check_numbers(*descriptor);
        if (!numbers) descriptor = numbers.error();
    }
    if (!descriptor) return descriptor.error().with_context("Workspace returned corrupted ship descriptor");

    auto workspace_id = new_uuid_v4();
    if (!workspace_id) return workspace_id.error();
    auto ship_id = new_uuid_v4();
    if (!ship_id) return ship_id.error();
    auto body = wsl_launch_request(*descriptor, distribution, *ship_id, *workspace_id);
    if (!body) return body.error();

    const std::string launch_url = "http://" + *address + "/ships/launch";
    const http::HttpAgent agent = http::build_agent(launch_url);
    http::Request request = agent.post(launch_url);
    auto token = dock_token(dir);
    if (!token) return token.error();
    request.set_header(std::string(token_header), *token);

    auto response = agent.send_text(request, *body);
    if (!response) return response.error();
    if (response->status == 200 || response->status == 409) return success();
    auto text = response->text();
    if (!text) return text.error();
    return ChainedError("Failed to launch ship. Response status: " + std::to_string(response->status) +
                        ", text: " + *text);
}

}  // namespace

Status run_open_from_wsl(const std::string& working_dir,
                         const std::function<Result<platform::Command>()>& editor_command,
                         const http::Sleep& sleep) {
    const std::string distribution = wsl_distribution(working_dir);
    auto editor = editor_command();
    if (!editor) return editor.error();
    editor->args = {"--noDefaultWorkspace"};
    TOVIK_TRY(platform::spawn_detached(*editor));
    return http::retry_with_backoff(
        wsl_launch_attempts, [&] { return wsl_launch_attempt(distribution); }, sleep);
}

Status open_from_wsl(const std::string& working_dir) {
    return run_open_from_wsl(working_dir, open::editor_command, http::real_sleep);
}

}  // namespace tovik::dock
