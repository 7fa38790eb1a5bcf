#include "platform/windows_proxy_rules.h"

#include <vector>

#include "base/ascii.h"

namespace tovik::platform::windows_proxy_rules {
namespace {

bool is_separator(char c, std::string_view separators) {
    return separators.find(c) != std::string_view::npos;
}

std::vector<std::string_view> split(std::string_view list, std::string_view separators) {
    std::vector<std::string_view> entries;
    size_t start = 0;
    // The loop runs one step past the end so that the last entry is closed like the others. Runs
    // of separators give no empty entries: "a;;b" gives "a" and "b".
    for (size_t i = 0; i <= list.size(); ++i) {
        if (i < list.size() && !is_separator(list[i], separators)) continue;
        if (i > start) entries.push_back(list.substr(start, i - start));
        start = i + 1;
    }
    return entries;
}

// '*' matches any run of characters (also none); everything else matches
// itself regardless of case.
bool wildcard_matches(std::string_view pattern, std::string_view text) {
    // star is the last '*' seen and resume the text position up to which it has matched. On a
    // mismatch that '*' takes one more character and matching restarts behind it. "*.com" against
    // "a.b.com" fails at "b", goes back to the dot in the pattern and then matches the final
    // ".com".
    size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && ascii_lower(pattern[p]) == ascii_lower(text[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// "host:port" or "http://host:port" as a proxy URL; nothing for an address
// that names another scheme or no host.
std::optional<std::string> as_proxy_url(std::string_view address) {
    const auto separator = address.find("://");
    if (separator != std::string_view::npos) {
        if (ascii_lower(address.substr(0, separator)) != "http") return std::nullopt;
        address.remove_prefix(separator + 3);
    }
    while (!address.empty() && address.back() == '/') address.remove_suffix(1);
    // ":8080" has a port but no host.
    if (address.empty() || address.front() == ':') return std::nullopt;
    return "http://" + std::string(address);
}

}  // namespace

std::optional<std::string> proxy_for_scheme(std::string_view list, std::string_view scheme) {
    const std::string wanted = ascii_lower(scheme);
    std::optional<std::string> for_every_scheme;
    for (std::string_view entry : split(list, "; \t\r\n")) {
        const auto equals = entry.find('=');
        if (equals == std::string_view::npos) {
            if (!for_every_scheme) for_every_scheme = as_proxy_url(entry);
            continue;
        }
        if (ascii_lower(entry.substr(0, equals)) != wanted) continue;
        // An unusable address does not end the search; a later entry for the same scheme may still
        // serve.
        if (auto url = as_proxy_url(entry.substr(equals + 1))) return url;
    }
    return for_every_scheme;
}

bool bypass_matches(std::string_view bypass, std::string_view scheme, std::string_view host, int port) {
    std::string_view bare = host;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    const std::string with_port = std::string(host) + ":" + std::to_string(port);
    const std::string bare_with_port = std::string(bare) + ":" + std::to_string(port);
    for (std::string_view entry : split(bypass, ";, \t\r\n")) {
        if (entry == "<local>") {
            // The colon test keeps an IPv6 address such as "[::1]", which has no dot, from
            // counting as a local name.
            if (host.find_first_of(".:") == std::string_view::npos) return true;
            continue;
        }
        const auto separator = entry.find("://");
        if (separator != std::string_view::npos) {
            if (ascii_lower(entry.substr(0, separator)) != ascii_lower(scheme)) continue;
            entry.remove_prefix(separator + 3);
        }
        // For "[::1]" and port 80 the candidates are "[::1]", "::1", "[::1]:80" and "::1:80"; for
        // other hosts the bare forms merely repeat the first ones.
        for (std::string_view candidate :
             {host, bare, std::string_view(with_port), std::string_view(bare_with_port)})
            if (wildcard_matches(entry, candidate)) return true;
    }
    return false;
}

}  // namespace tovik::platform::windows_proxy_rules
