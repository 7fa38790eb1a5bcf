// HTTP requests: one HttpAgent per request URL, built by build_agent with
// the proxy chosen for that URL, fixed time limits and TLS verification.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/byte_stream.h"
#include "base/error.h"

namespace tovik::http {

// How long an answer may take to begin, and its head to arrive.
enum class AnswerWait {
    // 60 s: the release service and the repository, whose answers a proxy
    // that scans them may hold back (on loopback too).
    may_be_held,
    // 5 s: a local peer of ours, the dock, answers at once.
    prompt,
};

struct Request {
    std::string method;  // "GET" or "POST"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    // Off: a 3xx answer is the answer, like any other status (the dock's
    // requests carry a token that must not follow a Location elsewhere).
    bool follow_redirects = true;
    // On: the request goes out only on a loopback connection whose other end
    // is a socket of our own user (the dock's requests carry its token).
    // Otherwise an error of kind ErrorKind::not_sent naming the address.
    bool peer_must_be_ours = false;
    AnswerWait answer = AnswerWait::may_be_held;
    // Told, once a second from the fifth on, how long the answer has been
    // awaited; then once with nothing when the wait is over.
    std::function<void(std::optional<std::chrono::seconds> waited)> late_answer{};
    // Called as the request goes out on a connection: once per attempt,
    // and again for every redirect followed and a proxy sign-in's second
    // round (a sign of life for whoever waits on this exchange).
    std::function<void()> on_request_out{};

    // Setting a header replaces an earlier one of the same name.
    void set_header(std::string name, std::string value);
    // Appends one form-encoded key=value pair to the URL's query.
    void add_query(std::string_view key, std::string_view value);
};

class Response {
public:
    int status = 0;
    std::string status_text;  // reason phrase of the status line
    std::string url;          // final URL, after redirects
    std::string first_url;    // the URL first asked for
    bool redirected = false;
    std::vector<std::pair<std::string, std::string>> headers;

    // Case-insensitive header lookup.
    std::optional<std::string> header(std::string_view name) const;

    // The body, consumed once by one of these:
    std::unique_ptr<ByteStream> take_body();
    // Whole body as text: invalid UTF-8 replaced by U+FFFD; more than
    // 10 MiB is refused as a read failure.
    Result<std::string> text();
    // Whole body read as one JSON value by read_json (json/json_reader.h).
    // Errors: "Failed to read JSON: " + detail, or a timeout error carrying
    // the read error's message.
    Result<nlohmann::json> json();
    // Whole body as bytes (at most 10 MiB, like text()), for callers that
    // decode JSON their own way; read errors worded as json() words them.
    Result<std::string> json_text();

    std::unique_ptr<ByteStream> body;
};

// The status error of a response with status 400 or more: the final URL,
// ": status code ", the code, and the redirect note.
ChainedError status_error(const Response& response);

class HttpAgent {
public:
    struct Impl;
    explicit HttpAgent(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

    // Build a request for this agent to send (nothing is sent yet).
    Request get_request(std::string url) const { return Request{"GET", std::move(url), {}}; }
    Request post_request(std::string url) const { return Request{"POST", std::move(url), {}}; }

    // A response for every status (callers turn 400 and above into
    // status_error where they need to); an error when no usable response
    // arrived (transport error, naming the URL, the kind and the detail).
    Result<Response> send(const Request& request) const;
    Result<Response> send_text(const Request& request, std::string_view body) const;

private:
    std::shared_ptr<Impl> impl_;
};

// An agent for `url`, with the proxy chosen from the environment for it.
// A plain-http request to a loopback host needs no TLS setting: a broken
// TOVIK_EXTRA_CA_CERTS leaves it with the built-in roots.
HttpAgent build_agent(std::string_view url);

// The TLS settings of the environment (TOVIK_EXTRA_CA_CERTS), for a
// command to check before it starts anything; the error names the variable.
[[nodiscard]] Status check_tls_settings();

}  // namespace tovik::http
