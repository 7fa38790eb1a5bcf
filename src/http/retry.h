// Retrying a fallible request with exponential back-off: the dock requests
// and the artefact downloads wait alike, 1, 2, 4, ... seconds, each wait
// spread by random jitter so that many launchers failing together do not
// come back together. A server that names a longer wait (Retry-After) gets
// it, up to a minute.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tovik::http {

// One wait between two attempts.
struct Wait {
    double seconds = 0;
    // Named by the server, and waited as asked; otherwise the back-off's
    // own, which the real sleep spreads with jitter.
    bool asked = false;
    // How long it lasts, jitter included, once drawn by drawn_wait (so that
    // what is announced is what is slept); until then the real sleep draws it.
    std::optional<double> length{};
    // Said on standard error before the wait starts (who answered what, and
    // for how long the wait lasts); empty: nothing is said.
    std::string notice{};
    bool operator==(const Wait&) const = default;
};

// How a back-off waits; the real one sleeps, tests pass one that records.
using Sleep = std::function<void(const Wait& wait)>;

// Sleeps for the wait: its drawn length, or else a scheduled one jittered
// and an asked one as it is.
void real_sleep(const Wait& wait);

// The wait with its length drawn: a scheduled one jittered, an asked one as
// it is; one already drawn stays as it is.
Wait drawn_wait(Wait wait);

// The wait after failed attempt `attempt` (counted from 0): 2^attempt s.
constexpr double backoff_seconds(int attempt) {
    return static_cast<double>(1ULL << (attempt < 63 ? attempt : 63));
}

// The largest factor jitter applies to a scheduled wait.
inline constexpr double longest_jitter_factor = 1.5;

// `seconds` times a factor between 0.5 and longest_jitter_factor that grows
// with `draw`.
double jittered(double seconds, std::uint32_t draw);

// The longest wait a server can ask for.
inline constexpr double retry_after_cap_seconds = 60;

// The wait after failed attempt `attempt`: the scheduled one, or the
// server's (capped) when it asked for longer.
Wait wait_after(int attempt, std::optional<double> retry_after);

// A "Retry-After" value as seconds from `now`: a number of seconds, or an
// HTTP date (a date already past gives 0). Nothing for anything else.
std::optional<double> parse_retry_after(std::string_view value, std::chrono::system_clock::time_point now);

// Every failure is worth another attempt.
struct AnyFailure {
    bool operator()(const ChainedError&) const { return true; }
};

// No attempt names its own wait.
struct NoAskedWait {
    std::optional<double> operator()() const { return std::nullopt; }
};

// Runs `step` up to `attempts` times, sleeping wait_after(i, asked()) after
// failed attempt i (not after the last), where `asked` gives the wait the
// failed attempt's answer named. Returns the first success, or the error of
// the last attempt made; a failure that `retryable` refuses ends the
// attempts at once. "0 attempts were made" when none was allowed.
template <typename Step, typename Retryable = AnyFailure, typename Asked = NoAskedWait>
auto retry_with_backoff(int attempts, Step&& step, const Sleep& sleep, Retryable&& retryable = {},
                        Asked&& asked = {}) -> decltype(step()) {
    ChainedError last("0 attempts were made");
    for (int i = 0; i < attempts; ++i) {
        auto result = step();
        if (result.ok()) return result;
        last = result.error();
        if (i + 1 == attempts || !retryable(last)) break;
        sleep(wait_after(i, asked()));
    }
    return last;
}

}  // namespace tovik::http
