#include "open/open_request.h"

#include "json/json_string.h"
#include "platform/platform.h"

namespace tovik::open {

std::string open_message(std::string_view url, std::string_view secret) {
    return "{\"url\":" + json_string(url) + ",\"secret\":" + json_string(secret) + "}";
}

Status send_open_request(std::int32_t port, std::string_view secret, std::string_view url) {
    if (port < 0 || port > 65535)
        return ChainedError("invalid socket address: localhost:" + std::to_string(port));
    return platform::tcp_send("localhost", port, open_message(url, secret), open_connect_limit,
                              open_write_limit);
}

}  // namespace tovik::open
