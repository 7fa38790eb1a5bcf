/*
 * Makes a small certificate hierarchy in memory, writes it to files, and runs an https server that
 * reads its certificate and key back from them. make_test_authority() comes first:
 * new_certificate() signs the root with its own key, then the other certificates, each after its
 * issuer. A TlsServer sets up its TLS context, routes and port before its thread starts listening,
 * and its handshake callback stores the protocol under lock_ for negotiated().
 */
#include "support/tls_fixtures.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <stdexcept>

#include "support/http_fixtures.h"
#include "support/temp_dir.h"

namespace tovik::test {
namespace {

constexpr long day = 24 * 60 * 60;

template <typename T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("making the test authority failed: ") + what);
}

Key new_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    return key;
}

// A certificate for `subject`, valid from `from` to `to` seconds from now,
// signed by `issuer` (itself when null) with `issuer_key`.
Certificate new_certificate(const std::string& subject, EVP_PKEY* key, long from, long to, X509* issuer,
                            EVP_PKEY* issuer_key,
                            const std::vector<std::pair<int, std::string>>& extensions) {
    // Counts up through the process, so certificates from one issuer get different serial numbers.
    static long serial = 1;
    Certificate cert(X509_new());
    check(cert != nullptr, "certificate");
    X509* x = cert.get();
    // The field counts from 0: 2 means X.509 v3, the version that allows extensions.
    check(X509_set_version(x, 2) == 1, "version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(x), serial++) == 1, "serial");
    check(X509_gmtime_adj(X509_getm_notBefore(x), from) != nullptr, "not before");
    check(X509_gmtime_adj(X509_getm_notAfter(x), to) != nullptr, "not after");
    check(X509_set_pubkey(x, key) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(x);
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(subject.c_str()), -1, -1, 0) == 1,
          "subject");
    check(X509_set_issuer_name(x, X509_get_subject_name(issuer ? issuer : x)) == 1, "issuer");
    X509V3_CTX context;
    // Extension values are worked out from these two certificates: "hash" digests the subject's
    // public key, set above, and "keyid:always" copies the issuer's subject key identifier and
    // fails if there is none.
    X509V3_set_ctx(&context, issuer ? issuer : x, x, nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
        check(extension != nullptr, value.c_str());
        // X509_add_ext stores a copy, so the extension is freed here either way; the result is
        // checked only afterwards, so that a throw does not leak it.
        const bool added = X509_add_ext(x, extension, -1) == 1;
        X509_EXTENSION_free(extension);
        check(added, value.c_str());
    }
    // Signing comes last because the signature covers the fields and extensions set above.
    // X509_sign returns the signature's size, hence > 0 and not == 1.
    check(X509_sign(x, issuer_key, EVP_sha256()) > 0, "signature");
    return cert;
}

// Collects what `write` produces in memory and hands it to write_file(). `write` must return 1 on
// success; nothing here depends on the format, so DER goes through it too.
template <typename Write>
void write_pem(const std::filesystem::path& file, Write write) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(bio != nullptr && write(bio.get()) == 1, "PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    write_file(file, std::string(data, static_cast<std::size_t>(size)));
}

template <typename T, typename Read>
T read_pem(const std::filesystem::path& file, Read read) {
    const std::string text = read_file(file);
    // The BIO reads `text` in place without copying, so `text` must outlive it; being declared
    // first, it is destroyed last.
    Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    T value(read(bio.get(), nullptr, nullptr, nullptr));
    check(value != nullptr, "reading PEM");
    return value;
}

}  // namespace

