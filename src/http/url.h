// The small part of URL handling the HTTP agent needs on its own: the
// scheme, user part, host and port of a request or proxy URL (for the proxy
// choice), percent-encoded components and form-encoded query parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tovik::http {

struct Url {
    std::string scheme;    // lower case
    std::string username;  // percent-decoded
    std::string password;  // percent-decoded
    // Lower case for http, https and ftp; IPv4 addresses in dotted decimal
    // (so "127.1" and "0x7f.0.0.1" read as 127.0.0.1); IPv6 in brackets.
    std::string host;
    std::optional<int> port;  // as written; nothing when absent
};

// Parses an absolute URL. The error message is the reason, for example
// "empty host" or "invalid port number".
Result<Url> parse_url(std::string_view text);

// localhost and every name under it (a.localhost), 127.0.0.0/8 or ::1
// (also written as ::ffff:127.x.y.z).
bool is_loopback_host(std::string_view host);

// The bytes of an IP address written as a URL's host is (dotted IPv4, or
// IPv6 with or without brackets): 4 or 16 of them; nothing for a name.
std::optional<std::vector<std::uint8_t>> ip_address_bytes(std::string_view host);

// Whether `text` is a host name (ASCII letters, digits, "-" and "_" in
// dot-separated labels of at most 63 bytes, 253 in all, a final dot
// allowed), an IPv4 address, or an IPv6 address with or without brackets
// (a zone after "%" allowed): what may be printed as a peer's host.
bool is_host_name_or_address(std::string_view text);

// Every byte of the text except ASCII letters, digits and "-._~" as "%" and
// two upper-case hexadecimal digits: a query value or path segment that
// carries any text unchanged.
std::string percent_encode(std::string_view text);

// application/x-www-form-urlencoded form of one key or value: ASCII letters,
// digits and "*-._" kept, space as "+", every other byte as %XX.
std::string form_encode(std::string_view text);

// `url` with key=value appended to its query (before any fragment).
std::string append_query_pair(std::string_view url, std::string_view key, std::string_view value);

}  // namespace tovik::http
