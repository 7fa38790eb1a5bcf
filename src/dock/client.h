// The dock API as its requests see it: the address read from the dock
// files, a new agent for every request, the token on the requests that
// change something, and the wording of an answer that refuses. Requests go
// only to a loopback address, only on a connection whose other end is a
// socket of our own user, and follow no redirect: a 3xx is an answer.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/http.h"

namespace tovik::dock {

// A POST to the dock, built once and carrying the token; it may be sent
// again (each send is a copy of the same request).
struct DockPost {
    http::HttpAgent agent;
    http::Request request;

    Result<http::Response> send() const { return agent.send(request); }
    Result<http::Response> send_text(std::string_view body) const { return agent.send_text(request, body); }
};

class DockClient {
public:
    // The dock that `dir` publishes; fails as dock_address does.
    static Result<DockClient> at(const std::filesystem::path& dir);

    // Sends GET "http://" + ADDRESS + `path`, without extra headers.
    Result<http::Response> send_get(std::string_view path) const;

    // Builds (does not send) POST "http://" + ADDRESS + `path` with the
    // token header; fails as dock_token does.
    Result<DockPost> post_request(std::string_view path) const;

private:
    // "http://" + ADDRESS + `path`; an error (nothing sent) when ADDRESS
    // names another machine.
    Result<std::string> url(std::string_view path) const;

    DockClient(std::filesystem::path dir, std::string address)
        : dir_(std::move(dir)), address_(std::move(address)) {}

    std::filesystem::path dir_;
    std::string address_;
};

// "Failed to WHAT. Response status: STATUS, text: TEXT".
ChainedError refusal(std::string_view what, int status, std::string_view text);

// The same with the answer's body as TEXT; a body that cannot be read gives
// the read error instead.
ChainedError refusal(std::string_view what, http::Response& response);

}  // namespace tovik::dock
