// Retrying a fallible dock step with exponential back-off.
#pragma once

#include <functional>

#include "log/error.h"
#include "platform/platform.h"

namespace tovik::dock {

// How a back-off waits; the real one sleeps, tests pass one that records.
using Sleep = std::function<void(double seconds)>;

inline void real_sleep(double seconds) { platform::sleep_seconds(seconds); }

// Runs `step` up to `attempts` times, sleeping 2^i seconds after failed
// attempt i (not after the last). Returns the first success, or the last
// attempt's error; "0 attempts were made" when no attempt was allowed.
template <typename Step>
auto retry_with_backoff(int attempts, Step&& step, const Sleep& sleep = real_sleep) -> decltype(step()) {
    ChainedError last("0 attempts were made");
    for (int i = 0; i < attempts; ++i) {
        auto result = step();
        if (result.ok()) return result;
        last = result.error();
        if (i + 1 < attempts) sleep(static_cast<double>(1ULL << (i < 63 ? i : 63)));
    }
    return last;
}

}  // namespace tovik::dock
