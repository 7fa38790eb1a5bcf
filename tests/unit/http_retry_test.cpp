#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/retry.h"

namespace tovik::http {
namespace {

TEST(RetryWithBackoff, SleepsTwoToThePowerOfTheAttemptBetweenAttempts) {
    std::vector<double> sleeps;
    const Sleep record = [&](double s) { sleeps.push_back(s); };

    int runs = 0;
    Status failed = retry_with_backoff(
        3, [&]() -> Status { return ChainedError("failure " + std::to_string(++runs)); }, record);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "failure 3");
    EXPECT_EQ(sleeps, (std::vector<double>{1, 2}));

    sleeps.clear();
    runs = 0;
    Result<int> second = retry_with_backoff(
        6, [&]() -> Result<int> { return ++runs == 2 ? Result<int>(42) : Result<int>(ChainedError("no")); },
        record);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, 42);
    EXPECT_EQ(sleeps, (std::vector<double>{1}));

    sleeps.clear();
    runs = 0;
    (void)retry_with_backoff(
        8, [&]() -> Status { return ChainedError(std::to_string(++runs)); }, record);
    EXPECT_EQ(sleeps, (std::vector<double>{1, 2, 4, 8, 16, 32, 64}));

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
    std::vector<double> sleeps;
    int runs = 0;
    Status failed = retry_with_backoff(
        5, [&]() -> Status { return ChainedError(++runs == 2 ? "final" : "again"); },
        [&](double s) { sleeps.push_back(s); }, [](const ChainedError& e) { return e.message() != "final"; });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "final");
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(sleeps, (std::vector<double>{1}));
}

}  // namespace
}  // namespace tovik::http
