#include "artefact/fetch_lock.h"

#include <optional>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/own_files.h"

namespace tovik::artefact {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

std::optional<fs::file_time_type> modified(const fs::path& path) {
    auto status = platform::file_status(path);
    if (!status || status->type == platform::FileType::missing) return std::nullopt;
    return status->modified;
}

class HeartbeatStream final : public ByteStream {
public:
    HeartbeatStream(std::unique_ptr<ByteStream> inner, std::shared_ptr<Heartbeat> heartbeat)
        : inner_(std::move(inner)), heartbeat_(std::move(heartbeat)) {}
    Result<std::size_t> read(char* buffer, std::size_t size) override {
        auto n = inner_->read(buffer, size);
        if (n && *n > 0) heartbeat_->beat();
        return n;
    }

private:
    std::unique_ptr<ByteStream> inner_;
    std::shared_ptr<Heartbeat> heartbeat_;
};

}  // namespace

Result<platform::FileLock> lock_for_fetch(const fs::path& lock_path, const std::string& what,
                                          std::chrono::milliseconds quiet_limit) {
    auto lock = platform::try_lock_file(lock_path);
    if (!lock) return lock.error();
    if (*lock) return std::move(**lock);

    // Standard error: seen by default, and apart from the JSON lines that
    // programs read on standard output.
    (void)platform::write_stderr("Waiting for another launcher to finish fetching " + what + "\n");
    auto seen = modified(lock_path);
    auto last_sign = Clock::now();
    for (;;) {
        platform::sleep_seconds(0.25);
        lock = platform::try_lock_file(lock_path);
        if (!lock) return lock.error();
        if (*lock) return std::move(**lock);
        if (auto now = modified(lock_path); now != seen) {
            seen = now;
            last_sign = Clock::now();
        } else if (Clock::now() - last_sign >= quiet_limit) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(quiet_limit).count();
            return ChainedError("Gave up waiting for another launcher fetching " + what +
                                    ": it showed no progress for " + std::to_string(seconds) + " s",
                                ErrorKind::timeout);
        }
    }
}

void Heartbeat::beat() {
    const auto now = Clock::now().time_since_epoch().count();
    auto last = last_.load();
    const auto second = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
    if (last != 0 && now - last < second) return;
    if (!last_.compare_exchange_strong(last, now)) return;  // another thread beats right now
    // Never through a link planted at the lock's place.
    (void)platform::touch_own_file(lock_path_);
}

std::unique_ptr<ByteStream> with_heartbeat(std::unique_ptr<ByteStream> stream,
                                           std::shared_ptr<Heartbeat> heartbeat) {
    return std::make_unique<HeartbeatStream>(std::move(stream), std::move(heartbeat));
}

}  // namespace tovik::artefact
