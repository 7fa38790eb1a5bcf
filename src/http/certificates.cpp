/*
 * Turns certificate bytes, DER or PEM, into a list of DER strings, writes a DER string back as
 * PEM, and passes chain rules on to the platform's TLS hook. scan_certificates first reads its
 * input as DER elements laid end to end and falls back to a PEM search when that yields nothing.
 * On the PEM path the text is narrowed to ASCII, each block's Base64 is decoded, and the result
 * must be exactly one DER SEQUENCE. Only that outer framing is checked, so a string in the result
 * may still fail to parse as a certificate.
 */
#include "http/certificates.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace tovik::http {
namespace {

constexpr std::string_view begin_marker = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view end_marker = "-----END CERTIFICATE-----";

// The length of the DER element at the start of `bytes` (tag, length and
// content), when it is a SEQUENCE whose definite length fits.
std::optional<std::size_t> der_sequence_size(std::string_view bytes) {
    if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0x30) return std::nullopt;
    const auto first = static_cast<unsigned char>(bytes[1]);
    std::size_t header = 2;
    std::uint64_t length = first;
    // Below 0x80 the byte is the length itself; otherwise its low seven bits count the big-endian
    // length bytes that follow. For 30 82 03 10, count is 2, length is 0x0310 = 784, header is 4
    // and the result is 788.
    if (first & 0x80) {
        const std::size_t count = first & 0x7f;
        // Indefinite lengths are not DER; more than four length bytes is
        // no certificate.
        if (count == 0 || count > 4 || bytes.size() < 2 + count) return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < count; ++i)
            length = length << 8 | static_cast<unsigned char>(bytes[2 + i]);
        header += count;
    }
    // At least header bytes are known to be present here, so the subtraction cannot wrap.
    if (length > bytes.size() - header) return std::nullopt;
    return header + static_cast<std::size_t>(length);
}

// Standard Base64 with any white space in between; nothing on a stray character.
std::optional<std::string> decode_base64(std::string_view text) {
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    int padding = 0;
    for (char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z')
            value = c - 'A';
        else if (c >= 'a' && c <= 'z')
            value = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            value = c - '0' + 52;
        else if (c == '+')
            value = 62;
        else if (c == '/')
            value = 63;
        else if (c == '=') {
            ++padding;
            continue;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        else
            return std::nullopt;
        if (padding > 0) return std::nullopt;  // data after the padding
        bits = bits << 6 | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            out += static_cast<char>(bits >> 16 & 0xff);
            out += static_cast<char>(bits >> 8 & 0xff);
            out += static_cast<char>(bits & 0xff);
            bits = 0;
            count = 0;
        }
    }
    // A single leftover character holds six bits, less than a byte, so it is refused. Two leave
    // one byte and three leave two, whether or not the '=' signs were written: "TWE=" and "TWE"
    // both give "Ma".
    if (count == 1 || padding > 2) return std::nullopt;
    if (count == 2) out += static_cast<char>(bits >> 4 & 0xff);
    if (count == 3) {
        out += static_cast<char>(bits >> 10 & 0xff);
        out += static_cast<char>(bits >> 2 & 0xff);
    }
    return out;
}

// PEM is ASCII: UTF-16 text (found by its byte-order mark) is narrowed to
// it, anything beyond ASCII becoming '?'; a UTF-8 mark is dropped.
std::string as_ascii_text(std::string_view bytes) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() >= 2 && ((at(0) == 0xff && at(1) == 0xfe) || (at(0) == 0xfe && at(1) == 0xff))) {
        const bool little = at(0) == 0xff;
        std::string text;
        text.reserve(bytes.size() / 2);
        // Starts after the two mark bytes; an odd last byte is dropped.
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
            const unsigned unit = little ? at(i) | at(i + 1) << 8 : at(i) << 8 | at(i + 1);
            text += unit < 0x80 ? static_cast<char>(unit) : '?';
        }
        return text;
    }
    if (bytes.size() >= 3 && at(0) == 0xef && at(1) == 0xbb && at(2) == 0xbf) bytes.remove_prefix(3);
    return std::string(bytes);
}

}  // namespace

CertificateScan scan_certificates(std::string_view bytes) {
    CertificateScan scan;
    // DER: one certificate, or several one after the other, filling the file.
    for (std::string_view rest = bytes; !rest.empty();) {
        auto size = der_sequence_size(rest);
        if (!size) {
            // One stray byte, even a newline after the last element, discards what was found so
            // far and sends the whole input to the PEM search.
            scan.der.clear();
            break;
        }
        scan.der.emplace_back(rest.substr(0, *size));
        rest.remove_prefix(*size);
    }
    if (!scan.der.empty()) return scan;

    const std::string text = as_ascii_text(bytes);
    for (std::size_t at = text.find(begin_marker); at != std::string::npos;
         at = text.find(begin_marker, at)) {
        const std::size_t body = at + begin_marker.size();
        // A block that lost its end marker runs to the next block's; the dashes in between fail
        // the Base64 decoding, so the two count as one unreadable block.
        const std::size_t end = text.find(end_marker, body);
        if (end == std::string::npos) {
            ++scan.unreadable;
            break;
        }
        auto der = decode_base64(std::string_view(text).substr(body, end - body));
        // The size must match exactly, so bytes after the SEQUENCE make the block unreadable, as
        // does an empty body, for which no size is returned.
        if (der && der_sequence_size(*der) == der->size())
            scan.der.push_back(std::move(*der));
        else
            ++scan.unreadable;
        at = end + end_marker.size();
    }
    return scan;
}

std::string pem_from_der(std::string_view der) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    encoded.reserve((der.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < der.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, der.size() - i);
        // The casts keep a byte above 0x7f from being sign-extended over its neighbours. A lone
        // 'M' (0x4d) becomes "TQ==".
        std::uint32_t v = static_cast<unsigned char>(der[i]) << 16;
        if (n > 1) v |= static_cast<unsigned char>(der[i + 1]) << 8;
        if (n > 2) v |= static_cast<unsigned char>(der[i + 2]);
        encoded += alphabet[v >> 18 & 63];
        encoded += alphabet[v >> 12 & 63];
        encoded += n > 1 ? alphabet[v >> 6 & 63] : '=';
        encoded += n > 2 ? alphabet[v & 63] : '=';
    }
    std::string pem(begin_marker);
    pem += '\n';
    for (std::size_t i = 0; i < encoded.size(); i += 64) {
        pem.append(encoded, i, 64);
        pem += '\n';
    }
    pem += end_marker;
    pem += '\n';
    return pem;
}

// Any result but CURLE_OK makes libcurl give up the connection with that code.
CURLcode apply_chain_rules(CURL*, void* tls_context, void* rules) {
    return platform::check_chains_by(tls_context, static_cast<const ChainRules*>(rules)) ? CURLE_OK
                                                                                         : CURLE_NOT_BUILT_IN;
}

}  // namespace tovik::http
