#include "http/transport_error.h"

#include <string>

#include "settings/url_credentials.h"

namespace tovik::http {
namespace {

// The TLS library's verdicts (X509_V_ERR_*) that mean "issuer not trusted".
constexpr long unable_to_get_issuer_cert = 2;
constexpr long depth_zero_self_signed_cert = 18;
constexpr long self_signed_cert_in_chain = 19;
constexpr long unable_to_get_issuer_cert_locally = 20;
constexpr long unable_to_verify_leaf_signature = 21;

}  // namespace

const std::string_view unknown_issuer_hint =
    "to trust a company's certificate authority, name a file with its certificate in "
    "TOVIK_EXTRA_CA_CERTS, or set TOVIK_USE_SYSTEM_CA=1 to trust the operating system's certificate store";

std::string proxy_sign_in_hint(std::string_view variable) {
    // The system's setting has no place for credentials: a variable does.
    const bool is_variable = variable.ends_with("_proxy") || variable.ends_with("_PROXY");
    const std::string name = is_variable ? std::string(variable) : "https_proxy";
    return "the proxy asks for sign-in: give its user name and password in the URL of " +
           (is_variable ? name : "a proxy variable") + ", as " + name +
           "=http://USER:PASSWORD@HOST:PORT (special characters percent-encoded, a Windows domain account as "
           "DOMAIN%5CUSER)";
}

namespace {

bool unknown_issuer_verdict(long verify_result) {
    switch (verify_result) {
        case unable_to_get_issuer_cert:
        case depth_zero_self_signed_cert:
        case self_signed_cert_in_chain:
        case unable_to_get_issuer_cert_locally:
        case unable_to_verify_leaf_signature:
            return true;
        default:
            return false;
    }
}

// The proxy's own certificate failed: the tunnel was never opened.
bool proxy_certificate_failed(const TransportFacts& facts) {
    return facts.proxied && facts.proxy_handshake && facts.code == CURLE_PEER_FAILED_VERIFICATION;
}

// Some proxies answer a refused tunnel with 401 rather than 407.
bool sign_in_asked(const TransportFacts& facts) {
    return facts.proxied && (facts.connect_code == 407 || facts.connect_code == 401);
}

}  // namespace

std::string_view transport_kind(const TransportFacts& facts) {
    // Credentials that were never given cannot be incorrect.
    if (sign_in_asked(facts))
        return facts.proxy_credentials ? "Provided proxy credentials are incorrect"
                                       : "Proxy failed to connect";
    if (facts.proxied && facts.connect_code >= 300) return "Proxy failed to connect";
    if (proxy_certificate_failed(facts)) return "Proxy failed to connect";
    switch (facts.code) {
        case CURLE_URL_MALFORMAT:
            return "Bad URL";
        case CURLE_UNSUPPORTED_PROTOCOL:
            // Once the request is out, this is an answer whose first line
            // libcurl could not read; before it, or on a redirect, the URL's
            // scheme.
            return facts.exchanging && !facts.location_seen ? "Bad Status" : "Unknown Scheme";
        case CURLE_COULDNT_RESOLVE_HOST:
            return "Dns Failed";
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "Proxy failed to connect";
        case CURLE_COULDNT_CONNECT:
            return facts.proxied && !facts.exchanging ? "Proxy failed to connect" : "Connection Failed";
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
            return "Connection Failed";
        case CURLE_TOO_MANY_REDIRECTS:
            return "Too Many Redirects";
        case CURLE_WEIRD_SERVER_REPLY:
            return facts.status == 0 ? "Bad Status" : "Bad Header";
        default:
            return "Network Error";
    }
}

bool nothing_sent(const TransportFacts& facts) {
    if (facts.exchanging) return false;
    return facts.code == CURLE_URL_MALFORMAT || facts.code == CURLE_UNSUPPORTED_PROTOCOL ||
           facts.code == CURLE_COULDNT_RESOLVE_HOST;
}

bool unknown_issuer(const TransportFacts& facts) {
    if (proxy_certificate_failed(facts)) return unknown_issuer_verdict(facts.proxy_verify_result);
    return facts.code == CURLE_PEER_FAILED_VERIFICATION && unknown_issuer_verdict(facts.verify_result);
}

ChainedError transport_error(std::string_view url, const TransportFacts& facts, std::string_view detail) {
    std::string text = settings::shown_url(url) + ": " + std::string(transport_kind(facts)) + ": ";
    if (proxy_certificate_failed(facts))
        text += "the certificate of the proxy at " + facts.proxy + " was refused (verify result " +
                std::to_string(facts.proxy_verify_result) + "): ";
    ChainedError error(text + std::string(detail),
                       nothing_sent(facts) ? ErrorKind::not_sent : ErrorKind::generic);
    if (unknown_issuer(facts)) return error.with_hint(std::string(unknown_issuer_hint));
    if (sign_in_asked(facts) && !facts.proxy_credentials)
        return error.with_hint(proxy_sign_in_hint(facts.proxy_variable));
    return error;
}

}  // namespace tovik::http
