#include "http/transfer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/ascii.h"
#include "http/library_log.h"
#include "http/transport_error.h"
#include "http/url.h"
#include "platform/loopback.h"

namespace tovik::http {
namespace {

// Larger reads than libcurl's default 16 KiB: fewer calls per megabyte of
// a download, still a small fixed amount of memory.
constexpr long receive_buffer_size = 128 * 1024;

bool has_scheme(std::string_view url, std::string_view scheme) {
    return url.size() > scheme.size() && url[scheme.size()] == ':' &&
           equals_ignoring_case(url.substr(0, scheme.size()), scheme);
}

// "HOST:PORT:127.0.0.1,[::1]" when the URL's host is a loopback name, so
// that no resolver (or a hosts file) is asked where such a name lives.
std::optional<std::string> loopback_pin(std::string_view url_text) {
    auto url = parse_url(url_text);
    if (!url || !is_loopback_host(url->host)) return std::nullopt;
    std::string_view name = url->host;
    if (name.ends_with('.')) name.remove_suffix(1);
    if (!name.ends_with("localhost")) return std::nullopt;  // an address
    const int port = url->port.value_or(url->scheme == "https" ? 443 : 80);
    return url->host + ":" + std::to_string(port) + ":127.0.0.1,[::1]";
}

// The library copies the bytes when the option is set, so the blob itself
// need not outlive the call.
curl_blob copied_blob(std::string& bytes) { return curl_blob{bytes.data(), bytes.size(), CURL_BLOB_COPY}; }

// Appends one line to a libcurl list, which is left as it was when memory
// runs out; `building` names the request in the error.
Status append_line(const CurlApi& api, curl_slist*& list, const std::string& line,
                   std::string_view building) {
    curl_slist* grown = api.curl_slist_append(list, line.c_str());
    if (grown == nullptr) return ChainedError("out of memory building " + std::string(building));
    list = grown;
    return success();
}

}  // namespace

Transfer::~Transfer() {
    if (api_ == nullptr) return;
    if (multi_ != nullptr && easy_ != nullptr) api_->curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) api_->curl_easy_cleanup(easy_);
    if (multi_ != nullptr) api_->curl_multi_cleanup(multi_);
    if (header_list_ != nullptr) api_->curl_slist_free_all(header_list_);
    if (proxy_header_list_ != nullptr) api_->curl_slist_free_all(proxy_header_list_);
    if (resolve_list_ != nullptr) api_->curl_slist_free_all(resolve_list_);
}

// Sets the request's options one after another. A refused option does not
// stop the rest; the first refusal is kept, as it names what this copy of
// the library lacks.
class Transfer::Options {
public:
    Options(const CurlApi& api, CURL* easy) : api_(api), easy_(easy) {}

    template <typename Value>
    void operator()(CURLoption option, Value value) {
        const CURLcode code = api_.curl_easy_setopt(easy_, option, value);
        if (code == CURLE_OK) return;
        all_taken_ = false;
        if (!refused_)
            refused_ =
                ChainedError(curl_library_name() + " " + loaded_curl_version(api_) + " refused option " +
                             std::to_string(static_cast<int>(option)) + ": " + api_.curl_easy_strerror(code));
    }

    Status outcome() const {
        if (all_taken_) return success();
        ChainedError error("the HTTP library refused a request setting");
        return refused_ ? refused_->with_context(error.message()) : error;
    }

private:
    const CurlApi& api_;
    CURL* easy_;
    bool all_taken_ = true;
    std::optional<ChainedError> refused_;
};

Status Transfer::configure() {
    Options set(*api_, easy_);
    if (auto step = set_connection(set); !step) return step;
    set_server_tls(set);
    if (auto step = set_proxy(set); !step) return step;
    if (auto step = set_headers(set); !step) return step;
    set_method_and_body(set);
    set_callbacks(set);
    return set.outcome();
}

