// The TLS library is linked into the Windows build, so the chain rules can
// take over its check of a server's chain.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>

#include "platform/chain_rules.h"

namespace tovik::platform {
namespace {

std::string der_of(X509* certificate) {
    const int size = i2d_X509(certificate, nullptr);
    if (size <= 0) return {};
    std::string der(static_cast<std::size_t>(size), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_X509(certificate, &out) != size) return {};
    return der;
}

// Whether the chain just verified holds a refused certificate.
bool holds_refused(X509_STORE_CTX* context, const ChainRules& rules) {
    if (rules.refused.empty()) return false;
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i)
        if (std::ranges::find(rules.refused, der_of(sk_X509_value(chain, i))) != rules.refused.end())
            return true;
    return false;
}

// Takes the TLS library's place in checking a server's chain: the same
// check, with the rules' intermediates beside the certificates the server
// sent as untrusted material (so a chain may pass through them but not end
// at them), and a chain holding a refused certificate failed.
int verify_by_rules(X509_STORE_CTX* context, void* data) {
    const auto& rules = *static_cast<const ChainRules*>(data);
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(context);
    // The server's own certificates first: they are the path it chose.
    STACK_OF(X509)* untrusted = sent != nullptr ? sk_X509_dup(sent) : sk_X509_new_null();
    std::vector<X509*> parsed;
    bool built = untrusted != nullptr;
    for (const auto& der : rules.intermediates) {
        if (!built) break;
        const auto* in = reinterpret_cast<const unsigned char*>(der.data());
        X509* certificate = d2i_X509(nullptr, &in, static_cast<long>(der.size()));
        if (certificate == nullptr) continue;  // a damaged entry helps no chain
        parsed.push_back(certificate);
        built = sk_X509_push(untrusted, certificate) > 0;
    }
    int verified = 0;
    if (built) {
        X509_STORE_CTX_set0_untrusted(context, untrusted);
        verified = X509_verify_cert(context) > 0 ? 1 : 0;
        X509_STORE_CTX_set0_untrusted(context, sent);
        if (verified == 1 && holds_refused(context, rules)) {
            X509_STORE_CTX_set_error(context, X509_V_ERR_CERT_REJECTED);
            verified = 0;
        }
    } else {
        X509_STORE_CTX_set_error(context, X509_V_ERR_OUT_OF_MEM);
    }
    sk_X509_free(untrusted);
    for (X509* certificate : parsed) X509_free(certificate);
    return verified;
}

}  // namespace

bool check_chains_by(void* tls_context, const ChainRules* rules) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(tls_context), verify_by_rules,
                                     const_cast<ChainRules*>(rules));
    return true;
}

}  // namespace tovik::platform
