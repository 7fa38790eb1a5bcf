// Retrying a fallible request with exponential back-off: the dock requests
// and the artefact downloads wait alike, 1, 2, 4, ... seconds.
#pragma once

#include <functional>

#include "base/error.h"
#include "platform/platform.h"

namespace tovik::http {

// How a back-off waits; the real one sleeps, tests pass one that records.
using Sleep = std::function<void(double seconds)>;

inline void real_sleep(double seconds) { platform::sleep_seconds(seconds); }

// The wait after failed attempt `attempt` (counted from 0): 2^attempt s.
inline double backoff_seconds(int attempt) {
    return static_cast<double>(1ULL << (attempt < 63 ? attempt : 63));
}

// Every failure is worth another attempt.
struct AnyFailure {
    bool operator()(const ChainedError&) const { return true; }
};

// Runs `step` up to `attempts` times, sleeping backoff_seconds(i) after
// failed attempt i (not after the last). Returns the first success, or the
// error of the last attempt made; a failure that `retryable` refuses ends
// the attempts at once. "0 attempts were made" when none was allowed.
template <typename Step, typename Retryable = AnyFailure>
auto retry_with_backoff(int attempts, Step&& step, const Sleep& sleep, Retryable&& retryable = {})
    -> decltype(step()) {
    ChainedError last("0 attempts were made");
    for (int i = 0; i < attempts; ++i) {
        auto result = step();
        if (result.ok()) return result;
        last = result.error();
        if (i + 1 == attempts || !retryable(last)) break;
        sleep(backoff_seconds(i));
    }
    return last;
}

}  // namespace tovik::http
