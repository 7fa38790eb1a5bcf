// Waiting for another launcher's download: the waiter says once what it
// waits for, outlasts a holder that shows signs of life, and gives up on one
// that has gone quiet. Real file locks; the limits are the caller's.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "artefact/fetch_lock.h"
#include "platform/own_files.h"
#include "support/temp_dir.h"

namespace tovik::artefact {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(ArtefactFetchLock, WaitsForALiveHolderAndGivesUpOnAQuietOne) {
    test::TempDir dir;
    const auto lock_path = dir / "kvx.lock";
    const std::string waiting = "Waiting for another launcher to finish fetching kvx 17.1\n";

    // Free: taken at once, without a word.
    ::testing::internal::CaptureStderr();
    { ASSERT_TRUE(lock_for_fetch(lock_path, "kvx 17.1", 1500ms).ok()); }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    // A holder that beats for 2.5 s (a beat a second) outlasts the 1.5 s
    // limit, and the waiter gets the lock once it lets go.
    {
        auto taken = platform::lock_file(lock_path);
        ASSERT_TRUE(taken.ok());
        platform::FileLock held = std::move(taken.value());
        std::thread holder([&] {
            Heartbeat heartbeat(lock_path);
            const auto until = Clock::now() + 2500ms;
            while (Clock::now() < until) {
                heartbeat.beat();
                std::this_thread::sleep_for(100ms);
            }
            held = platform::FileLock();  // lets go
        });
        ::testing::internal::CaptureStderr();
        const auto start = Clock::now();
        auto lock = lock_for_fetch(lock_path, "kvx 17.1", 1500ms);
        const auto waited = Clock::now() - start;
        holder.join();
        EXPECT_TRUE(lock.ok()) << lock.error().message();
        EXPECT_GE(waited, 2400ms);
        EXPECT_EQ(count(::testing::internal::GetCapturedStderr(), waiting), 1u);
    }

    // A holder that never shows a sign of life: the waiter gives up.
    {
        auto held = platform::lock_file(lock_path);
        ASSERT_TRUE(held.ok());
        ::testing::internal::CaptureStderr();
        const auto start = Clock::now();
        auto lock = lock_for_fetch(lock_path, "kvx 17.1", 1500ms);
        const auto waited = Clock::now() - start;
        const std::string said = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(lock.ok());
        EXPECT_TRUE(lock.error().has_kind(ErrorKind::timeout));
        EXPECT_EQ(lock.error().message().rfind("Gave up waiting for another launcher fetching kvx 17.1: ", 0),
                  0u)
            << lock.error().message();
        EXPECT_GE(waited, 1500ms);
        EXPECT_EQ(count(said, waiting), 1u);
    }
}

}  // namespace
}  // namespace tovik::artefact
