#include "platform/files.h"
#include "platform/trust_store.h"

namespace tovik::platform {
namespace {

// Where distributions keep the bundle made from their trusted authorities:
// Debian and Ubuntu; Fedora and RHEL; openSUSE; the RHEL extraction;
// Alpine and Arch.
constexpr const char* bundle_files[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

}  // namespace

Result<SystemCertificates> system_certificates() {
    std::string looked;
    for (const char* name : bundle_files) {
        // A missing bundle is looked for under the next name; one that is
        // there but cannot be read is an error, not a quiet fallback.
        auto status = file_status(name);
        if (status && status->type == FileType::missing) {
            looked += looked.empty() ? name : std::string(", ") + name;
            continue;
        }
        auto content = read_file(name);
        if (!content) return content.error().with_context(std::string("failed to read ") + name);
        SystemCertificates found;
        found.anchors.push_back(std::move(*content));
        return found;
    }
    return ChainedError("no certificate bundle of the system found (looked for " + looked + ")");
}

Result<std::vector<std::string>> distrusted_certificates() { return std::vector<std::string>(); }

}  // namespace tovik::platform
