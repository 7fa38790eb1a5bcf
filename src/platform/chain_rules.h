// Checking a server's certificate chain by rules beyond ending at a trusted
// certificate, for the certificates the system's store gives besides its
// roots (trust_store.h). The rules are applied to the TLS library's own
// context, which only builds that link the library in can reach (Windows,
// the one host whose store has such certificates); elsewhere a connection
// with rules fails rather than be checked without them.
#pragma once

#include <string>
#include <vector>

namespace tovik::platform {

struct ChainRules {
    // DER certificates that may help build a chain to a trusted one but
    // never end it.
    std::vector<std::string> intermediates;
    // DER certificates refused wherever they stand in a chain, whatever
    // else trusts them.
    std::vector<std::string> refused;

    bool empty() const { return intermediates.empty() && refused.empty(); }
};

// Makes the TLS context `tls_context` (the TLS library's, as the HTTP
// library hands it to its set-up callback) check every server chain by
// `rules`, which outlive it. False where this build cannot.
bool check_chains_by(void* tls_context, const ChainRules* rules);

}  // namespace tovik::platform
