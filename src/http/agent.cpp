#include <cerrno>

#include "base/ascii.h"
#include "base/os_error.h"
#include "http/certificates.h"
#include "http/http.h"
#include "http/proxy.h"
#include "http/transfer.h"
#include "http/url.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/path.h"
#include "platform/trust_store.h"
#include "settings/settings.h"
#include "settings/url_credentials.h"

namespace tovik::http {

extern const std::string_view ca_bundle_pem;  // generated from resources/ca_bundle.pem

namespace {

constexpr std::string_view log_target = "tovik::http";
constexpr std::string_view user_agent = "tovik/" TOVIK_VERSION;
// The client token a proxy sees in CONNECT requests.
constexpr std::string_view connect_user_agent = "something/1.0.0";

// The certificates of a file the user named, in canonical PEM. A file of
// which some part cannot be read is refused whole rather than used in part.
Result<std::string> canonical_pem(std::string_view bytes) {
    const CertificateScan scan = scan_certificates(bytes);
    if (scan.der.empty()) return ChainedError("no certificate could be read from it (PEM or DER expected)");
    if (scan.unreadable > 0)
        return ChainedError(std::to_string(scan.unreadable) + " of its " +
                            std::to_string(scan.unreadable + scan.der.size()) +
                            " certificates could not be read");
    std::string pem;
    for (const auto& der : scan.der) pem += pem_from_der(der);
    return pem;
}

struct Trust {
    std::string bundle;  // PEM: a chain ends at one of these
    std::shared_ptr<const ChainRules> rules;
};

// The built-in roots, plus the certificates of TOVIK_EXTRA_CA_CERTS and,
// with TOVIK_USE_SYSTEM_CA, the roots of the operating system's store. All
// go to the TLS library as one PEM text, which it reads the same way on
// every host. The system's intermediates (when asked for) and the
// certificates it distrusts (always) go beside them as rules, never into
// that text.
Result<Trust> trusted_certificates() {
    std::string bundle(ca_bundle_pem);
    bundle += '\n';
    ChainRules rules;
    const platform::EnvValue extra = platform::get_env("TOVIK_EXTRA_CA_CERTS");
    if (extra.present && !(extra.unicode && extra.text.empty())) {
        if (!extra.unicode) return ChainedError("TOVIK_EXTRA_CA_CERTS is not valid Unicode");
        const std::string unread =
            "failed to read the certificates named by TOVIK_EXTRA_CA_CERTS: " + log::debug_form(extra.text);
        const auto path = platform::path_from_utf8(extra.text);
        auto status = platform::file_status(path);
        if (!status) return status.error().with_context(unread);
        if (status->type == platform::FileType::directory) return errno_error(EISDIR).with_context(unread);
        auto content = platform::read_file(path);
        if (!content) return content.error().with_context(unread);
        auto pem = canonical_pem(*content);
        if (!pem) return pem.error().with_context(unread);
        bundle += *pem;
    }
    auto use_system_ca = settings::use_system_ca();
    if (!use_system_ca) return use_system_ca.error();
    if (*use_system_ca) {
        auto system = platform::system_certificates();
        if (!system)
            return system.error().with_context(
                "failed to read the operating system's certificates (TOVIK_USE_SYSTEM_CA is set)");
        // A damaged entry of the system's store is left out: the rest of
        // it is still what the system trusts.
        for (const auto& bytes : system->anchors)
            for (const auto& der : scan_certificates(bytes).der) bundle += pem_from_der(der);
        rules.intermediates = std::move(system->intermediates);
    }
    // What the administrator distrusts stays refused whatever trusts it: the
    // built-in bundle, the extra file, the system's roots.
    auto distrusted = platform::distrusted_certificates();
    if (!distrusted)
        return distrusted.error().with_context(
            "failed to read the certificates the operating system distrusts");
    rules.refused = std::move(*distrusted);
    Trust trust{std::move(bundle), nullptr};
    if (!rules.empty()) trust.rules = std::make_shared<const ChainRules>(std::move(rules));
    return trust;
}

bool plain_loopback(std::string_view url_text) {
    auto url = parse_url(url_text);
    return url && url->scheme == "http" && is_loopback_host(url->host);
}

// What a proxy that asks for NTLM or Negotiate is answered with: the URL's
// credentials, or else the signed-in user's where the host lets the library
// use them.
ProxySignIn proxy_sign_in(const Proxy& proxy, const std::string& variable) {
    ProxySignIn sign_in;
    sign_in.proxy = proxy.host + ":" + std::to_string(proxy.port);
    sign_in.variable = variable;
    if (proxy.username) {
        sign_in.username = *proxy.username;
        sign_in.password = proxy.password.value_or("");
        return sign_in;
    }
    const platform::SignedInSchemes schemes = platform::signed_in_proxy_schemes();
    if (schemes.ntlm) sign_in.signed_in |= CURLAUTH_NTLM;
    if (schemes.negotiate) sign_in.signed_in |= CURLAUTH_NEGOTIATE;
    return sign_in;
}

class BodyStream final : public ByteStream {
public:
    explicit BodyStream(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
    Result<std::size_t> read(char* buffer, std::size_t size) override {
        return transfer_->read(buffer, size);
    }

private:
    std::shared_ptr<Transfer> transfer_;
};

}  // namespace

struct HttpAgent::Impl {
    std::string url;
    std::optional<Proxy> proxy;
    std::optional<ChainedError> setup_error;
    std::string proxy_url;
    bool proxy_over_tls = false;
    std::vector<std::string> proxy_headers;
    ProxySignIn proxy_sign_in;
    std::string ca_bundle;
    std::shared_ptr<const ChainRules> chain_rules;
    // The user and password of the configured base URL the request lies under.
    std::optional<settings::Credentials> server_credentials;
    // Names the proxy setting that was ignored, for a request that fails.
    std::optional<std::string> ignored_proxy_hint;
};

void Request::set_header(std::string name, std::string value) {
    for (auto& header : headers) {
        if (equals_ignoring_case(header.first, name)) {
            header = {std::move(name), std::move(value)};
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

void Request::add_query(std::string_view key, std::string_view value) {
    url = append_query_pair(url, key, value);
}

HttpAgent build_agent(std::string_view url) {
    auto impl = std::make_shared<HttpAgent::Impl>();
    impl->url = std::string(url);
    impl->server_credentials = settings::credentials_for(url);

    ProxyChoice choice = choose_proxy(url, [](std::string_view name) { return platform::get_env(name); });
    for (const auto& warning : choice.warnings) TOVIK_LOG(warn, log_target, warning);
    if (choice.ignored)
        impl->ignored_proxy_hint = "the proxy setting " + choice.ignored->variable + " was ignored (" +
                                   choice.ignored->reason +
                                   "), so the request went out without a proxy; if this network needs one, " +
                                   choice.ignored->advice;
    if (choice.unusable) {
        impl->setup_error = ChainedError(std::string(url) + ": Malformed proxy: " + *choice.unusable);
    } else if (choice.proxy) {
        const Proxy& proxy = *choice.proxy;
        if (proxy.password && !proxy.password->empty()) log::register_secret(*proxy.password);
        if (proxy.protocol != ProxyProtocol::http && proxy.protocol != ProxyProtocol::https) {
            impl->setup_error =
                ChainedError(std::string(url) + ": Proxy failed to connect: SOCKS feature disabled.");
        } else {
            impl->proxy_over_tls = proxy.protocol == ProxyProtocol::https;
            impl->proxy_url = (impl->proxy_over_tls ? "https://" : "http://") + proxy.host + ":" +
                              std::to_string(proxy.port);
            impl->proxy_headers.push_back("User-Agent: " + std::string(connect_user_agent));
            impl->proxy_headers.push_back("Proxy-Connection: Keep-Alive");
            impl->proxy_sign_in = proxy_sign_in(proxy, choice.variable);
        }
        impl->proxy = proxy;
    }
    if (!impl->setup_error) {
        auto trust = trusted_certificates();
        if (trust) {
            impl->ca_bundle = std::move(trust->bundle);
            impl->chain_rules = std::move(trust->rules);
        } else if (plain_loopback(url))
            // No TLS unless redirected: a broken CA setting must not make a
            // local peer (the dock) look absent.
            impl->ca_bundle = std::string(ca_bundle_pem);
        else
            impl->setup_error = trust.error();
    }
    return HttpAgent(std::move(impl));
}

Status check_tls_settings() {
    auto trust = trusted_certificates();
    if (!trust) return trust.error();
    return success();
}

namespace {

// A failed request whose proxy setting was ignored says so: the user may
// see only a name that does not resolve without the proxy.
ChainedError with_ignored_proxy(const HttpAgent::Impl& agent, const ChainedError& error) {
    if (!agent.ignored_proxy_hint) return error;
    if (error.hint() == nullptr) return error.with_hint(*agent.ignored_proxy_hint);
    return error.with_hint(*error.hint() + "; " + *agent.ignored_proxy_hint);
}

Result<Response> perform(const HttpAgent::Impl& agent, const Request& request,
                         std::optional<std::string> body) {
    // Failures before anything is sent are marked as such: a caller may
    // treat a peer that does not answer differently from one never asked.
    if (agent.setup_error) return agent.setup_error->with_kind(ErrorKind::not_sent);
    auto url = parse_url(request.url);
    if (!url) return ChainedError(request.url + ": Bad URL: " + url.error().message(), ErrorKind::not_sent);
    if (url->scheme != "http" && url->scheme != "https")
        return ChainedError(request.url + ": Unknown Scheme: unsupported scheme '" + url->scheme + "'",
                            ErrorKind::not_sent);

    // A header line must stay one line: a value with a line break (a token
    // file ending in one, say) would split the request head. The value may
    // be a secret, so only the header's name is shown.
    for (const auto& [name, value] : request.headers) {
        auto bad = [](unsigned char ch) { return (ch < 0x20 && ch != '\t') || ch == 0x7f; };
        bool bad_name = name.empty();
        for (unsigned char ch : name) bad_name |= bad(ch) || ch == ':' || ch == ' ' || ch == '\t';
        bool bad_value = false;
        for (unsigned char ch : value) bad_value |= bad(ch);
        if (bad_name || bad_value)
            return ChainedError(
                request.url + ": Bad Header: invalid value for header " + log::debug_form(name),
                ErrorKind::not_sent);
    }

    TransferSettings settings;
    settings.method = request.method;
    settings.url = request.url;
    settings.body = std::move(body);
    settings.proxy_url = agent.proxy_url;
    settings.proxy_over_tls = agent.proxy_over_tls;
    settings.proxy_headers = agent.proxy_headers;
    settings.proxy_sign_in = agent.proxy_sign_in;
    settings.server_credentials = agent.server_credentials;
    settings.proxy_credentials = agent.proxy && agent.proxy->username;
    settings.ca_bundle = agent.ca_bundle;
    // A local peer of ours (the dock) answers at once; the services' answers
    // may be held by a proxy that scans them first, wherever it runs.
    settings.answer_timeout =
        request.answer == AnswerWait::prompt ? Transfer::io_timeout : Transfer::held_answer_timeout;
    settings.late_answer = request.late_answer;
    settings.chain_rules = agent.chain_rules;
    settings.follow_redirects = request.follow_redirects;
    settings.peer_must_be_ours = request.peer_must_be_ours;
    settings.on_request_out = request.on_request_out;
    auto has = [&](std::string_view name) {
        for (const auto& header : request.headers)
            if (equals_ignoring_case(header.first, name)) return true;
        return false;
    };
    if (!has("User-Agent")) settings.headers.emplace_back("User-Agent", std::string(user_agent));
    if (!has("Accept")) settings.headers.emplace_back("Accept", "*/*");
    for (const auto& header : request.headers) settings.headers.push_back(header);

    auto started = Transfer::start(std::move(settings));
    if (!started) return with_ignored_proxy(agent, started.error());
    auto& [transfer, head] = started.value();
    Response response;
    response.status = head.status;
    response.status_text = std::move(head.status_text);
    response.url = std::move(head.url);
    response.first_url = request.url;
    response.redirected = head.redirects > 0;
    response.headers = std::move(head.headers);
    response.body = std::make_unique<BodyStream>(std::move(transfer));
    return response;
}

}  // namespace

Result<Response> HttpAgent::send(const Request& request) const {
    return perform(*impl_, request, std::nullopt);
}

Result<Response> HttpAgent::send_text(const Request& request, std::string_view body) const {
    return perform(*impl_, request, std::string(body));
}

}  // namespace tovik::http
