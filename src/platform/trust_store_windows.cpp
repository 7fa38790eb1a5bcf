// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <set>
#include <system_error>

#include "base/os_error.h"
#include "platform/trust_store.h"

namespace tovik::platform {

Result<std::vector<std::string>> system_ca_certificates() {
    struct Store {
        DWORD location;
        const wchar_t* name;
        bool anchors;  // a ROOT store: every certificate in it is trusted
    };
    const Store stores[] = {
        {CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT", true},
        {CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT", true},
        {CERT_SYSTEM_STORE_CURRENT_USER, L"CA", false},
        {CERT_SYSTEM_STORE_LOCAL_MACHINE, L"CA", false},
    };
    // The user's ROOT store shows the machine's roots too.
    std::set<std::string> seen;
    std::vector<std::string> certificates;
    for (const Store& store : stores) {
        HCERTSTORE handle = ::CertOpenStore(
            CERT_STORE_PROV_SYSTEM_W, 0, 0,
            store.location | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, store.name);
        if (handle == nullptr) {
            // A store that was never made holds nothing to trust.
            const DWORD code = ::GetLastError();
            if (code == ERROR_FILE_NOT_FOUND) continue;
            return os_error(std::error_code(static_cast<int>(code), std::system_category()))
                .with_context(std::string("failed to open the system's ") +
                              (store.anchors ? "root" : "intermediate") + " certificate store");
        }
        for (PCCERT_CONTEXT cert = ::CertEnumCertificatesInStore(handle, nullptr); cert != nullptr;
             cert = ::CertEnumCertificatesInStore(handle, cert)) {
            if ((cert->dwCertEncodingType & X509_ASN_ENCODING) == 0) continue;
            if (!store.anchors && ::CertCompareCertificateName(X509_ASN_ENCODING, &cert->pCertInfo->Subject,
                                                               &cert->pCertInfo->Issuer))
                continue;
            std::string der(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
            if (seen.insert(der).second) certificates.push_back(std::move(der));
        }
        ::CertCloseStore(handle, 0);
    }
    return certificates;
}

}  // namespace tovik::platform
