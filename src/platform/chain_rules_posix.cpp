#include "platform/chain_rules.h"

namespace tovik::platform {

// The TLS library is the HTTP library's, loaded with it: its context is out
// of reach here, and the system's store gives no such rules on this host.
bool check_chains_by(void*, const ChainRules*) { return false; }

}  // namespace tovik::platform
