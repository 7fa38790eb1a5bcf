#include "dock/client.h"

#include "dock/dock_files.h"

namespace tovik::dock {

Result<DockClient> DockClient::at(const std::filesystem::path& dir) {
    auto address = dock_address(dir);
    if (!address) return address.error();
    return DockClient(dir, std::move(address).value());
}

Result<http::Response> DockClient::get(std::string_view path) const {
    const std::string url = "http://" + address_ + std::string(path);
    const http::HttpAgent agent = http::build_agent(url);
    return agent.send(agent.get(url));
}

Result<DockPost> DockClient::post(std::string_view path) const {
    const std::string url = "http://" + address_ + std::string(path);
    DockPost post{http::build_agent(url), {}};
    post.request = post.agent.post(url);
    auto token = dock_token(dir_);
    if (!token) return token.error();
    post.request.set_header(std::string(token_header), *token);
    return post;
}

ChainedError refusal(std::string_view what, int status, std::string_view text) {
    return ChainedError("Failed to " + std::string(what) + ". Response status: " + std::to_string(status) +
                        ", text: " + std::string(text));
}

ChainedError refusal(std::string_view what, http::Response& response) {
    auto body = response.text();
    if (!body) return body.error();
    return refusal(what, response.status, *body);
}

}  // namespace tovik::dock
