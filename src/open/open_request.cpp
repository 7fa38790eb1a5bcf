/*
 * Builds the open message and delivers it over loopback TCP. The two loopback addresses are tried
 * in turn under one shared connect deadline, and the secret goes out only after the listener's
 * owner has been checked against the pid. The first connection that passes this check decides the
 * result.
 */
#include "open/open_request.h"

#include <algorithm>

#include "json/json_string.h"
#include "log/log.h"
#include "platform/loopback.h"

namespace tovik::open {

std::string open_message(std::string_view url, std::string_view secret) {
    return "{\"url\":" + json_string(url) + ",\"secret\":" + json_string(secret) + "}";
}

Status send_open_request(std::uint64_t pid, std::int32_t port, std::string_view secret,
                         std::string_view url) {
    // The pid record parser lets through any signed 32-bit port, so the TCP range is enforced
    // here.
    if (port < 0 || port > 65535)
        return ChainedError("invalid socket address: localhost:" + std::to_string(port));
    using Clock = std::chrono::steady_clock;
    // Set once for both addresses: if the first is refused after 1 s, the second has about 2 s
    // left.
    const auto connect_deadline = Clock::now() + open_connect_limit;
    ChainedError last("could not connect to localhost:" + std::to_string(port));
    for (const auto address : {platform::Loopback::ipv4, platform::Loopback::ipv6}) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(connect_deadline - Clock::now());
        // The deadline may have passed by now, so a negative remainder is raised to zero.
        auto connection =
            platform::connect_loopback(address, port, std::max(left, std::chrono::milliseconds(0)));
        if (!connection) {
            last = connection.error();
            if (last.kind() == ErrorKind::timeout) break;  // no time left for the other address
            continue;
        }
        if (auto why = platform::peer_not_owned_by(*connection, pid)) {
            log::emit(log::Level::warn, "tovik", "Skipped a listener that is not the running instance's",
                      {log::Field::number("pid", static_cast<std::int64_t>(pid)),
                       log::Field::number("port", port), log::Field::text("reason", *why)});
            last = ChainedError("the listener at " + platform::loopback_text(address, port) +
                                " is not the instance's");
            continue;
        }
        // A failed send is final as well: the other address is not tried.
        return platform::send_all(*connection, open_message(url, secret), open_write_limit);
    }
    return last;
}

}  // namespace tovik::open
