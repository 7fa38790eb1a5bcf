// The lock that keeps two launchers from fetching the same artefact at
// once, with the waiting side's message and limit, and the holder's sign of
// life that the limit watches.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "artefact/resume.h"
#include "base/error.h"
#include "http/http.h"
#include "http/retry.h"
#include "http/time_limits.h"
#include "platform/own_files.h"

namespace tovik::artefact {

// A live holder beats as every request goes out (each attempt, each
// redirect followed, a proxy sign-in's second round), on every read that
// brings bytes, and before and after every wait between requests. Its
// longest silences are therefore:
// - from one request going out to the next: the request written, the
//   answer's head awaited, a redirect's body read, the next connection set
//   up;
inline constexpr std::chrono::seconds longest_exchange_silence =
    http::idle_allowance + http::held_answer_allowance + http::idle_allowance + http::connect_allowance;
// - one wait: the longest a server may ask for, or the longest scheduled
//   one (before the last request, or the last resumption) with its jitter.
inline constexpr double longest_wait_seconds =
    std::max({http::retry_after_cap_seconds,
              http::backoff_seconds(max_archive_requests - 2) * http::longest_jitter_factor,
              http::backoff_seconds(max_resumptions - 1) * http::longest_jitter_factor});
inline constexpr std::chrono::seconds longest_wait{
    static_cast<long long>(longest_wait_seconds) +
    (longest_wait_seconds > static_cast<long long>(longest_wait_seconds))};

// A holder quiet for longer than this has hung, and the waiter gives up:
// twice the longest silence, for a loaded machine.
inline constexpr std::chrono::seconds holder_quiet_limit =
    2 * std::max(longest_exchange_silence, longest_wait);
// Even a beat lost between an exchange and the wait after it (beats are
// rate-limited) leaves a live holder within the limit.
static_assert(holder_quiet_limit >= longest_exchange_silence + longest_wait + std::chrono::seconds(1),
              "the waiter's patience must cover an exchange and a wait together");

// Takes the lock at `lock_path`. When another launcher holds it, says once
// on standard error that `what` is awaited, then waits while the holder
// shows signs of life; a holder quiet for `quiet_limit` ends the wait with
// an error. A holder that dies releases the lock by itself.
[[nodiscard]] Result<platform::FileLock> lock_for_fetch(const std::filesystem::path& lock_path,
                                                        const std::string& what,
                                                        std::chrono::milliseconds quiet_limit);

// The holder's sign of life: the lock file's modification time, brought
// forward at most once a second. Failures are ignored (the waiter then
// merely gives up sooner).
class Heartbeat {
public:
    explicit Heartbeat(std::filesystem::path lock_path) : lock_path_(std::move(lock_path)) {}
    void beat();

private:
    std::filesystem::path lock_path_;
    // Beats may come from the thread that receives the body as well.
    std::atomic<std::chrono::steady_clock::rep> last_{0};
};

// `stream` with a heartbeat on every read that brings bytes.
std::unique_ptr<ByteStream> with_heartbeat(std::unique_ptr<ByteStream> stream,
                                           std::shared_ptr<Heartbeat> heartbeat);

}  // namespace tovik::artefact
