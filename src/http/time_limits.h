// The time limits of every exchange, named for those who must outwait one
// (a launcher waiting for another's download).
#pragma once

#include <chrono>

namespace tovik::http {

// Setting up a connection: the name lookup, the TCP connect, a proxy's
// answer to CONNECT (it answers once it has reached the origin) and the TLS
// handshake.
inline constexpr std::chrono::seconds connect_allowance{30};
// Silence on a connection while a request is written or an answer read.
inline constexpr std::chrono::seconds idle_allowance{5};
// How long the answer of the release service or the repository may take to
// begin, its whole head included: proxies that scan a download hold it
// back until they are done.
inline constexpr std::chrono::seconds held_answer_allowance{60};
// Redirects followed for one request.
inline constexpr long max_redirects = 5;

}  // namespace tovik::http
