// Which proxy a request goes through, chosen from the environment for its
// URL: no_proxy first, then the variable for the URL's scheme, then
// all_proxy. Requests to the loopback host are always sent directly, so
// that a remote proxy never receives what is meant for a local service.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host.h"

namespace tovik::http {

enum class ProxyProtocol { http, socks4, socks4a, socks5 };

struct Proxy {
    ProxyProtocol protocol = ProxyProtocol::http;
    std::string host;  // as in a URL: IPv6 addresses in brackets
    int port = 8080;
    std::optional<std::string> username;
    std::optional<std::string> password;
};

// A proxy setting for the request URL that was ignored (with its WARN):
// the variable and why.
struct IgnoredProxy {
    std::string variable;
    std::string reason;
};

struct ProxyChoice {
    std::optional<Proxy> proxy;
    // A picked value that names no protocol the agent can speak (e.g. an
    // https:// proxy URL): every request of the agent fails with this text.
    std::optional<std::string> unusable;
    // WARN texts for settings that were ignored.
    std::vector<std::string> warnings;
    // The setting that would have given the proxy, had it not been ignored:
    // a request that then fails names it in a hint (the WARN is not shown
    // by default, and the request went out directly).
    std::optional<IgnoredProxy> ignored;
};

using EnvLookup = std::function<platform::EnvValue(std::string_view name)>;

ProxyChoice choose_proxy(std::string_view url, const EnvLookup& env);

// True when an entry of a no_proxy value names `host` (or a domain above it).
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

}  // namespace tovik::http