Status Transfer::set_connection(Options& set) {
    set(CURLOPT_URL, settings_.url.c_str());
    set(CURLOPT_ERRORBUFFER, error_buffer_);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect from https leads only to https; later hops of a chain
    // that began with http are checked as they come (hop_allowed).
    set(CURLOPT_REDIR_PROTOCOLS_STR, has_scheme(settings_.url, "https") ? "https" : "http,https");
    set(CURLOPT_FOLLOWLOCATION, settings_.follow_redirects ? 1L : 0L);
    set(CURLOPT_MAXREDIRS, max_redirects);
    reading_.following = settings_.follow_redirects;
    if (auto pin = loopback_pin(settings_.url)) {
        if (auto appended = append_line(*api_, resolve_list_, *pin, "the request"); !appended)
            return appended;
        set(CURLOPT_RESOLVE, resolve_list_);
    }
    if (settings_.server_credentials) {
        set(CURLOPT_USERNAME, settings_.server_credentials->username.c_str());
        set(CURLOPT_PASSWORD, settings_.server_credentials->password.c_str());
        set(CURLOPT_UNRESTRICTED_AUTH, 0L);
    }
    // Up to the proxy's answer to CONNECT, which comes once the proxy
    // reached the origin; the TLS handshake has the inactivity limit too.
    set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings_.connect_timeout.count()));
    // One request per agent: a fresh connection avoids reusing a dead one.
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_BUFFERSIZE, receive_buffer_size);
    return success();
}

// Only the built-in roots (plus any the user added), never the system's
// store or directory.
void Transfer::set_server_tls(Options& set) {
    curl_blob bundle = copied_blob(settings_.ca_bundle);
    set(CURLOPT_CAINFO_BLOB, &bundle);
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (settings_.chain_rules && !settings_.chain_rules->empty()) {
        // Intermediates that must not end a chain, certificates never trusted.
        set(CURLOPT_SSL_CTX_FUNCTION, &apply_chain_rules);
        set(CURLOPT_SSL_CTX_DATA, const_cast<ChainRules*>(settings_.chain_rules.get()));
    }
    // TLS 1.0 and 1.1 are refused whatever the library would allow; the
    // newest version both sides offer (1.3 where available) is used.
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
}

