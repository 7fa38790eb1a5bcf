// The operating system's store of trusted certificate authorities, read
// only when the user asks for it (TOVIK_USE_SYSTEM_CA).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tovik::platform {

// The authorities the system trusts for TLS servers, each as the bytes of
// one DER certificate or of one PEM bundle: on Windows the ROOT stores of
// the user and of the machine, and those certificates of their
// intermediate (CA) stores that are not self-issued (which help build a
// chain but are no anchor); elsewhere the distribution's bundle file.
Result<std::vector<std::string>> system_ca_certificates();

}  // namespace tovik::platform
