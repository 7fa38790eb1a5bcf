// URL parsing of request, proxy and dock URLs: any text parses or fails
// with a reason; a parsed URL's loopback verdict is stable, and encoded
// query pairs never bring a fragment, space or line break into the URL.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto url = tovik::http::parse_url(text);
    if (!url) {
        if (url.error().message().empty()) std::abort();
    } else {
        for (char c : url->scheme)
            if (c >= 'A' && c <= 'Z') std::abort();
        if (url->port && (*url->port < 0 || *url->port > 65535)) std::abort();
        if (tovik::http::is_loopback_host(url->host) != tovik::http::is_loopback_host(url->host))
            std::abort();
    }
    (void)tovik::http::is_loopback_host(text);
    const std::string encoded = tovik::http::percent_encode(text) + tovik::http::form_encode(text);
    if (encoded.find_first_of("#? \r\n&=") != std::string::npos) std::abort();
    const std::string appended = tovik::http::append_query_pair("http://h/p#f", text, text);
    if (appended.find('#') == std::string::npos || appended.substr(appended.find('#')) != "#f") std::abort();
    return 0;
}
