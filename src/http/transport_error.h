// How a failed exchange is reported: the kind of a transport error
// ("Dns Failed", "Connection Failed", ...) from the HTTP library's result
// and what was seen of the exchange, whether any peer was asked, and the
// advice for a server certificate from an unknown authority. Pure, so that
// the mapping is tested as a table.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace tovik::http {

struct TransportFacts {
    CURLcode code = CURLE_OK;
    bool proxied = false;
    bool proxy_credentials = false;  // the proxy was given a user name and password
    long connect_code = 0;           // status of the proxy's CONNECT answer; 0 for none
    bool exchanging = false;         // the request went out on some connection
    bool location_seen = false;      // the last answer head named a Location
    int status = 0;                  // status of the last answer head; 0 for none
    long verify_result = 0;          // the TLS library's certificate verdict; 0 for none
    std::string proxy;               // HOST:PORT of the proxy, when proxied
    std::string proxy_variable;      // the setting that named the proxy
    // The failure came in the TLS handshake with a proxy spoken to over
    // TLS, before any CONNECT; the TLS library's verdict on its certificate.
    bool proxy_handshake = false;
    long proxy_verify_result = 0;
};

// The kind text of the transport error.
std::string_view transport_kind(const TransportFacts& facts);

// True when nobody was asked: the URL could not be used or its host named
// no address. (A dock that cannot be reached at all fails `dock stop`.)
bool nothing_sent(const TransportFacts& facts);

// True when the server's certificate failed because its issuer is not
// trusted here: a self-signed certificate in the chain, or an authority
// that none of the trusted certificates names.
bool unknown_issuer(const TransportFacts& facts);

// The transport error: URL, ": ", kind, ": ", detail; of kind not_sent when
// nothing was sent, with the hint on trusting an authority, or on signing
// in to the proxy, where it helps.
ChainedError transport_error(std::string_view url, const TransportFacts& facts, std::string_view detail);

// What a user can do about an unknown issuer.
extern const std::string_view unknown_issuer_hint;
// What a user can do about a proxy that asks for sign-in when none was
// given: the user and password in the URL of `variable`, the setting that
// named the proxy.
std::string proxy_sign_in_hint(std::string_view variable);

}  // namespace tovik::http
