// One HTTP exchange on libcurl, driven from the caller's thread: start()
// runs until the final response's headers are in, then the body is pulled
// with read(), which drives the transfer only as far as the caller's buffer
// needs. Memory stays bounded by one network chunk whatever the body size.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/certificates.h"
#include "http/curl_api.h"
#include "http/proxy_sign_in.h"
#include "http/response_head.h"
#include "http/time_limits.h"
#include "settings/url_credentials.h"

namespace tovik::http {

struct TransferSettings {
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // complete, defaults included
    std::optional<std::string> body;                           // POST body
    std::string proxy_url;                                     // "" for none
    bool proxy_over_tls = false;                               // an https:// proxy
    std::vector<std::string> proxy_headers;                    // CONNECT header lines
    ProxySignIn proxy_sign_in;
    // The server's user and password, for the library's own options: it
    // sends them to the URL's host only, never after a redirect elsewhere.
    std::optional<settings::Credentials> server_credentials;
    std::string ca_bundle;                          // PEM, for the server and a proxy over TLS alike
    std::shared_ptr<const ChainRules> chain_rules;  // none: the bundle alone
    // The TCP connect, and the proxy's answer to CONNECT: a proxy answers
    // only once it has reached the origin, which may take as long.
    std::chrono::seconds connect_timeout = connect_allowance;
    // The wait for an answer to begin once the request is out, and the
    // bound on its whole head (status line and headers); silence after
    // that, and at every other step, has io_timeout.
    std::chrono::seconds answer_timeout{5};
    // Told how long the answer has been awaited, once a second from
    // late_answer_after on; then once with nothing when the wait is over
    // (the answer began, or the exchange failed).
    std::function<void(std::optional<std::chrono::seconds> waited)> late_answer{};
    bool proxy_credentials = false;  // the proxy was given a user name
    // Off: a 3xx answer is the answer. On: redirects are followed, and one
    // from https leads only to https.
    bool follow_redirects = true;
    // On: nothing is sent on a connection unless the socket at its other end
    // is our own user's.
    bool peer_must_be_ours = false;
    // Request::on_request_out.
    std::function<void()> on_request_out{};
};

class Transfer {
public:
    // 5 seconds without a byte moved on the connection fails a read or write.
    static constexpr std::chrono::seconds io_timeout = idle_allowance;
    // The answer of the release service or the repository may take this
    // long to begin: proxies that scan a download (on loopback too, where
    // a company's endpoint agent runs) hold it back until they are done.
    static constexpr std::chrono::seconds held_answer_timeout = held_answer_allowance;
    // A wait for an answer longer than this is worth telling the user about.
    static constexpr std::chrono::seconds late_answer_after{5};

    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Sends the request and waits for the final response's head. The error
    // is a transport error naming the URL, the kind and the detail.
    static Result<std::pair<std::shared_ptr<Transfer>, ResponseHead>> start(TransferSettings settings);

    // Up to `size` body bytes; 0 at the end of the body.
    Result<std::size_t> read(char* buffer, std::size_t size);

private:
    using Clock = std::chrono::steady_clock;

    Transfer() = default;

    // One attempt: start() makes another when the proxy asks for a sign-in
    // this one did not give (next_scheme). `scheme`: the scheme answered
    // (CURLAUTH_*; Basic in the request's own form); 0 for none. `turn`,
    // where the proxy may be signed in to, learns when the proxy lets the
    // request through.
    static Result<std::pair<std::shared_ptr<Transfer>, ResponseHead>> attempt(
        const TransferSettings& settings, SignInSchemes scheme, std::shared_ptr<SignInTurn> turn,
        std::shared_ptr<Transfer>& made);
    // The schemes (CURLAUTH_*) the proxy offered in its 407 answer to
    // CONNECT; nothing when it did not answer 407.
    std::optional<SignInSchemes> proxy_offer() const;
    // The error of an attempt whose answer to the proxy's 407 the proxy did
    // not take.
    ChainedError sign_in_error(const ChainedError& refusal) const;

