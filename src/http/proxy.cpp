#include "http/proxy.h"

#include "base/ascii.h"
#include "http/url.h"
#include "log/log.h"
#include "platform/host.h"
#include "platform/system_proxy.h"
#include "settings/url_credentials.h"

namespace tovik::http {
namespace {

bool entry_matches(std::string_view entry, std::string_view host) {
    if (!ends_with_ignoring_case(host, entry)) return false;
    return host.size() == entry.size() || host[host.size() - entry.size() - 1] == '.';
}

// An entry "ADDRESS/BITS" (10.0.0.0/8, fd00::/8) names every address of
// the same family whose first BITS bits are those of ADDRESS. Only hosts
// written as addresses match: names are never resolved for it.
bool range_matches(std::string_view entry, std::string_view host) {
    const auto slash = entry.find('/');
    const std::string_view bits_text = entry.substr(slash + 1);
    if (bits_text.empty() || bits_text.size() > 3) return false;
    std::size_t bits = 0;
    for (char c : bits_text) {
        if (c < '0' || c > '9') return false;
        bits = bits * 10 + static_cast<std::size_t>(c - '0');
    }
    const auto network = ip_address_bytes(entry.substr(0, slash));
    const auto address = ip_address_bytes(host);
    if (!network || !address || network->size() != address->size() || bits > 8 * address->size())
        return false;
    for (std::size_t i = 0; i < bits; ++i) {
        const unsigned mask = 0x80u >> (i % 8);
        if (((*network)[i / 8] & mask) != ((*address)[i / 8] & mask)) return false;
    }
    return true;
}

struct Candidate {
    std::optional<std::string> value;
    std::string name;         // the variable the value came from
    bool unreadable = false;  // set, but not Unicode
};

// The lower-case variable, or the upper-case one when the lower-case one is
// unset; a value that is not Unicode counts as unset, with a warning.
Candidate read_pair(const EnvLookup& env, std::string_view lower_name, std::string_view upper_name,
                    std::vector<std::string>& warnings) {
    Candidate found;
    platform::EnvValue value = env(lower_name);
    found.name = std::string(lower_name);
    if (!value.present && !upper_name.empty()) {
        value = env(upper_name);
        found.name = std::string(upper_name);
    }
    if (!value.present) return {};
    if (!value.unicode) {
        warnings.push_back("non UTF-8 content in " + std::string(lower_name) + "/" + std::string(upper_name));
        found.unreadable = true;
        return found;
    }
    found.value = value.text;
    return found;
}

bool any_proxy_variable_set(const EnvLookup& env) {
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "ftp_proxy", "FTP_PROXY", "all_proxy", "ALL_PROXY"})
        if (env(name).present) return true;
    return false;
}

// The system's setting, when no variable names a proxy (Windows only); a
// setting that cannot be used means direct, with a warning.
Candidate system_candidate(const Url& url, std::string_view url_text, const SystemProxyLookup& system,
                           std::vector<std::string>& warnings) {
    const int default_port = url.scheme == "https" ? 443 : url.scheme == "ftp" ? 21 : 80;
    const platform::ProxyTarget target{url_text, url.scheme, url.host, url.port.value_or(default_port)};
    auto found = system(target);
    if (!found) {
        warnings.push_back("not using the system's proxy setting: " + found.error().message());
        return {};
    }
    if (!found->has_value()) return {};
    return {**found, "the system's proxy setting"};
}

}  // namespace

bool no_proxy_matches(std::string_view no_proxy, std::string_view host) {
    if (no_proxy == "*") return true;
    // An IPv6 host may be written with or without its brackets.
    std::string_view bare = host;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    size_t start = 0;
    for (size_t i = 0; i <= no_proxy.size(); ++i) {
        if (i < no_proxy.size() && no_proxy[i] != ' ' && no_proxy[i] != ',') continue;
        std::string_view entry = no_proxy.substr(start, i - start);
        start = i + 1;
        if (entry.empty() || entry == ".") continue;
        if (entry.front() == '.') entry.remove_prefix(1);
        if (entry.find('/') != std::string_view::npos) {
            if (range_matches(entry, host)) return true;
            continue;
        }
        if (entry_matches(entry, host) || entry_matches(entry, bare)) return true;
    }
    return false;
}

