// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <set>
#include <system_error>

#include "base/os_error.h"
#include "platform/trust_store.h"

namespace tovik::platform {
namespace {

enum class Role { anchor, intermediate, disallowed };

struct Store {
    DWORD location;
    const wchar_t* name;
    Role role;
};

const char* role_name(Role role) {
    switch (role) {
        case Role::anchor:
            return "root";
        case Role::intermediate:
            return "intermediate";
        case Role::disallowed:
            return "disallowed";
    }
    return "";
}

// The DER certificates of one system store; none when the store was never
// made (it holds nothing then).
Result<std::vector<std::string>> store_certificates(const Store& store) {
    std::vector<std::string> certificates;
    HCERTSTORE handle = ::CertOpenStore(
        CERT_STORE_PROV_SYSTEM_W, 0, 0,
        store.location | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, store.name);
    if (handle == nullptr) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND) return certificates;
        return os_error(std::error_code(static_cast<int>(code), std::system_category()))
            .with_context(std::string("failed to open the system's ") + role_name(store.role) +
                          " certificate store");
    }
    for (PCCERT_CONTEXT cert = ::CertEnumCertificatesInStore(handle, nullptr); cert != nullptr;
         cert = ::CertEnumCertificatesInStore(handle, cert)) {
        if ((cert->dwCertEncodingType & X509_ASN_ENCODING) == 0) continue;
        // A self-issued certificate of an intermediate store is a root that
        // the system was not asked to trust: no help in building a chain.
        if (store.role == Role::intermediate &&
            ::CertCompareCertificateName(X509_ASN_ENCODING, &cert->pCertInfo->Subject,
                                         &cert->pCertInfo->Issuer))
            continue;
        certificates.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
    }
    ::CertCloseStore(handle, 0);
    return certificates;
}

}  // namespace

Result<std::vector<std::string>> distrusted_certificates() {
    const Store stores[] = {
        {CERT_SYSTEM_STORE_CURRENT_USER, L"Disallowed", Role::disallowed},
        {CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Disallowed", Role::disallowed},
    };
    // The user's store shows the machine's certificates too.
    std::set<std::string> seen;
    std::vector<std::string> found;
    for (const Store& store : stores) {
        auto certificates = store_certificates(store);
        if (!certificates) return certificates.error();
        for (auto& der : *certificates)
            if (seen.insert(der).second) found.push_back(std::move(der));
    }
    return found;
}

Result<SystemCertificates> system_certificates() {
    // What the Disallowed stores hold is left out of the rest.
    auto distrusted = distrusted_certificates();
    if (!distrusted) return distrusted.error();
    const Store stores[] = {
        {CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT", Role::anchor},
        {CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT", Role::anchor},
        {CERT_SYSTEM_STORE_CURRENT_USER, L"CA", Role::intermediate},
        {CERT_SYSTEM_STORE_LOCAL_MACHINE, L"CA", Role::intermediate},
    };
    // The user's stores show the machine's certificates too; a certificate
    // of both a root and an intermediate store is a root.
    std::set<std::string> seen(distrusted->begin(), distrusted->end());
    SystemCertificates found;
    for (const Store& store : stores) {
        auto certificates = store_certificates(store);
        if (!certificates) return certificates.error();
        std::vector<std::string>& into = store.role == Role::anchor ? found.anchors : found.intermediates;
        for (auto& der : *certificates)
            if (seen.insert(der).second) into.push_back(std::move(der));
    }
    return found;
}

}  // namespace tovik::platform
