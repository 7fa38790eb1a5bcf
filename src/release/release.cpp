#include "release/release.h"

#include "http/http.h"
#include "log/log.h"
#include "platform/console.h"
#include "release/answer.h"
#include "release/query.h"
#include "settings/settings.h"
#include "settings/version_name.h"

namespace tovik::release {
namespace {

constexpr std::string_view log_target = "tovik::data_services_client";
const std::string workspace_product_code = "QRW";

constexpr std::string_view resolution_failure =
    "failed to resolve latest release version\n\n"
    "              \t- check your network and retry\n\n"
    "              \t- or, specify --version flag instead";

// Beside the resolution text: the two ways round a release service that
// fails, named as the user sets them.
std::string resolution_hint() {
    if (settings::release_service_url_overridden())
        return "TOVIK_RELEASE_SERVICE_URL names the release service asked: point it at one that answers, or "
               "give the workspace version with --version";
    return "to ask another release service (a mirror), set TOVIK_RELEASE_SERVICE_URL to its base URL; or "
           "give the workspace version with --version";
}

ChainedError resolution_failed(const ChainedError& cause) {
    return cause.with_fixed_context(resolution_failure).with_hint(resolution_hint());
}

}  // namespace

Result<Release> find_latest_release(const std::string& product_code) {
    const std::string base_url = settings::release_service_base_url();
    const std::string url = base_url + "/products/releases";
    const http::HttpAgent agent = http::build_agent(url);
    auto request = latest_release_query(product_code).apply(agent.get_request(url));
    if (!request) return request.error();
    TOVIK_LOG(debug, log_target, "[" + log::value(request->method) + "] " + log::value(request->url));

    auto response = agent.send(*request);
    if (!response) return response.error();
    if (response->status >= 400) return http::status_error(*response);
    auto body = response->json_text();
    if (!body) return body.error();
    auto answer = decode_answer(*body);
    if (!answer) return answer.error();
    return select_latest(*answer, product_code, base_url);
}

Result<WorkspaceVersion> resolve_workspace_version(const std::optional<std::string>& requested) {
    if (requested) return WorkspaceVersion{*requested, settings::VersionName::parse(*requested)};
    auto release = find_latest_release(workspace_product_code);
    if (!release) return resolution_failed(release.error());
    // An unsafe version text (a line break would forge output lines in the
    // notice) is refused before anything is printed or created.
    auto name = settings::VersionName::parse(release->version);
    if (!name) return resolution_failed(name.error());
    // Callers learn the resolved version from this notice: unprinted, it fails the command.
    TOVIK_TRY(platform::write_stdout(
        "Workspace version automatically resolved to latest released version '" + name->text() +
        "', workspace options passed after `--` must be valid for this version.\n\n"));
    return WorkspaceVersion{name->text(), std::move(name)};
}

}  // namespace tovik::release
