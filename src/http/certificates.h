// Certificates read from files the way users and systems write them: PEM
// (also with a UTF-8 byte-order mark or in UTF-16 with one, as Windows
// tools write text) or a single DER certificate (the ".cer" a certificate
// export gives), brought to one canonical PEM form for the TLS library;
// and the rules a server's chain meets beyond ending at a trusted one.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/chain_rules.h"

namespace tovik::http {

struct CertificateScan {
    std::vector<std::string> der;  // each certificate found, DER encoded
    int unreadable = 0;            // PEM certificate blocks that did not decode
};

// The certificates in `bytes`.
CertificateScan scan_certificates(std::string_view bytes);

// One "-----BEGIN CERTIFICATE-----" block for a DER certificate.
std::string pem_from_der(std::string_view der);

// Certificates that take part in checking a server's chain without being
// trusted: a chain ends only at a certificate of the trusted set.
using platform::ChainRules;

// A CURLOPT_SSL_CTX_FUNCTION, its data a `const ChainRules*` that outlives
// the transfer: the TLS library checks every server chain by those rules
// where the platform can make it (platform/chain_rules.h); elsewhere the
// connection fails rather than be checked without them.
CURLcode apply_chain_rules(CURL* handle, void* tls_context, void* rules);

}  // namespace tovik::http