    static size_t on_write(char* data, size_t size, size_t count, void* self);
    static size_t on_header(char* data, size_t size, size_t count, void* self);
    static int on_prereq(void* self, char* remote_address, char* local_address, int remote_port,
                         int local_port);
    static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded);
    static int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* self);
    static int on_socket(void* self, curl_socket_t, curlsocktype purpose);

    // Runs libcurl until `ready()` or the end; false on an I/O time-out.
    template <typename Ready>
    bool drive(Ready ready);
    // Sets every option of the request, step by step; the steps below share
    // one Options, which keeps the first option the library refuses.
    class Options;
    Status configure();
    Status set_connection(Options& set);
    void set_server_tls(Options& set);
    Status set_proxy(Options& set);
    void set_proxy_tls(Options& set);
    void set_proxy_sign_in(Options& set);
    Status set_headers(Options& set);
    void set_method_and_body(Options& set);
    void set_callbacks(Options& set);
    // A POST, with or without a body, rather than a GET.
    bool posting() const;
    // Whether the hop about to be connected to or sent may be: never http
    // after https. Records the refusal otherwise.
    bool hop_allowed();
    // Whether the connection between these ends may carry the request, as
    // peer_must_be_ours asks. Records the refusal otherwise.
    bool peer_allowed(const char* remote_address, int remote_port, const char* local_address, int local_port);
    ChainedError transport_error(CURLcode code) const;
    ChainedError body_error(CURLcode code) const;
    // The time-out error of the phase the connection is in; `whole_head`:
    // the answer's head took longer than answer_timeout, however it trickled.
    ChainedError idle_error(bool whole_head = false) const;
    // The request is out and its answer has not begun.
    bool awaiting_answer() const;
    // The request is out and its answer's head is not complete.
    bool awaiting_head() const;
    // Tells late_answer how long the answer has been awaited, or that the
    // wait is over.
    void report_late_answer();

    const CurlApi* api_ = nullptr;
    CURL* easy_ = nullptr;
    CURLM* multi_ = nullptr;
    curl_slist* header_list_ = nullptr;
    curl_slist* proxy_header_list_ = nullptr;
    curl_slist* resolve_list_ = nullptr;
    TransferSettings settings_;
    char error_buffer_[CURL_ERROR_SIZE] = {};

    // The response being received (reset at each status line, so that only
    // the final one of a redirect chain remains).
    HeadReading reading_;
    // A hop of the redirect chain went over https; the URL of an http hop
    // refused after it.
    bool secure_seen_ = false;
    std::optional<std::string> downgrade_;

    // Where the current connection is. The inactivity clock runs from the
    // first byte sent on a connection (the proxy's CONNECT, the TLS hello or
    // the request) until the end, redirect bodies included; the TCP connect
    // before it has its own, longer limit.
    enum class Phase { connecting, tunnel, handshake, exchange };
    Phase phase_ = Phase::connecting;
    // A CONNECT went out and its answer has not ended: the connect
    // allowance holds, not the inactivity limit.
    bool connect_answer_pending_ = false;
    bool exchanging_ = false;        // the request went out on some connection
    bool tunnel_requested_ = false;  // a CONNECT went out to the proxy
    bool request_sent_ = false;      // the current hop's request head went out
    bool answer_begun_ = false;      // the current hop's answer head began
    bool head_done_ = false;         // the current hop's final answer head ended
    // When the current hop's request (its body included) was all out.
    Clock::time_point request_out_{};
    // The last whole second of a late answer told to late_answer; 0: none.
    long long late_told_ = 0;
    SignInSchemes proxy_auth_ = 0;
    std::shared_ptr<SignInTurn> sign_in_turn_;
    // What the library's security package said when it could not make a
    // Negotiate answer (no Kerberos ticket, say).
    std::optional<std::string> security_report_;
    Clock::time_point last_activity_{};
    curl_off_t uploaded_ = 0;

    // Body delivery: straight into the reader's buffer, with at most one
    // network chunk held over; further chunks pause the transfer.
    char* target_ = nullptr;
    std::size_t target_size_ = 0;
    std::size_t target_filled_ = 0;
    std::string held_;
    std::size_t held_offset_ = 0;
    bool paused_ = false;

    bool finished_ = false;
    CURLcode result_ = CURLE_OK;
    std::optional<ChainedError> failure_;
};

}  // namespace tovik::http
