#include "dock/start_lock.h"

#include <optional>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/path.h"

namespace tovik::dock {
namespace fs = std::filesystem;
namespace {

std::optional<fs::file_time_type> modified(const fs::path& path) {
    auto status = platform::file_status(path);
    if (!status || status->type == platform::FileType::missing) return std::nullopt;
    return status->modified;
}

}  // namespace

Result<DockStartLock> lock_dock_start(const fs::path& cache_dir) {
    {
        // Nothing made in the cache is writable by others.
        platform::PrivateFileCreation private_files;
        auto made = platform::create_directories(cache_dir);
        if (!made)
            return made.error().with_context("Unable to create directory " +
                                             platform::path_display(cache_dir));
    }
    const fs::path path = cache_dir / platform::path_from_utf8(start_lock_name);
    auto taken = platform::try_lock_file(path);
    if (!taken) return taken.error().with_context("Unable to lock " + platform::path_display(path));
    if (*taken) return DockStartLock{std::move(**taken)};

    // Read once the holder has the lock (and before the wait is said), so
    // only a mark it sets from now on tells that its start failed.
    const auto mark = modified(path);
    // Standard error: apart from what programs read on standard output.
    (void)platform::write_stderr("Waiting for another launcher that is starting a workspace server\n");
    auto lock = platform::lock_file(path);
    if (!lock) return lock.error().with_context("Unable to lock " + platform::path_display(path));
    return DockStartLock{std::move(*lock), modified(path) != mark};
}

void mark_failed_start(const fs::path& cache_dir) {
    // Never through a link planted at the lock's place.
    (void)platform::touch_own_file(cache_dir / platform::path_from_utf8(start_lock_name));
}

}  // namespace tovik::dock
