// The operating system's store of trusted certificate authorities, read
// only when the user asks for it (TOVIK_USE_SYSTEM_CA).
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
    // DER certificates the system refuses wherever they appear in a chain:
    // on Windows the Disallowed stores. None of them is among the above.
    std::vector<std::string> disallowed;
};

Result<SystemCertificates> system_certificates();

}  // namespace tovik::platform
