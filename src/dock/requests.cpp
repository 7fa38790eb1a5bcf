#include "dock/requests.h"

#include <limits>
#include <optional>

#include "dock/client.h"
#include "http/url.h"
#include "json/json_reader.h"
#include "log/log.h"

namespace tovik::dock {
namespace {

// A JSON integer in the signed 64-bit range; fractions and exponents do
// not qualify.
std::optional<std::int64_t> as_int64(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

}  // namespace

std::string ship_path_segment(std::string_view ship_id) {
    // Dot segments would be resolved away by the HTTP client.
    if (ship_id == ".") return "%2E";
    if (ship_id == "..") return "%2E%2E";
    return http::percent_encode(ship_id);
}

bool dock_is_up(const std::filesystem::path& dir) {
    auto dock = DockClient::at(dir);
    if (!dock) return false;
    auto response = dock->send_get("/ships");
    // Any answer below 400 is a dock; a redirect is not followed.
    return response && response->status < 400;
}

Result<WorkspaceAddress> workspace_address(const std::filesystem::path& dir, std::string_view ship_id) {
    auto dock = DockClient::at(dir);
    if (!dock) return dock.error();
    // The id is encoded so that it cannot change the request path.
    auto response = dock->send_get("/ships/" + ship_path_segment(ship_id));
    if (!response) return response.error();

    if (response->status != 200) return refusal("get workspace address", *response);
    auto body = response->text();
    if (!body) return body.error().with_context("Unable to parse the workspace response");
    return decode_workspace_address(*body);
}

Result<WorkspaceAddress> decode_workspace_address(std::string_view body) {
    auto value = read_json(body);
    if (!value) return value.error().with_context("Workspace responded with an invalid JSON");

    const nlohmann::json& answer = *value;
    const auto host = answer.is_object() ? answer.find("workspaceHost") : answer.end();
    if (host == answer.end() || !host->is_string())
        return ChainedError("workspaceHost is not present in response");
    const auto port = answer.find("workspacePort");
    const auto port_number = port == answer.end() ? std::nullopt : as_int64(*port);
    if (!port_number) return ChainedError("workspacePort is not present in response");
    // The host is printed as it came: a line break or an escape sequence
    // in it would reach the caller's terminal or script.
    std::string host_text = host->get<std::string>();
    if (!http::is_host_name_or_address(host_text))
        return ChainedError("workspaceHost is neither a host name nor an IP address: " +
                            log::debug_form(host_text));
    return WorkspaceAddress{std::move(host_text), *port_number};
}

Status launch_ship(const std::filesystem::path& dir, const std::string& request_text) {
    auto dock = DockClient::at(dir);
    if (!dock) return dock.error();
    auto post = dock->post_request("/ships/launch");
    if (!post) return post.error();

    auto response = post->send_text(request_text);
    if (!response)
        return response.error().with_context("Unable to send launch ship request to the workspace");
    if (response->status == 200 || response->status == 409) return success();
    auto body = response->text();
    return refusal("launch ship", response->status, body ? *body : "unable to turn response into string");
}

}  // namespace tovik::dock
