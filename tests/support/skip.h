// Skipping a test for want of a program. On a developer's machine such a
// test is skipped, with the reason; where CI is set it fails instead, since
// scripts/install-deps.sh installs every program the tests need and a test
// that skips there tests nothing where the work lands.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace tovik::test {

inline bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0';
}

}  // namespace tovik::test

// Ends the test when `missing` (what is missing, or empty) is not empty.
#define TOVIK_SKIP_IF_MISSING(missing)                                                              \
    do {                                                                                            \
        if (const std::string tovik_missing_ = (missing); !tovik_missing_.empty()) {                \
            if (::tovik::test::in_ci())                                                             \
                GTEST_FAIL() << tovik_missing_ << " (CI must install it: scripts/install-deps.sh)"; \
            GTEST_SKIP() << tovik_missing_;                                                         \
        }                                                                                           \
    } while (false)
