// The operating system's store of trusted certificate authorities, read
// only when the user asks for it (TOVIK_USE_SYSTEM_CA), and the
// certificates its administrator distrusts, honoured on every run.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tovik::platform {

struct SystemCertificates {
    // What the system trusts for TLS servers, each as the bytes of one DER
    // certificate or of one PEM bundle: a chain may end at any of them. On
    // Windows the ROOT stores of the user and of the machine; elsewhere the
    // distribution's bundle file.
    std::vector<std::string> anchors;
    // DER certificates that only help build a chain to an anchor and never
    // end one: on Windows those of the intermediate (CA) stores that are
    // not self-issued. The system fills these stores by itself, and any
    // program may add to them without the warning a new root brings.
    std::vector<std::string> intermediates;
};

// What the system trusts; none of the distrusted certificates is among it.
Result<SystemCertificates> system_certificates();

// DER certificates the system refuses wherever they appear in a chain,
// whatever else trusts them: on Windows those of the Disallowed stores of
// the user and of the machine; none elsewhere, where distributions leave
// distrusted authorities out of their bundle instead.
Result<std::vector<std::string>> distrusted_certificates();

}  // namespace tovik::platform
