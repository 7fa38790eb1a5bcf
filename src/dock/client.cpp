#include "dock/client.h"

#include "dock/dock_files.h"
#include "http/url.h"

namespace tovik::dock {

Result<DockClient> DockClient::at(const std::filesystem::path& dir) {
    auto address = dock_address(dir);
    if (!address) return address.error();
    return DockClient(dir, std::move(address).value());
}

Result<std::string> DockClient::url(std::string_view path) const {
    std::string url = "http://" + address_ + std::string(path);
    // The token stays on this machine. An address that makes no URL at all
    // is refused by the agent as a bad URL, before anything is sent.
    auto parsed = http::parse_url(url);
    if (parsed && !http::is_loopback_host(parsed->host))
        return ChainedError("refused to send a dock request to " + parsed->host +
                                ": the dock address is not a loopback address",
                            ErrorKind::not_sent);
    return url;
}

Result<http::Response> DockClient::send_get(std::string_view path) const {
    auto url = this->url(path);
    if (!url) return url.error();
    const http::HttpAgent agent = http::build_agent(*url);
    http::Request request = agent.get_request(*url);
    request.follow_redirects = false;
    request.peer_must_be_ours = true;
    request.answer = http::AnswerWait::prompt;
    return agent.send(request);
}

Result<DockPost> DockClient::post_request(std::string_view path) const {
    auto url = this->url(path);
    if (!url) return url.error();
    DockPost post{http::build_agent(*url), {}};
    post.request = post.agent.post_request(*url);
    post.request.follow_redirects = false;
    // The token goes only to a socket of our own user: anyone may listen at
    // a loopback address when no dock is there.
    post.request.peer_must_be_ours = true;
    post.request.answer = http::AnswerWait::prompt;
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
