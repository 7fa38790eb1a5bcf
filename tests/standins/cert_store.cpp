// standin_cert_store: puts a certificate into, or takes it out of, one of
// the current user's system certificate stores through the store API, as
// an administrator or a company's management tool would (Windows only).
//
// Usage:
//   standin_cert_store add|remove STORE FILE
//
//   STORE  the store's name: ROOT (trusted roots), CA (intermediates) or
//          Disallowed (never trusted)
//   FILE   the certificate, DER encoded
//
// Exit status 0 when done; 1 when the store refused; 2 for bad usage.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: standin_cert_store add|remove STORE FILE\n";
        return 2;
    }
    const std::string action = argv[1];
    std::ifstream file(argv[3], std::ios::binary);
    const std::string der((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (der.empty() || (action != "add" && action != "remove")) {
        std::cerr << "standin_cert_store: nothing to do\n";
        return 2;
    }
    const std::wstring name(argv[2], argv[2] + std::string(argv[2]).size());
    // The user's own registry store: the system store of that name also
    // shows the machine's certificates, and deletions through it do not
    // reach the registry under Wine.
    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                                       CERT_SYSTEM_STORE_CURRENT_USER, name.c_str());
    if (store == nullptr) {
        std::cerr << "standin_cert_store: cannot open the store: " << ::GetLastError() << "\n";
        return 1;
    }
    const auto* bytes = reinterpret_cast<const BYTE*>(der.data());
    const auto size = static_cast<DWORD>(der.size());
    bool done;
    if (action == "add") {
        done = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, bytes, size,
                                                  CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != FALSE;
    } else {
        PCCERT_CONTEXT wanted = ::CertCreateCertificateContext(X509_ASN_ENCODING, bytes, size);
        PCCERT_CONTEXT found = wanted == nullptr
                                   ? nullptr
                                   : ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                                  CERT_FIND_EXISTING, wanted, nullptr);
        // Deleting frees `found`; a certificate that is not there is gone already.
        done = wanted != nullptr && (found == nullptr || ::CertDeleteCertificateFromStore(found) != FALSE);
        if (wanted != nullptr) ::CertFreeCertificateContext(wanted);
    }
    if (!done) std::cerr << "standin_cert_store: the store refused: " << ::GetLastError() << "\n";
    ::CertCloseStore(store, 0);
    return done ? 0 : 1;
}
#else
int main() {
    std::cerr << "standin_cert_store: only Windows has certificate stores\n";
    return 2;
}
#endif
