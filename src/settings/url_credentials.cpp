#include "settings/url_credentials.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "base/ascii.h"
#include "log/log.h"

namespace tovik::settings {
namespace {

constexpr std::string_view authority_ends = "/?#\\";

// HOST or HOST:PORT (a bracketed IPv6 address, or a name or address
// without a space or a delimiter), PORT digits.
bool is_host_and_port(std::string_view text) {
    std::string_view host = text;
    const auto colon = text.rfind(':');
    const auto bracket = text.rfind(']');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        for (char c : text.substr(colon + 1))
            if (c < '0' || c > '9') return false;
        host = text.substr(0, colon);
    }
    if (host.empty()) return false;
    if (host.front() == '[') return host.back() == ']' && host.size() > 2;
    for (char c : host)
        if (static_cast<unsigned char>(c) <= 0x20 ||
            std::string_view(":@[]/?#\\").find(c) != std::string_view::npos)
            return false;
    return true;
}

std::mutex g_bases_lock;
std::map<std::string, Credentials, std::less<>>& bases() {
    static std::map<std::string, Credentials, std::less<>> known;
    return known;
}

}  // namespace

SplitUrl split_credentials(std::string_view url) {
    const auto scheme_end = url.find("://");
    const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    const std::string_view rest = url.substr(start);
    const std::string_view authority = rest.substr(0, rest.find_first_of(authority_ends));
    auto host_after = [&](std::size_t at) {
        const std::string_view after = rest.substr(at + 1);
        return after.substr(0, after.find_first_of(authority_ends));
    };
    std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos || !is_host_and_port(host_after(at))) {
        // A delimiter in the password: the host follows the last "@".
        const std::size_t last = rest.rfind('@');
        const bool authority_reads = at == std::string_view::npos && is_host_and_port(authority);
        if (!authority_reads && last != std::string_view::npos && is_host_and_port(host_after(last)))
            at = last;
    }
    if (at == std::string_view::npos) return {std::string(url), std::nullopt};
    const std::string_view user_info = rest.substr(0, at);
    const auto colon = user_info.find(':');
    Credentials credentials;
    credentials.username = percent_decode(user_info.substr(0, colon));
    if (colon != std::string_view::npos) credentials.password = percent_decode(user_info.substr(colon + 1));
    return {std::string(url.substr(0, start)) + std::string(rest.substr(at + 1)), std::move(credentials)};
}

std::string shown_url(std::string_view url) { return split_credentials(url).url; }

std::string without_user_parts(std::string_view text) {
    std::string out;
    std::size_t done = 0;
    for (auto mark = text.find("://"); mark != std::string_view::npos; mark = text.find("://", mark + 3)) {
        const std::size_t start = mark + 3;
        if (start < done) continue;
        const std::size_t end = std::min(text.find_first_of("/?#'\" \t\r\n<>", start), text.size());
        const auto at = text.substr(start, end - start).rfind('@');
        if (at == std::string_view::npos) continue;
        out.append(text.substr(done, start - done));
        done = start + at + 1;
    }
    out.append(text.substr(done));
    return out;
}

std::string configured_base_url(std::string_view url) {
    // Masked too, wherever it might still stand (as written, and decoded).
    log::register_url_password(url);
    SplitUrl split = split_credentials(url);
    if (split.credentials) {
        log::register_secret(split.credentials->password);
        std::lock_guard lock(g_bases_lock);
        bases()[split.url] = *split.credentials;
    }
    return split.url;
}

std::optional<Credentials> credentials_for(std::string_view url) {
    std::lock_guard lock(g_bases_lock);
    std::optional<Credentials> found;
    std::size_t found_length = 0;
    for (const auto& [base, credentials] : bases()) {
        if (!url.starts_with(base) || base.size() < found_length) continue;
        if (url.size() > base.size() &&
            std::string_view("/?#").find(url[base.size()]) == std::string_view::npos)
            continue;
        found = credentials;
        found_length = base.size();
    }
    return found;
}

}  // namespace tovik::settings
