// Certificates read from files the way users and systems write them: PEM
// (also with a UTF-8 byte-order mark or in UTF-16 with one, as Windows
// tools write text) or a single DER certificate (the ".cer" a certificate
// export gives), brought to one canonical PEM form for the TLS library.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovik::http {

struct CertificateScan {
    std::vector<std::string> der;  // each certificate found, DER encoded
    int unreadable = 0;            // PEM certificate blocks that did not decode
};

// The certificates in `bytes`.
CertificateScan scan_certificates(std::string_view bytes);

// One "-----BEGIN CERTIFICATE-----" block for a DER certificate.
std::string pem_from_der(std::string_view der);

}  // namespace tovik::http