// The proxy is always our own choice: libcurl must not read the
// environment itself.
Status Transfer::set_proxy(Options& set) {
    set(CURLOPT_PROXY, settings_.proxy_url.c_str());
    set(CURLOPT_NOPROXY, "");
    if (settings_.proxy_url.empty()) return success();
    set(CURLOPT_PROXYTYPE, static_cast<long>(settings_.proxy_over_tls ? CURLPROXY_HTTPS : CURLPROXY_HTTP));
    set(CURLOPT_HTTPPROXYTUNNEL, 1L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    for (const auto& line : settings_.proxy_headers)
        if (auto appended = append_line(*api_, proxy_header_list_, line, "the proxy request"); !appended)
            return appended;
    // Basic goes in the request's own form, with the other proxy headers;
    // the library writes the other schemes' answers itself.
    if (proxy_auth_ == CURLAUTH_BASIC)
        if (auto appended = append_line(*api_, proxy_header_list_, basic_line(settings_.proxy_sign_in),
                                        "the proxy request");
            !appended)
            return appended;
    set(CURLOPT_PROXYHEADER, proxy_header_list_);
    if (settings_.proxy_over_tls) set_proxy_tls(set);
    if (proxy_auth_ != 0 && proxy_auth_ != CURLAUTH_BASIC) set_proxy_sign_in(set);
    return success();
}

// A proxy over TLS is verified like a server, with the same trusted
// certificates and protocol floor.
void Transfer::set_proxy_tls(Options& set) {
    curl_blob bundle = copied_blob(settings_.ca_bundle);
    set(CURLOPT_PROXY_CAINFO_BLOB, &bundle);
    set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    set(CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
}

void Transfer::set_proxy_sign_in(Options& set) {
    const ProxySignIn& sign_in = settings_.proxy_sign_in;
    set(CURLOPT_PROXYAUTH, static_cast<unsigned long>(proxy_auth_));
    if (sign_in.username) {
        set(CURLOPT_PROXYUSERNAME, sign_in.username->c_str());
        set(CURLOPT_PROXYPASSWORD, sign_in.password.c_str());
    } else {
        // Empty name and password: the signed-in user's own.
        set(CURLOPT_PROXYUSERPWD, ":");
    }
}

Status Transfer::set_headers(Options& set) {
    for (const auto& [name, value] : settings_.headers) {
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        if (auto appended = append_line(*api_, header_list_, line, "the request"); !appended) return appended;
    }
    // Bodies go out at once, without waiting for "100 Continue".
    if (auto appended = append_line(*api_, header_list_, "Expect:", "the request"); !appended)
        return appended;
    // A POST goes out as it is, with or without a body, never with a
    // content type of libcurl's choosing.
    bool has_content_type = false;
    for (const auto& header : settings_.headers)
        has_content_type |= equals_ignoring_case(header.first, "Content-Type");
    if (posting() && !has_content_type)
        if (auto appended = append_line(*api_, header_list_, "Content-Type:", "the request"); !appended)
            return appended;
    set(CURLOPT_HTTPHEADER, header_list_);
    return success();
}

bool Transfer::posting() const { return settings_.method != "GET" || settings_.body; }

void Transfer::set_method_and_body(Options& set) {
    if (!posting()) {
        set(CURLOPT_HTTPGET, 1L);
        return;
    }
    const char* body = settings_.body ? settings_.body->c_str() : "";
    const auto length = static_cast<curl_off_t>(settings_.body ? settings_.body->size() : 0);
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, length);
    set(CURLOPT_POSTFIELDS, body);
    if (settings_.method != "POST") set(CURLOPT_CUSTOMREQUEST, settings_.method.c_str());
}

void Transfer::set_callbacks(Options& set) {
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
    set(CURLOPT_PREREQDATA, this);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    set(CURLOPT_XFERINFODATA, this);
    set(CURLOPT_SOCKOPTFUNCTION, &Transfer::on_socket);
    set(CURLOPT_SOCKOPTDATA, this);
    // The debug records are also how the TLS handshake and the proxy's
    // CONNECT answer show that bytes move; they reach the log only when the
    // library's records are enabled.
    set(CURLOPT_DEBUGFUNCTION, &Transfer::on_debug);
    set(CURLOPT_DEBUGDATA, this);
    set(CURLOPT_VERBOSE, 1L);
}

Result<std::pair<std::shared_ptr<Transfer>, ResponseHead>> Transfer::start(TransferSettings settings) {
    const ProxySignIn& sign_in = settings.proxy_sign_in;
    // A sign-in the proxy refused is not tried again in the run, and no
    // two requests find out about one at the same time.
    std::shared_ptr<SignInTurn> turn;
    if (!settings.proxy_url.empty() && sign_in.can_answer()) {
        turn = SignInTurn::take(sign_in);
        if (turn->failure()) return turn->failure()->with_kind(ErrorKind::not_sent);
    }
    SignInSchemes scheme = turn && turn->accepted() ? *turn->accepted() : first_scheme(sign_in);
    SignInSchemes tried = 0;
    for (;;) {
        std::shared_ptr<Transfer> made;
        auto started = attempt(settings, scheme, turn, made);
        if (started || !made) return started;
        const auto offered = made->proxy_offer();
        if (!offered) return started;
        tried |= scheme;
        // An answer in a scheme the proxy offers (or an answer refused with
        // no offer at all): the sign-in itself failed, and the run ends here.
        if (scheme != 0 && ((*offered & scheme) != 0 || *offered == 0)) {
            ChainedError error = made->sign_in_error(started.error());
            if (turn) turn->failed(error);
            return error;
        }
        scheme = next_scheme(*offered, sign_in, tried);
        if (scheme == 0) return started;
    }
}

std::optional<SignInSchemes> Transfer::proxy_offer() const {
    long connect_code = 0;
    long offered = 0;
    // Some proxies refuse with 401 rather than 407.
    if (api_->curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &connect_code) != CURLE_OK ||
        (connect_code != 407 && connect_code != 401) ||
        api_->curl_easy_getinfo(easy_, CURLINFO_PROXYAUTH_AVAIL, &offered) != CURLE_OK)
        return std::nullopt;
    return static_cast<SignInSchemes>(offered);
}

ChainedError Transfer::sign_in_error(const ChainedError& refusal) const {
    if (proxy_auth_ == CURLAUTH_NEGOTIATE && security_report_)
        return negotiate_unavailable(settings_.proxy_sign_in, *security_report_, refusal);
    return refused_sign_in(settings_.proxy_sign_in, refusal);
}

