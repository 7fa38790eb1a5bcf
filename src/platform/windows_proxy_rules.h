// How the text of a Windows proxy setting reads, with no system call: the
// proxy list (the fixed setting, or what an auto-config script chose) and
// the bypass list. Kept apart from system_proxy_windows.cpp so that every
// host builds and tests them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovik::platform::windows_proxy_rules {

// The proxy a URL of `scheme` goes through, as a proxy URL
// ("http://host:port"), from a list of entries separated by ';' or blanks.
// An entry is "host:port", "scheme=host:port" or either with "http://" in
// front of the address. An entry for the URL's scheme is taken before one
// for every scheme; among those, the first usable one. Entries for other
// schemes (socks= among them) are skipped. Nothing when no entry serves.
std::optional<std::string> proxy_for_scheme(std::string_view list, std::string_view scheme);

// True when an entry of a bypass list (separated by ';', ',' or blanks)
// names the host: "<local>" matches a host name without a dot; any other
// entry is a pattern where '*' stands for any text, compared without regard
// to case with the host, or with "host:port", optionally after "scheme://",
// which must then be the URL's. `host` is as in a URL (IPv6 in brackets);
// the brackets may be left out in the entry.
bool bypass_matches(std::string_view bypass, std::string_view scheme, std::string_view host, int port);

}  // namespace tovik::platform::windows_proxy_rules
