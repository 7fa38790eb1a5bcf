// The open request to a running editor instance: one compact JSON message
// over a loopback TCP connection, then closed; nothing is read back.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tovik::open {

// {"url":URL,"secret":SECRET}, compact, in this order.
std::string open_message(std::string_view url, std::string_view secret);

// A running editor on this machine accepts and reads the message at once;
// these bound how long one that hangs (or never accepts) holds up the
// launcher, per candidate, before the next one is tried: generous for a
// busy machine, short beside the start of a new editor.
inline constexpr std::chrono::seconds open_connect_limit{3};
inline constexpr std::chrono::seconds open_write_limit{3};

// Offers the open message to the instance `pid` at `port` on "localhost":
// 127.0.0.1, then ::1, connected to directly. A listener that does not
// belong to that process (any local user may listen on the address the
// editor left free) is skipped with a WARN event and gets nothing. Running
// out of either limit above is an error of kind ErrorKind::timeout.
[[nodiscard]] Status send_open_request(std::uint64_t pid, std::int32_t port, std::string_view secret,
                                       std::string_view url);

}  // namespace tovik::open