Result<std::pair<std::shared_ptr<Transfer>, ResponseHead>> Transfer::attempt(
    const TransferSettings& settings, SignInSchemes scheme, std::shared_ptr<SignInTurn> turn,
    std::shared_ptr<Transfer>& made) {
    auto api = curl_api();
    if (!api) return api.error().with_kind(ErrorKind::not_sent);
    std::shared_ptr<Transfer> transfer(new Transfer());
    made = transfer;
    transfer->api_ = *api;
    transfer->proxy_auth_ = scheme;
    transfer->sign_in_turn_ = std::move(turn);
    transfer->settings_ = settings;
    transfer->easy_ = transfer->api_->curl_easy_init();
    transfer->multi_ = transfer->api_->curl_multi_init();
    if (transfer->easy_ == nullptr || transfer->multi_ == nullptr)
        return ChainedError("failed to set up an HTTP request", ErrorKind::not_sent);
    if (auto configured = transfer->configure(); !configured)
        return configured.error().with_kind(ErrorKind::not_sent);
    if (transfer->api_->curl_multi_add_handle(transfer->multi_, transfer->easy_) != CURLM_OK)
        return ChainedError("failed to set up an HTTP request", ErrorKind::not_sent);

    Transfer& t = *transfer;
    const bool in_time = t.drive([&] { return t.reading_.complete; });
    if (t.late_told_ != 0) {
        t.late_told_ = 0;
        t.settings_.late_answer(std::nullopt);
    }
    if (!in_time) return *t.failure_;
    if (!t.reading_.complete) {
        if (t.result_ != CURLE_OK) return t.transport_error(t.result_);
        return t.transport_error(CURLE_WEIRD_SERVER_REPLY);
    }
    ResponseHead head = t.reading_.head;
    char* effective = nullptr;
    // The library writes the credentials it was given into the URLs of
    // later hops.
    if (t.api_->curl_easy_getinfo(t.easy_, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        head.url = settings::shown_url(effective);
    else
        head.url = t.settings_.url;
    long redirects = 0;
    if (t.api_->curl_easy_getinfo(t.easy_, CURLINFO_REDIRECT_COUNT, &redirects) == CURLE_OK)
        head.redirects = redirects;
    return std::make_pair(std::move(transfer), std::move(head));
}

template <typename Ready>
bool Transfer::drive(Ready ready) {
    while (!ready() && !finished_) {
        int running = 0;
        const CURLMcode code = api_->curl_multi_perform(multi_, &running);
        if (code != CURLM_OK) {
            finished_ = true;
            result_ = CURLE_RECV_ERROR;
            std::snprintf(error_buffer_, sizeof error_buffer_, "%s", api_->curl_multi_strerror(code));
            break;
        }
        int queued = 0;
        while (CURLMsg* message = api_->curl_multi_info_read(multi_, &queued)) {
            if (message->msg == CURLMSG_DONE) {
                finished_ = true;
                result_ = message->data.result;
            }
        }
        if (ready() || finished_) break;

        // At least once a second, so that a late answer is told as it grows.
        int wait_ms = 1000;
        // The connect and the answer to CONNECT have the library's connect
        // limit; every other step has ours.
        const bool connect_limit =
            phase_ == Phase::connecting || (phase_ == Phase::tunnel && connect_answer_pending_);
        if (!connect_limit) {
            const auto now = Clock::now();
            const auto idle = now - last_activity_;
            const auto limit = awaiting_answer() ? settings_.answer_timeout : io_timeout;
            if (idle >= limit) {
                failure_ = idle_error();
                return false;
            }
            auto left = limit - idle;
            // A head that trickles in, line by line, is bounded as a whole.
            if (awaiting_head()) {
                const auto head_time = now - request_out_;
                if (head_time >= settings_.answer_timeout) {
                    failure_ = idle_error(true);
                    return false;
                }
                left = std::min<Clock::duration>(left, settings_.answer_timeout - head_time);
            }
            const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
            wait_ms = static_cast<int>(std::min<long long>(wait_ms, left_ms));
        }
        report_late_answer();
        if (api_->curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
            finished_ = true;
            result_ = CURLE_RECV_ERROR;
        }
    }
    return true;
}

bool Transfer::awaiting_answer() const {
    const bool body_out = !settings_.body || uploaded_ >= static_cast<curl_off_t>(settings_.body->size());
    return phase_ == Phase::exchange && request_sent_ && body_out && !answer_begun_;
}

bool Transfer::awaiting_head() const {
    const bool body_out = !settings_.body || uploaded_ >= static_cast<curl_off_t>(settings_.body->size());
    return phase_ == Phase::exchange && request_sent_ && body_out && !head_done_;
}

void Transfer::report_late_answer() {
    if (!settings_.late_answer) return;
    if (awaiting_answer()) {
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - request_out_);
        if (waited >= late_answer_after && waited.count() != late_told_) {
            late_told_ = waited.count();
            settings_.late_answer(waited);
        }
        return;
    }
    if (late_told_ != 0) {
        late_told_ = 0;
        settings_.late_answer(std::nullopt);
    }
}

ChainedError Transfer::idle_error(bool whole_head) const {
    std::string what;
    switch (phase_) {
        case Phase::tunnel:
            what = "Proxy failed to connect: timed out waiting for the proxy's answer";
            if (connect_answer_pending_)
                what += ": no answer within " + std::to_string(settings_.connect_timeout.count()) +
                        " seconds of the connect";
            break;
        case Phase::handshake:
            what = "Connection Failed: timed out during the TLS handshake";
            break;
        default: {
            const bool writing =
                settings_.body && uploaded_ < static_cast<curl_off_t>(settings_.body->size());
            what = writing ? "Network Error: timed out writing request"
                           : "Network Error: timed out reading response";
            if (awaiting_answer())
                what += ": no answer began within " + std::to_string(settings_.answer_timeout.count()) +
                        " seconds of the request";
            else if (whole_head)
                what += ": the answer's status line and headers did not all arrive within " +
                        std::to_string(settings_.answer_timeout.count()) + " seconds of the request";
        }
    }
    return ChainedError(settings_.url + ": " + what, ErrorKind::timeout);
}

Result<std::size_t> Transfer::read(char* buffer, std::size_t size) {
    if (size == 0) return std::size_t{0};
    if (held_offset_ < held_.size()) {
        const std::size_t n = std::min(size, held_.size() - held_offset_);
        std::memcpy(buffer, held_.data() + held_offset_, n);
        held_offset_ += n;
        return n;
    }
    if (failure_) return *failure_;
    if (finished_) {
        if (result_ != CURLE_OK) return body_error(result_);
        return std::size_t{0};
    }

    target_ = buffer;
    target_size_ = size;
    target_filled_ = 0;
    held_.clear();
    held_offset_ = 0;
    // Only this read's own wait counts, not the time the caller spent
    // elsewhere while the transfer was paused.
    last_activity_ = Clock::now();
    if (paused_) {
        paused_ = false;
        if (api_->curl_easy_pause(easy_, CURLPAUSE_CONT) != CURLE_OK) {
            finished_ = true;
            result_ = CURLE_RECV_ERROR;
        }
    }
    const bool in_time = drive([&] { return target_filled_ > 0; });
    target_ = nullptr;
    const std::size_t filled = target_filled_;
    target_size_ = target_filled_ = 0;
    if (filled > 0) return filled;
    if (!in_time) return *failure_;
    if (result_ != CURLE_OK) return body_error(result_);
    return std::size_t{0};
}

size_t Transfer::on_write(char* data, size_t size, size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const size_t n = size * count;
    t.last_activity_ = Clock::now();
    if (t.held_offset_ < t.held_.size()) {
        t.paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    size_t taken = 0;
    if (t.target_ != nullptr) {
        taken = std::min(n, t.target_size_ - t.target_filled_);
        std::memcpy(t.target_ + t.target_filled_, data, taken);
        t.target_filled_ += taken;
    }
    if (taken < n) {
        t.held_.assign(data + taken, n - taken);
        t.held_offset_ = 0;
    }
    return n;
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const size_t n = size * count;
    t.last_activity_ = Clock::now();
    // The status is the library's reading of the status line, never a
    // number taken from the text here.
    long status = 0;
    if (t.api_->curl_easy_getinfo(t.easy_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
    read_head_line(t.reading_, std::string_view(data, n), status);
    return n;
}

bool Transfer::hop_allowed() {
    char* url = nullptr;
    const bool known = api_->curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url;
    if (known && has_scheme(url, "https")) {
        secure_seen_ = true;
        return true;
    }
    if (!secure_seen_) return true;
    downgrade_ = known ? std::string(url) : std::string("an unknown URL");
    return false;
}

bool Transfer::peer_allowed(const char* remote_address, int remote_port, const char* local_address,
                            int local_port) {
    if (!settings_.peer_must_be_ours) return true;
    std::optional<std::string> why;
    const auto ends = platform::connection_ends(local_address ? local_address : "", local_port,
                                                remote_address ? remote_address : "", remote_port);
    if (!ends)
        why = "the ends of the connection to " + std::string(remote_address ? remote_address : "") +
              " port " + std::to_string(remote_port) + " are not known";
    else
        why = platform::peer_not_ours(*ends);
    if (!why) return true;
    failure_ = ChainedError(settings_.url + ": refused to send the request: " + *why, ErrorKind::not_sent);
    return false;
}

// Called on a connection made (or reused), before any byte of the request
// is sent on it.
int Transfer::on_prereq(void* self, char* remote_address, char* local_address, int remote_port,
                        int local_port) {
    auto& t = *static_cast<Transfer*>(self);
    if (!t.hop_allowed()) return CURL_PREREQFUNC_ABORT;
    if (!t.peer_allowed(remote_address, remote_port, local_address, local_port)) return CURL_PREREQFUNC_ABORT;
    // Through the proxy: it took the sign-in, if one was given.
    if (t.sign_in_turn_) t.sign_in_turn_->succeeded(t.proxy_auth_);
    t.exchanging_ = true;
    t.phase_ = Phase::exchange;
    t.connect_answer_pending_ = false;
    t.request_sent_ = false;
    t.answer_begun_ = false;
    t.head_done_ = false;
    t.last_activity_ = Clock::now();
    if (t.settings_.on_request_out) t.settings_.on_request_out();
    return CURL_PREREQFUNC_OK;
}

int Transfer::on_socket(void* self, curl_socket_t, curlsocktype purpose) {
    auto& t = *static_cast<Transfer*>(self);
    // A new connection: until something is sent on it, only the connect
    // limit applies.
    if (purpose == CURLSOCKTYPE_IPCXN) {
        t.phase_ = Phase::connecting;
        t.connect_answer_pending_ = false;
        if (!t.hop_allowed()) return CURL_SOCKOPT_ERROR;
    }
    return CURL_SOCKOPT_OK;
}

int Transfer::on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto& t = *static_cast<Transfer*>(self);
    if (uploaded != t.uploaded_) {
        t.uploaded_ = uploaded;
        t.last_activity_ = Clock::now();
        // The answer is awaited from the body's last byte on.
        t.request_out_ = t.last_activity_;
    }
    return 0;
}

int Transfer::on_debug(CURL*, curl_infotype type, char* data, size_t size, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    switch (type) {
        case CURLINFO_HEADER_OUT:
            t.last_activity_ = Clock::now();
            // Headers before the request proper are the proxy's CONNECT
            // (after the TLS handshake with a proxy over TLS).
            if (t.phase_ == Phase::exchange) {
                t.request_sent_ = true;
                t.request_out_ = t.last_activity_;
            } else {
                t.phase_ = Phase::tunnel;
                t.tunnel_requested_ = true;
                t.connect_answer_pending_ = true;
            }
            break;
        case CURLINFO_SSL_DATA_OUT:
            // TLS records of a proxy over TLS carry the CONNECT and its
            // answer; only after them does the origin's handshake begin.
            if (t.phase_ == Phase::connecting || (t.phase_ == Phase::tunnel && !t.connect_answer_pending_))
                t.phase_ = Phase::handshake;
            t.last_activity_ = Clock::now();
            break;
        case CURLINFO_HEADER_IN: {
            t.last_activity_ = Clock::now();
            const bool blank = size > 0 && (data[0] == '\r' || data[0] == '\n');
            if (t.phase_ == Phase::tunnel && blank) t.connect_answer_pending_ = false;
            if (t.phase_ != Phase::exchange) break;
            t.answer_begun_ = true;
            // An interim answer (1xx) is followed by the final one.
            long status = 0;
            if (blank && t.api_->curl_easy_getinfo(t.easy_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
                status >= 200)
                t.head_done_ = true;
            break;
        }
        case CURLINFO_DATA_IN:
        case CURLINFO_DATA_OUT:
        case CURLINFO_SSL_DATA_IN:
            t.last_activity_ = Clock::now();
            break;
        default:
            break;
    }
    if (type == CURLINFO_TEXT && t.proxy_auth_ == CURLAUTH_NEGOTIATE) {
        const std::string_view text(data, size);
        // The security package's own words: GSS-API's on Linux, SSPI's on Windows.
        if (text.find("gss_init_sec_context") != std::string_view::npos ||
            text.find("GSS-API error") != std::string_view::npos ||
            text.find("InitializeSecurityContext") != std::string_view::npos) {
            std::string_view report = text;
            while (!report.empty() &&
                   (report.back() == '\n' || report.back() == '\r' || report.back() == ' '))
                report.remove_suffix(1);
            t.security_report_ = std::string(report);
        }
    }
    if (!library_log_enabled()) return 0;
    switch (type) {
        case CURLINFO_TEXT:
            library_text(std::string_view(data, size));
            break;
        case CURLINFO_HEADER_IN:
        case CURLINFO_HEADER_OUT:
            library_headers(type == CURLINFO_HEADER_OUT, std::string_view(data, size));
            break;
        default:
            break;  // body and TLS bytes are not logged
    }
    return 0;
}

ChainedError Transfer::transport_error(CURLcode code) const {
    if (failure_) return *failure_;  // refused by peer_allowed
    // The library's connect limit ran out while the proxy held its answer.
    if (code == CURLE_OPERATION_TIMEDOUT && phase_ == Phase::tunnel && connect_answer_pending_)
        return idle_error();
    // Refused by hop_allowed, or by the library for a chain that began
    // with https: nothing was sent to the http hop.
    const bool refused_by_library =
        code == CURLE_UNSUPPORTED_PROTOCOL && reading_.location_seen && secure_seen_;
    if (downgrade_ || refused_by_library) {
        std::string target = downgrade_.value_or("");
        if (!downgrade_)
            for (const auto& [name, value] : reading_.head.headers)
                if (equals_ignoring_case(name, "location")) target = value;
        return ChainedError(settings_.url +
                            ": Unknown Scheme: a redirect from https leads only to https, not to " +
                            settings::shown_url(target));
    }
    TransportFacts facts;
    facts.code = code;
    facts.proxied = !settings_.proxy_url.empty();
    // Credentials the security package never used (Kerberos takes a
    // ticket, not the password) were not refused.
    facts.proxy_credentials = settings_.proxy_credentials && !security_report_;
    if (facts.proxied) (void)api_->curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &facts.connect_code);
    facts.exchanging = exchanging_;
    facts.location_seen = reading_.location_seen;
    // A status line read, its head not ended: a bad header; none: a bad status.
    facts.status = reading_.in_head ? std::max(reading_.head.status, 1) : 0;
    if (facts.proxied) {
        facts.proxy = settings_.proxy_sign_in.proxy;
        facts.proxy_variable = settings_.proxy_sign_in.variable;
        facts.proxy_handshake = settings_.proxy_over_tls && !tunnel_requested_;
    }
    if (code == CURLE_PEER_FAILED_VERIFICATION) {
        (void)api_->curl_easy_getinfo(easy_, CURLINFO_SSL_VERIFYRESULT, &facts.verify_result);
        if (facts.proxy_handshake)
            (void)api_->curl_easy_getinfo(easy_, CURLINFO_PROXY_SSL_VERIFYRESULT, &facts.proxy_verify_result);
    }
    const std::string detail =
        error_buffer_[0] != '\0' ? std::string(error_buffer_) : api_->curl_easy_strerror(code);
    return http::transport_error(settings_.url, facts, detail);
}

ChainedError Transfer::body_error(CURLcode code) const {
    std::string detail =
        error_buffer_[0] != '\0' ? std::string(error_buffer_) : api_->curl_easy_strerror(code);
    return ChainedError(settings_.url + ": Network Error: " + detail);
}

}  // namespace tovik::http
