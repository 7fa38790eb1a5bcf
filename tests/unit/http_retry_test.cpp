/*
 * Checks the retry loop, the spreading of its waits and the reading of a Retry-After value,
 * without any real waiting. The loop is given its operation and its sleep as callbacks, so the
 * tests count runs and record the waits asked for. Optional further callbacks say whether a
 * failure may be retried and how long the server wants the client to wait. The date parser takes
 * the current time as an argument, which keeps its results fixed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "http/retry.h"

namespace tovik::http {
namespace {

TEST(RetryWithBackoff, SleepsTwoToThePowerOfTheAttemptBetweenAttempts) {
    std::vector<Wait> sleeps;
    const Sleep record = [&](const Wait& w) { sleeps.push_back(w); };

    int runs = 0;
    Status failed = retry_with_backoff(
        3, [&]() -> Status { return ChainedError("failure " + std::to_string(++runs)); }, record);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "failure 3");
    // Three attempts have two gaps, of 2^0 and 2^1 seconds; there is no sleep after the last
    // failure, whose error is the one returned.
    EXPECT_EQ(sleeps, (std::vector<Wait>{{1}, {2}}));

    sleeps.clear();
    runs = 0;
    Result<int> second = retry_with_backoff(
        6, [&]() -> Result<int> { return ++runs == 2 ? Result<int>(42) : Result<int>(ChainedError("no")); },
        record);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, 42);
    EXPECT_EQ(sleeps, (std::vector<Wait>{{1}}));

    sleeps.clear();
    runs = 0;
    (void)retry_with_backoff(
        8, [&]() -> Status { return ChainedError(std::to_string(++runs)); }, record);
    // Eight attempts give seven waits, 2^0 to 2^6. The last, 64, shows that the one-minute limit
    // on a server's wait does not cut the schedule.
    EXPECT_EQ(sleeps, (std::vector<Wait>{{1}, {2}, {4}, {8}, {16}, {32}, {64}}));

    // With no attempts allowed the operation must not run at all, yet the caller still gets a
    // failure. The operation here would succeed, so a stray run would show in both the result and
    // the count.
    for (int attempts : {0, -1}) {
        runs = 0;
        Status none = retry_with_backoff(
            attempts,
            [&]() -> Status {
                ++runs;
                return success();
            },
            record);
        ASSERT_FALSE(none.ok());
        EXPECT_EQ(none.error().message(), "0 attempts were made");
        EXPECT_EQ(runs, 0);
    }
}

TEST(RetryWithBackoff, AFailureThatIsNotRetryableEndsTheAttempts) {
    std::vector<Wait> sleeps;
    int runs = 0;
    Status failed = retry_with_backoff(
        5, [&]() -> Status { return ChainedError(++runs == 2 ? "final" : "again"); },
        [&](const Wait& w) { sleeps.push_back(w); },
        [](const ChainedError& e) { return e.message() != "final"; });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "final");
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(sleeps, (std::vector<Wait>{{1}}));
}

// The attempts stay five whatever the server asks; a longer wait it names
// replaces the scheduled one, up to a minute, and is not jittered.
TEST(RetryWithBackoff, AWaitTheServerNamesReplacesAShorterScheduledOne) {
    // Four answers serve five attempts, so the callback must not be asked after the last failure:
    // index 4 would be past the end.
    const std::vector<std::optional<double>> asked = {3, 1.5, std::nullopt, 600};
    std::vector<Wait> sleeps;
    int runs = 0;
    Status failed = retry_with_backoff(
        5, [&]() -> Status { return ChainedError(std::to_string(++runs)); },
        [&](const Wait& w) { sleeps.push_back(w); }, AnyFailure{},
        [&] { return asked[static_cast<std::size_t>(runs - 1)]; });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(runs, 5);
    // The scheduled waits are 1, 2, 4 and 8. The server's 3 beats 1, its 1.5 loses to 2, no answer
    // leaves 4, and 600 beats 8 but is cut to 60. The flag marks the waits that came from the
    // server.
    EXPECT_EQ(sleeps, (std::vector<Wait>{{3, true}, {2}, {4}, {60, true}}));
}

TEST(Jitter, SpreadsAWaitBetweenHalfAndOneAndAHalfTimes) {
    // The factor is 0.5 plus the random number divided by 2^32, so 0 halves the wait, 0x80000000
    // keeps it, and 0x40000000 gives 0.75. The upper end, 12 for a wait of 8, is approached but
    // not reached.
    EXPECT_EQ(jittered(8, 0), 4);
    EXPECT_EQ(jittered(8, 0x80000000u), 8);
    EXPECT_LT(jittered(8, 0xFFFFFFFFu), 12);
    EXPECT_GT(jittered(8, 0xFFFFFFFFu), 11.99);
    EXPECT_EQ(jittered(1, 0x40000000u), 0.75);
}

TEST(RetryAfter, SecondsOrAnHttpDate) {
    using namespace std::chrono;
    // Sun, 06 Nov 1994 08:49:37 GMT, and ten seconds before it.
    const system_clock::time_point date =
        sys_days(year(1994) / November / 6) + hours(8) + minutes(49) + seconds(37);
    const system_clock::time_point now = date - seconds(10);
    struct Case {
        const char* value;
        std::optional<double> seconds;
    };
    const Case cases[] = {
        {"3", 3},
        {" 120 ", 120},
        {"0", 0},
        {"99999999999999999999999", 1e9},  // no overflow: far beyond any cap
        {"Sun, 06 Nov 1994 08:49:37 GMT", 10},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 10},
        {"Sun Nov  6 08:49:37 1994", 10},
        {"Sun, 06 Nov 1994 08:49:17 GMT", 0},  // already past
        {"Sun, 06 Nov 1994 08:50:37 GMT", 70},
        {"-5", std::nullopt},
        {"1.5", std::nullopt},
        {"+3", std::nullopt},
        {"", std::nullopt},
        {"soon", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
        {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
        {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_retry_after(c.value, now);
        // Stops here on a mismatch, so that both optionals hold a value when they are dereferenced
        // below.
        ASSERT_EQ(parsed.has_value(), c.seconds.has_value()) << c.value;
        if (parsed) {
            EXPECT_DOUBLE_EQ(*parsed, *c.seconds) << c.value;
        }
    }
    // A two-digit year more than 50 years ahead belongs to the century before.
    const system_clock::time_point in_2030 = sys_days(year(2030) / January / 1);
    // Seen from 2030, "81" as 2081 would be 51 years ahead, so it is read as 1981, which is past
    // and gives 0.
    EXPECT_EQ(parse_retry_after("Thursday, 01-Jan-81 00:00:00 GMT", in_2030), 0);
    EXPECT_DOUBLE_EQ(*parse_retry_after("Wednesday, 01-Jan-31 00:00:00 GMT", in_2030), 365.0 * 86400);
}

}  // namespace
}  // namespace tovik::http