ProxyChoice choose_proxy(std::string_view url_text, const EnvLookup& env, const SystemProxyLookup& system) {
    ProxyChoice choice;
    auto url = parse_url(url_text);
    if (!url) {
        choice.warnings.push_back("error parsing '" + std::string(url_text) +
                                  "' as Url: " + url.error().message());
        return choice;
    }
    if (is_loopback_host(url->host)) return choice;

    platform::EnvValue no_proxy = env("no_proxy");
    if (!no_proxy.present) no_proxy = env("NO_PROXY");
    if (no_proxy.present && no_proxy.unicode && no_proxy_matches(no_proxy.text, url->host)) return choice;

    Candidate https = read_pair(env, "https_proxy", "HTTPS_PROXY", choice.warnings);
    Candidate ftp = read_pair(env, "ftp_proxy", "FTP_PROXY", choice.warnings);
    Candidate http = read_pair(env, "http_proxy", "", choice.warnings);
    Candidate all = read_pair(env, "all_proxy", "ALL_PROXY", choice.warnings);

    Candidate picked;
    if (url->scheme == "https")
        picked = https;
    else if (url->scheme == "http")
        picked = http;
    else if (url->scheme == "ftp")
        picked = ftp;
    if (!picked.value && picked.unreadable)
        choice.ignored = IgnoredProxy{picked.name, "its value is not valid UTF-8"};
    // An empty value names no proxy: all_proxy serves, as it would unset.
    if (picked.value && picked.value->empty()) picked = {};
    if (!picked.value) picked = all;
    if (picked.value && picked.value->empty()) picked = {};
    if (!picked.value && !any_proxy_variable_set(env)) {
        picked = system_candidate(*url, url_text, system, choice.warnings);
        // Never read (a web server's CGI programs get a request header
        // named Proxy in it), but a user may have meant it.
        if (!picked.value && env("HTTP_PROXY").present)
            choice.ignored = IgnoredProxy{"HTTP_PROXY", "the upper-case HTTP_PROXY is never read",
                                          url->scheme == "https" ? "set https_proxy" : "set http_proxy"};
    }
    if (!picked.value) {
        if (picked.unreadable) choice.ignored = IgnoredProxy{picked.name, "its value is not valid UTF-8"};
        return choice;
    }
    choice.ignored.reset();

    auto ignore = [&](std::string warning) {
        choice.ignored = IgnoredProxy{picked.name, warning};
        choice.warnings.push_back(std::move(warning));
        return choice;
    };
    std::string text = *picked.value;
    if (text.find("://") == std::string::npos) text = "http://" + text;
    // Registered before parsing: a password the parser cannot read stays a secret.
    log::register_url_password(text);
    // The credentials are taken out first: a password may hold what would
    // end the host part for the parser.
    const settings::SplitUrl split = settings::split_credentials(text);
    if (split.credentials) log::register_secret(split.credentials->password);
    auto proxy_url = parse_url(split.url);
    if (!proxy_url) return ignore("url parse error: " + proxy_url.error().message());
    if (proxy_url->host.empty()) return ignore("host part of the URL is empty");
    if (!proxy_url->port && proxy_url->scheme == "file") return ignore("could not set URL port");

    Proxy proxy;
    const std::string& scheme = proxy_url->scheme;
    if (scheme == "http")
        proxy.protocol = ProxyProtocol::http;
    else if (scheme == "https")
        proxy.protocol = ProxyProtocol::https;
    else if (scheme == "socks4")
        proxy.protocol = ProxyProtocol::socks4;
    else if (scheme == "socks4a")
        proxy.protocol = ProxyProtocol::socks4a;
    else if (scheme == "socks" || scheme == "socks5")
        proxy.protocol = ProxyProtocol::socks5;
    else {
        choice.unusable = "unsupported proxy scheme '" + scheme + "' in " + picked.name;
        return choice;
    }
    proxy.host = proxy_url->host;
    // A port written out is kept, even the scheme's default one.
    proxy.port = proxy_url->port.value_or(8080);
    if (split.credentials && (!split.credentials->username.empty() || !split.credentials->password.empty())) {
        proxy.username = split.credentials->username;
        proxy.password = split.credentials->password;
    }
    choice.proxy = std::move(proxy);
    choice.variable = picked.name;
    return choice;
}

}  // namespace tovik::http
