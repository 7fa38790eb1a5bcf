// One HTTP exchange on libcurl, driven from the caller's thread: start()
// runs until the final response's headers are in, then the body is pulled
// with read(), which drives the transfer only as far as the caller's buffer
// needs. Memory stays bounded by one network chunk whatever the body size.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/curl_api.h"
#include "http/response_head.h"

namespace tovik::http {

struct TransferSettings {
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // complete, defaults included
    std::optional<std::string> body;                           // POST body
    std::string proxy_url;                                     // "" for none
    std::vector<std::string> proxy_headers;                    // CONNECT header lines
    bool proxy_credentials = false;                            // the proxy was given a user name
    std::string ca_bundle;                                     // PEM
    // Off: a 3xx answer is the answer. On: redirects are followed, and one
    // from https leads only to https.
    bool follow_redirects = true;
};

class Transfer {
public:
    // 5 seconds without a byte moved on the connection fails a read or write.
    static constexpr std::chrono::seconds io_timeout{5};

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

    static size_t on_write(char* data, size_t size, size_t count, void* self);
    static size_t on_header(char* data, size_t size, size_t count, void* self);
    static int on_prereq(void* self, char*, char*, int, int);
    static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded);
    static int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* self);
    static int on_socket(void* self, curl_socket_t, curlsocktype purpose);

    // Runs libcurl until `ready()` or the end; false on an I/O time-out.
    template <typename Ready>
    bool drive(Ready ready);
    Status configure();
    // Whether the hop about to be connected to or sent may be: never http
    // after https. Records the refusal otherwise.
    bool hop_allowed();
    ChainedError transport_error(CURLcode code) const;
    ChainedError body_error(CURLcode code) const;
    // The time-out error of the phase the connection is in.
    ChainedError idle_error() const;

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
    bool exchanging_ = false;  // the request went out on some connection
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
