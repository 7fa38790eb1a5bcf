// The proxy choice from the environment and no_proxy matching: any request
// URL and any variable values give a proxy, none, or an unusable setting;
// a loopback request never gets a proxy, and "*" always matches.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/proxy.h"
#include "http/url.h"
#include "platform/host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // NUL-separated: the request URL, then the values of the variables
    // below in turn (a missing piece leaves the variable unset).
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> pieces;
    while (true) {
        const auto end = text.find('\0');
        pieces.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    static const char* const names[] = {"no_proxy",  "NO_PROXY",  "https_proxy", "HTTPS_PROXY", "http_proxy",
                                        "ftp_proxy", "FTP_PROXY", "all_proxy",   "ALL_PROXY"};
    auto env = [&](std::string_view name) {
        tovik::platform::EnvValue value;
        for (std::size_t i = 0; i < std::size(names); ++i) {
            if (name != names[i] || i + 1 >= pieces.size()) continue;
            value.present = true;
            // A piece that begins with 0xFF stands for a value that is not Unicode.
            value.unicode = pieces[i + 1].empty() || static_cast<unsigned char>(pieces[i + 1][0]) != 0xFF;
            if (value.unicode) value.text = std::string(pieces[i + 1]);
        }
        return value;
    };
    const std::string_view request = pieces[0];
    const tovik::http::ProxyChoice choice = tovik::http::choose_proxy(request, env);
    if (choice.proxy && choice.unusable) std::abort();
    if (choice.proxy && (choice.proxy->host.empty() || choice.proxy->port < 0 || choice.proxy->port > 65535))
        std::abort();
    auto url = tovik::http::parse_url(request);
    if (url && tovik::http::is_loopback_host(url->host) && (choice.proxy || choice.unusable)) std::abort();
    if (url) {
        if (!tovik::http::no_proxy_matches("*", url->host)) std::abort();
        if (pieces.size() > 1) (void)tovik::http::no_proxy_matches(pieces[1], url->host);
    }
    if (pieces.size() > 1) (void)tovik::http::no_proxy_matches(pieces[1], request);
    return 0;
}
