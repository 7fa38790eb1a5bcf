/*
 * Checks that certificates are found in the bytes of a file whatever form they are stored in, and
 * that DER turns back into PEM. The fixture makes a test authority on disk and loads its files;
 * the tests vary those bytes, pass them to scan_certificates and compare the DER it returns and
 * its count of unreadable blocks.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/certificates.h"
#include "support/temp_dir.h"
#include "support/tls_fixtures.h"

namespace tovik::http {
namespace {

// Text as Windows tools write it in UTF-16, byte-order mark first.
std::string utf16(const std::string& text, bool little_endian) {
    std::string out = little_endian ? "\xff\xfe" : "\xfe\xff";
    // Each character becomes one two-byte unit with a zero high byte, which is right for ASCII
    // text such as PEM but not for bytes above 0x7F.
    for (char c : text) {
        out += little_endian ? c : '\0';
        out += little_endian ? '\0' : c;
    }
    return out;
}

std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Expects bare LF line ends; text that already has CR LF would get a second CR.
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The members depend on their order: the directory must exist before the authority is made in it,
// and the authority before its files are read. GoogleTest builds a new fixture for each test, so
// every test has its own certificates.
class Certificates : public ::testing::Test {
protected:
    test::TempDir dir_;
    test::TestAuthority authority_ = test::make_test_authority(dir_ / "ca");
    std::string pem_ = test::read_file(authority_.ca_certificate);
    std::string der_ = test::read_file(authority_.ca_certificate_der);
    std::string server_pem_ = test::read_file(authority_.server_certificate);
};

// Every form a certificate file is written in gives the same certificate.
TEST_F(Certificates, PemDerAndByteOrderMarkedTextAllGiveTheCertificate) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"PEM", pem_},
        {"PEM with CR LF and text around it", "Tovik Test Authority\r\n" + crlf(pem_) + "\r\n# end\r\n"},
        {"DER", der_},
        {"PEM with a UTF-8 byte-order mark", "\xef\xbb\xbf" + pem_},
        {"PEM in UTF-16 LE", utf16(crlf(pem_), true)},
        {"PEM in UTF-16 BE", utf16(crlf(pem_), false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CertificateScan scan = scan_certificates(c.bytes);
        EXPECT_EQ(scan.der, std::vector<std::string>{der_});
        EXPECT_EQ(scan.unreadable, 0);
    }
    const CertificateScan two = scan_certificates(pem_ + "\n" + server_pem_);
    ASSERT_EQ(two.der.size(), 2u);
    EXPECT_EQ(two.der[0], der_);
    // DER has no markers between certificates; two in a row are told apart by the length each one
    // carries.
    EXPECT_EQ(scan_certificates(der_ + der_).der.size(), 2u);
}

TEST_F(Certificates, FilesWithoutACertificateOrWithDamagedBlocks) {
    std::string damaged = pem_;
    // The first newline ends the BEGIN line, so ten characters on lies inside the Base64, whose
    // alphabet has no "!".
    damaged[damaged.find('\n') + 10] = '!';
    // The END line and its newline take 26 characters, so cutting 30 also removes the end of the
    // Base64.
    std::string cut = pem_.substr(0, pem_.size() - 30);
    struct Case {
        const char* name;
        std::string bytes;
        int unreadable;
    };
    // The count covers certificate blocks that were begun but could not be used. A private key's
    // block or a shortened DER file gives no certificate and leaves the count at 0.
    const Case cases[] = {
        {"empty", "", 0},
        {"text", "no certificates here\n", 0},
        {"a private key", test::read_file(authority_.server_key), 0},
        {"DER cut short", der_.substr(0, der_.size() - 1), 0},
        {"a stray character in the Base64", damaged, 1},
        {"no end line", cut, 1},
        {"Base64 of no certificate", "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CertificateScan scan = scan_certificates(c.bytes);
        EXPECT_TRUE(scan.der.empty());
        EXPECT_EQ(scan.unreadable, c.unreadable);
    }
    // A damaged block is counted and skipped, and the scan goes on to the good one behind it.
    const CertificateScan mixed = scan_certificates(damaged + server_pem_);
    EXPECT_EQ(mixed.der.size(), 1u);
    EXPECT_EQ(mixed.unreadable, 1);
}

// The canonical form is the TLS library's own PEM, byte for byte.
TEST_F(Certificates, PemFromDerIsTheStandardForm) {
    EXPECT_EQ(pem_from_der(der_), pem_);
    const CertificateScan server = scan_certificates(server_pem_);
    ASSERT_EQ(server.der.size(), 1u);
    // The server's certificate makes the full round trip from PEM to DER and back, so text that
    // differs by even a newline fails.
    EXPECT_EQ(pem_from_der(server.der[0]), server_pem_);
}

}  // namespace
}  // namespace tovik::http
