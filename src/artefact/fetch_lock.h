// The lock that keeps two launchers from fetching the same artefact at
// once, with the waiting side's message and limit, and the holder's sign of
// life that the limit watches.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/http.h"
#include "platform/own_files.h"

namespace tovik::artefact {

// The longest a live holder goes without a sign of life: one request with
// its redirects (6 connections of at most 30 s to set up plus 5 s of
// silence each) and the longest wait between attempts (8 s), rounded up
// generously. A holder quiet for longer has hung; the waiter gives up.
inline constexpr std::chrono::seconds holder_quiet_limit{300};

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
    std::chrono::steady_clock::time_point last_{};
};

// `stream` with a heartbeat on every read that brings bytes.
std::unique_ptr<ByteStream> with_heartbeat(std::unique_ptr<ByteStream> stream,
                                           std::shared_ptr<Heartbeat> heartbeat);

}  // namespace tovik::artefact