TestAuthority make_test_authority(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    Key ca_key = new_key();
    // The null issuer makes this one self-signed. Its subject key identifier is needed by the
    // certificates it signs, whose authority key identifier refers to it.
    Certificate ca =
        new_certificate("Tovik Test Authority", ca_key.get(), -day, 2 * day, nullptr, ca_key.get(),
                        {{NID_basic_constraints, "critical,CA:TRUE"},
                         {NID_key_usage, "critical,keyCertSign,cRLSign"},
                         {NID_subject_key_identifier, "hash"}});
    // One key serves the valid, the expired and the intermediate-signed server certificate, so
    // server.key fits whichever of them a TlsServer is given.
    Key server_key = new_key();
    // Names a proxy is used for: a name the test proxy leads to 127.0.0.1, and
    // this machine's name where it resolves to loopback (a real proxy
    // resolves what it is asked for).
    const std::string proxied = proxied_loopback_name();
    const std::vector<std::pair<int, std::string>> server_extensions = {
        {NID_subject_alt_name, "DNS:localhost,DNS:" + std::string(proxied_test_host) + ",IP:0.0.0.0" +
                                   (proxied.empty() ? "" : ",DNS:" + proxied)},
        {NID_ext_key_usage, "serverAuth"},
        {NID_authority_key_identifier, "keyid:always"}};
    Certificate server = new_certificate("localhost", server_key.get(), -day, 2 * day, ca.get(), ca_key.get(),
                                         server_extensions);
    // Valid from three days ago until one day ago, with the names, key and issuer of `server`, so
    // a client that refuses only this one does so for its dates.
    Certificate expired = new_certificate("localhost", server_key.get(), -3 * day, -day, ca.get(),
                                          ca_key.get(), server_extensions);
    Key intermediate_key = new_key();
    Certificate intermediate = new_certificate("Tovik Test Intermediate", intermediate_key.get(), -day,
                                               2 * day, ca.get(), ca_key.get(),
                                               {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                                                {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                                {NID_subject_key_identifier, "hash"},
                                                {NID_authority_key_identifier, "keyid:always"}});
    Certificate below_intermediate =
        new_certificate("localhost", server_key.get(), -day, 2 * day, intermediate.get(),
                        intermediate_key.get(), server_extensions);

    // Filled in the order the fields are declared; all are paths, so a swapped pair would still
    // compile.
    TestAuthority authority{dir / "ca.pem",
                            dir / "ca.der",
                            dir / "server.pem",
                            dir / "expired.pem",
                            dir / "server.key",
                            dir / "intermediate.der",
                            dir / "intermediate-server.pem",
                            dir / "intermediate-server-chain.pem"};
    write_pem(authority.ca_certificate, [&](BIO* bio) { return PEM_write_bio_X509(bio, ca.get()); });
    write_pem(authority.ca_certificate_der, [&](BIO* bio) { return i2d_X509_bio(bio, ca.get()); });
    write_pem(authority.server_certificate, [&](BIO* bio) { return PEM_write_bio_X509(bio, server.get()); });
    write_pem(authority.expired_certificate,
              [&](BIO* bio) { return PEM_write_bio_X509(bio, expired.get()); });
    write_pem(authority.intermediate_der, [&](BIO* bio) { return i2d_X509_bio(bio, intermediate.get()); });
    write_pem(authority.intermediate_server_alone,
              [&](BIO* bio) { return PEM_write_bio_X509(bio, below_intermediate.get()); });
    // The server's own certificate goes first, then its issuer, the order TLS uses for a chain. A
    // failed first write yields 0, which check() turns into an exception.
    write_pem(authority.intermediate_server_chain, [&](BIO* bio) {
        return PEM_write_bio_X509(bio, below_intermediate.get()) == 1
                   ? PEM_write_bio_X509(bio, intermediate.get())
                   : 0;
    });
    // With no cipher given the key is written unencrypted, so read_pem() can load it without a
    // password.
    write_pem(authority.server_key, [&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return authority;
}

TlsServer::TlsServer(const TestAuthority& authority, const std::function<void(httplib::Server&)>& routes,
                     const TlsServerOptions& options, int port) {
    const std::filesystem::path certificate_file =
        options.certificate.empty() ? authority.server_certificate : options.certificate;
    auto certificate = read_pem<Certificate>(certificate_file, PEM_read_bio_X509);
    auto key = read_pem<Key>(authority.server_key, PEM_read_bio_PrivateKey);
    // The callback runs inside the SSLServer constructor, while the locals it captures by
    // reference still exist; the context then keeps its own references to the certificate and key.
    server_ = std::make_unique<httplib::SSLServer>([&](SSL_CTX& context) {
        SSL_CTX_set_options(&context, SSL_OP_NO_COMPRESSION);
        switch (options.offer) {
            case TlsOffer::current:
                SSL_CTX_set_min_proto_version(&context, TLS1_2_VERSION);
                SSL_CTX_set_max_proto_version(&context, TLS1_3_VERSION);
                break;
            case TlsOffer::tls13_only:
                SSL_CTX_set_min_proto_version(&context, TLS1_3_VERSION);
                SSL_CTX_set_max_proto_version(&context, TLS1_3_VERSION);
                break;
            case TlsOffer::legacy_only:
                // Old protocols need the lowest security level to be offered at all.
                SSL_CTX_set_security_level(&context, 0);
                SSL_CTX_set_cipher_list(&context, "DEFAULT:@SECLEVEL=0");
                SSL_CTX_set_min_proto_version(&context, TLS1_VERSION);
                SSL_CTX_set_max_proto_version(&context, TLS1_1_VERSION);
                break;
        }
        // The info callback is a plain function pointer and cannot capture, so the context carries
        // `this` to it. The object's address must stay the same, which the deleted copy operations
        // ensure.
        SSL_CTX_set_app_data(&context, this);
        SSL_CTX_set_info_callback(&context, [](const SSL* ssl, int where, int) {
            if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
            auto* self = static_cast<TlsServer*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
            self->record_handshake(SSL_get_version(ssl));
        });
        // The certificate goes in first: setting the key then also checks that the two belong
        // together, and a mismatch makes the server invalid.
        return SSL_CTX_use_certificate(&context, certificate.get()) == 1 &&
               SSL_CTX_use_PrivateKey(&context, key.get()) == 1;
    });
    if (!server_->is_valid()) throw std::runtime_error("the TLS server could not be set up");
    routes(*server_);
    if (port == 0)
        port_ = server_->bind_to_any_port("127.0.0.1");
    else if (server_->bind_to_port("127.0.0.1", port))
        port_ = port;
    // Covers both ways to fail: bind_to_any_port() returns a negative number, and a refused fixed
    // port leaves port_ at its initial 0.
    if (port_ <= 0) throw std::runtime_error("the TLS server could not listen");
    // The port is already bound, so port_ is final before the thread exists. The wait that follows
    // means a constructed server is running, as stop() in the destructor expects.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TlsServer::~TlsServer() {
    // stop() makes listen_after_bind() return, so the join can finish. Both must come before the
    // members go: the thread uses server_, and destroying a joinable std::thread ends the program.
    server_->stop();
    thread_.join();
}

std::string TlsServer::negotiated() const {
    std::lock_guard<std::mutex> guard(lock_);
    return negotiated_;
}

void TlsServer::record_handshake(std::string protocol) {
    std::lock_guard<std::mutex> guard(lock_);
    negotiated_ = std::move(protocol);
}

std::unique_ptr<TlsServer> start_tls_server(const TestAuthority& authority, const std::filesystem::path& root,
                                            int port) {
    return std::make_unique<TlsServer>(
        authority, [&](httplib::Server& server) { server.set_mount_point("/", root.string()); },
        TlsServerOptions{}, port);
}

}  // namespace tovik::test
