#include "artefact/fetch.h"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <optional>
#include <shared_mutex>
#include <system_error>

#include "artefact/chunk_pipe.h"
#include "artefact/fetch_lock.h"
#include "artefact/prune.h"
#include "artefact/resume.h"
#include "artefact/unpack.h"
#include "artefact/zstd_decoder.h"
#include "base/os_error.h"
#include "http/http.h"
#include "log/log.h"
#include "platform/directory.h"
#include "platform/platform.h"
#include "settings/version_name.h"

namespace tovik::artefact {
namespace fs = std::filesystem;
namespace {

std::string display(const fs::path& path) { return platform::path_display(path); }

// The declared size, when it is a plain decimal 64-bit number.
std::optional<std::uint64_t> content_length(const http::Response& response) {
    auto value = response.header("content-length");
    if (!value || value->empty()) return std::nullopt;
    std::uint64_t size = 0;
    const char* end = value->data() + value->size();
    auto [stop, error] = std::from_chars(value->data(), end, size);
    if (error != std::errc() || stop != end) return std::nullopt;
    return size;
}

// True when the directory holds a complete artefact. A listing error is
// the fetch's error.
Result<bool> is_complete(const fs::path& dir) {
    std::error_code code;
    if (!fs::is_directory(dir, code)) return false;
    auto first = platform::first_directory_entry(dir);
    if (!first) return first.error();
    if (!*first) return false;
    // No readable marker: the previous unpack finished.
    (void)fs::status(dir / unpack_marker_name, code);
    return static_cast<bool>(code);
}

// The lock beside the artefact directory, ARTIFACTS/VERSION/NAME.lock. A
// wait for another launcher says once what it waits for, and gives up on a
// holder that shows no sign of life.
Result<platform::FileLock> lock_artefact(const fs::path& dir, const fs::path& lock_path,
                                         const std::string& what) {
    // Pruning may remove the version's directory, lock file included, while
    // this launcher waits for that lock; the directory is then made again.
    for (int attempt = 0;; ++attempt) {
        std::error_code code;
        {
            std::shared_lock creating(platform::file_creation_lock());
            fs::create_directories(dir.parent_path(), code);
        }
        if (code) return os_error(code).with_context("Unable to create directory " + display(dir));
        auto lock = lock_for_fetch(lock_path, what, holder_quiet_limit);
        if (lock) return lock;
        if (lock.error().has_kind(ErrorKind::timeout)) return lock.error();
        if (attempt == 0 && !fs::exists(dir.parent_path(), code)) continue;
        return lock.error().with_context("Unable to lock " + display(lock_path));
    }
}

Status create_marker(const fs::path& marker) {
    std::shared_lock creating(platform::file_creation_lock());
    std::ofstream file(marker, std::ios::binary | std::ios::trunc);
    if (!file) {
        std::error_code code(errno, std::generic_category());
        return os_error(code).with_context("Unable to create directory " + display(marker));
    }
    return success();
}

// Receives, decompresses and unpacks the body into `dir`. The tracked
// stream, and with it the end of the download's progress, is released
// before this returns, whatever the outcome.
Status download_into(const http::HttpAgent& agent, const http::Request& request, http::Response response,
                     ArtefactKind kind, const fs::path& dir, const progress::ProgressReporter& reporter,
                     const http::Sleep& sleep, std::shared_ptr<Heartbeat> heartbeat) {
    auto total = content_length(response);
    // A cut-off body carries on from where it stopped, behind the progress
    // tracking, so the reporter sees one download counting on.
    std::unique_ptr<http::ByteStream> body = resumable_body(agent, request, response, total, sleep);
    body = with_heartbeat(std::move(body), std::move(heartbeat));
    std::unique_ptr<http::ByteStream> tracked =
        reporter.track_download(std::move(body), total, display_name(kind));

    // Three stages on three threads: receiving, decompressing, writing.
    auto received = std::make_unique<ReadAheadStream>(*tracked);
    auto decoder = ZstdDecoder::create(*received);
    if (!decoder) return decoder.error();

    auto unpacked = [&]() -> Status {
        // Links in the cache path would trip the symbolic-link guard of the
        // unpacker, so entries are placed under the final path.
        auto final_dir = platform::final_path(dir);
        if (!final_dir) return final_dir.error();
        ZstdDecoder& source = **decoder;
        ChunkPipe chunks([&source](char* buffer, std::size_t size) { return source.read(buffer, size); });
        return unpack_tar(chunks, *final_dir);
    }();
    decoder->reset();
    received.reset();
    tracked.reset();
    if (!unpacked)
        return unpacked.error().with_context("Error while unpacking " + std::string(display_name(kind)));
    return success();
}

}  // namespace

void remove_tree(const fs::path& path) {
    std::error_code code;
    if (fs::remove_all(path, code) != static_cast<std::uintmax_t>(-1) && !code) return;
    // Read-only directories (and, on Windows, read-only files) made by an
    // archive would otherwise block every later download.
    if (fs::is_directory(fs::symlink_status(path, code))) {
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, code);
        for (fs::recursive_directory_iterator it(path, code), end; !code && it != end; it.increment(code)) {
            std::error_code ignored;
            if (!fs::is_symlink(it->symlink_status(ignored)))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    } else {
        fs::permissions(path, fs::perms::owner_write, fs::perm_options::add | fs::perm_options::nofollow,
                        code);
    }
    fs::remove_all(path, code);
}

Result<fs::path> fetch_artefact(const std::string& url, const std::string& version, ArtefactKind kind,
                                const fs::path& artifacts_dir, const progress::ProgressReporter& reporter) {
    return fetch_artefact(url, version, kind, artifacts_dir, reporter, http::real_sleep);
}

Result<fs::path> fetch_artefact(const std::string& url, const std::string& version, ArtefactKind kind,
                                const fs::path& artifacts_dir, const progress::ProgressReporter& reporter,
                                const http::Sleep& sleep) {
    http::HttpAgent agent = http::build_agent(url);
    http::Request request = agent.get(url);

    TOVIK_TRY(settings::check_version_text(version));
    const fs::path dir = artefact_directory(artifacts_dir, version, kind);
    platform::PrivateFileCreation private_files;

    // Another launcher fetching the same artefact holds this lock until its
    // copy is complete; this one then finds it complete and reuses it. A
    // complete copy needs no lock: a cache the user cannot write (read-only,
    // another user's) may give none, and only a download fails then.
    fs::path lock_path = dir;
    lock_path += ".lock";
    auto lock = lock_artefact(dir, lock_path,
                              std::string(display_name(kind)) + " " + version + " (" + display(dir) + ")");
    if (version != "latest") {
        auto complete = is_complete(dir);
        if (!complete) return complete.error();
        if (*complete) {
            record_use(artifacts_dir, version);
            return dir;
        }
    }
    if (!lock) return lock.error();
    // Waiting launchers watch this for signs that the download moves.
    auto heartbeat = std::make_shared<Heartbeat>(lock_path);
    heartbeat->beat();

    remove_tree(dir);
    std::error_code code;
    {
        std::shared_lock creating(platform::file_creation_lock());
        fs::create_directories(dir, code);
    }
    if (code) return os_error(code).with_context("Unable to create directory " + display(dir));
    const fs::path marker = dir / unpack_marker_name;
    TOVIK_TRY(create_marker(marker));

    // Every wait between requests ends with a sign of life, so the quiet
    // stretches a waiter sees are one request long at most.
    const http::Sleep beating_sleep = [&sleep, heartbeat](double seconds) {
        sleep(seconds);
        heartbeat->beat();
    };
    auto response = request_archive(agent, request, false, beating_sleep);
    if (!response) return response.error();
    TOVIK_TRY(download_into(agent, request, std::move(response).value(), kind, dir, reporter, beating_sleep,
                            heartbeat));

    if (!fs::remove(marker, code) || code) {
        if (!code) code = std::make_error_code(std::errc::no_such_file_or_directory);
        return os_error(code);
    }
    record_use(artifacts_dir, version);
    return dir;
}

}  // namespace tovik::artefact
