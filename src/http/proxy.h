// Which proxy a request goes through, chosen from the environment for its
// URL: no_proxy first, then the variable for the URL's scheme, then
// all_proxy; when no proxy variable is set at all, the system's setting
// (on Windows). Requests to the loopback host are always sent directly, so
// that a remote proxy never receives what is meant for a local service.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host.h"
#include "platform/system_proxy.h"

namespace tovik::http {

// `https`: an HTTP proxy spoken to over TLS.
enum class ProxyProtocol { http, socks4, socks4a, socks5, https };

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
    // What to do if the network needs a proxy.
    std::string advice = "correct the value (http://HOST:PORT)";
};

struct ProxyChoice {
    std::optional<Proxy> proxy;
    // The setting that named it (an environment variable, or the system's
    // proxy setting), for advice that names it.
    std::string variable;
    // A picked value that names no protocol the agent can speak (e.g. an
    // ftp:// proxy URL): every request of the agent fails with this text.
    std::optional<std::string> unusable;
    // WARN texts for settings that were ignored.
    std::vector<std::string> warnings;
    // The setting that would have given the proxy, had it not been ignored:
    // a request that then fails names it in a hint (the WARN is not shown
    // by default, and the request went out directly).
    std::optional<IgnoredProxy> ignored;
};

using EnvLookup = std::function<platform::EnvValue(std::string_view name)>;
using SystemProxyLookup = std::function<Result<std::optional<std::string>>(const platform::ProxyTarget&)>;

ProxyChoice choose_proxy(std::string_view url, const EnvLookup& env,
                         const SystemProxyLookup& system = platform::system_proxy_for);

// True when an entry of a no_proxy value names `host` (or a domain above it).
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

}  // namespace tovik::http
