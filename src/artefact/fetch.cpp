#include "artefact/fetch.h"

#include <cstdint>
#include <optional>
#include <system_error>

#include "artefact/cache_trust.h"
#include "artefact/chunk_pipe.h"
#include "artefact/fetch_lock.h"
#include "artefact/prune.h"
#include "artefact/resume.h"
#include "artefact/unpack.h"
#include "artefact/zstd_decoder.h"
#include "http/http.h"
#include "http/url.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/own_files.h"
#include "platform/path.h"
#include "settings/settings.h"
#include "settings/url_credentials.h"

namespace tovik::artefact {
namespace fs = std::filesystem;
namespace {

std::string display(const fs::path& path) { return platform::path_display(path); }

// The declared size, when it is a plain decimal 64-bit number.
std::optional<std::uint64_t> content_length(const http::Response& response) {
    auto value = response.header("content-length");
    if (!value) return std::nullopt;
    return parse_content_length(*value);
}

// True when the directory holds a complete artefact. A listing error is
// the fetch's error.
Result<bool> is_complete(const fs::path& dir) {
    auto status = platform::file_status(dir);
    if (!status || status->type != platform::FileType::directory) return false;
    auto first = platform::first_directory_entry(dir);
    if (!first) return first.error();
    if (!*first) return false;
    // No readable marker: the previous unpack finished.
    auto marker = platform::file_status(dir / unpack_marker_name);
    return !marker || marker->type == platform::FileType::missing;
}

// The lock beside the artefact directory, ARTIFACTS/VERSION/NAME.lock. A
// wait for another launcher says once what it waits for, and gives up on a
// holder that shows no sign of life.
Result<platform::FileLock> lock_artefact(const fs::path& dir, const fs::path& lock_path,
                                         const std::string& what) {
    // Pruning may remove the version's directory, lock file included, while
    // this launcher waits for that lock; the directory is then made again.
    for (int attempt = 0;; ++attempt) {
        Status made = platform::create_directories(dir.parent_path());
        if (!made)
            return with_disk_full_hint(
                made.error().with_context("Unable to create directory " + display(dir)));
        auto lock = lock_for_fetch(lock_path, what, holder_quiet_limit);
        if (lock) return lock;
        if (lock.error().has_kind(ErrorKind::timeout)) return lock.error();
        auto parent = platform::file_status(dir.parent_path());
        if (attempt == 0 && parent && parent->type == platform::FileType::missing) continue;
        return with_disk_full_hint(lock.error().with_context("Unable to lock " + display(lock_path)));
    }
}

Status create_marker(const fs::path& marker) {
    // One of the launcher's own files: no link followed, nobody else's.
    auto file = platform::open_own_file(marker);
    if (!file)
        return with_disk_full_hint(
            file.error().with_context("Unable to create directory " + display(marker)));
    // On the disk before any file unpacked beside it: otherwise a crash
    // could leave those files, and no marker to say they are incomplete.
    if (auto synced = platform::sync_directory(marker.parent_path()); !synced)
        return with_disk_full_hint(
            synced.error().with_context("Unable to create directory " + display(marker)));
    return success();
}

// The body of the answer being unpacked: a download that starts again
// reads another answer's body through the same progress tracking.
class CurrentBody final : public ByteStream {
public:
    Result<std::size_t> read(char* buffer, std::size_t size) override { return body->read(buffer, size); }
    std::unique_ptr<ByteStream> body;
};

// The artefact is complete once the marker's removal is on the disk; the
// files it marked are there already (unpack_tar).
Status remove_marker(const fs::path& marker) {
    TOVIK_TRY(platform::remove_file(marker));
    return platform::sync_directory(marker.parent_path());
}

// Decompresses and unpacks what `tracked` delivers into `dir`.
// `content_type`: the answer's, to describe one that is not an archive.
Status unpack_answer(progress::TrackedStream& tracked, const std::string& content_type, ArtefactKind kind,
                     const fs::path& dir) {
    // Three stages on three threads: receiving, decompressing, writing.
    auto received = std::make_unique<ReadAheadStream>(tracked);
    auto decoder = ZstdDecoder::create(*received, content_type);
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
    if (!unpacked)
        return unpacked.error().with_context("Error while unpacking " + std::string(display_name(kind)));
    return success();
}

// Back to a directory that holds only the marker, for a download that
// starts again: nothing unpacked from the first archive may stay.
Status empty_directory(const fs::path& dir, const fs::path& marker) {
    if (auto removed = platform::remove_tree(dir); !removed)
        return removed.error().with_context("Unable to remove " + display(dir));
    Status made = platform::create_directories(dir);
    if (!made)
        return with_disk_full_hint(made.error().with_context("Unable to create directory " + display(dir)));
    return create_marker(marker);
}

// Receives and unpacks the answer into `dir`. A cut-off body carries on
// from where it stopped, behind the progress tracking, so the reporter sees
// one download counting on. A range request that gets the whole archive
// back (it changed, or ranges are not served) starts the download again
// with that answer, in an emptied directory: the same download for the
// progress, whose count goes back. The tracked stream, and with it the end
// of the download's progress, is released before this returns, whatever
// the outcome; it is complete only with the whole artefact unpacked.
Status download_into(const http::HttpAgent& agent, const http::Request& request, http::Response response,
                     ArtefactKind kind, const fs::path& dir, const progress::ProgressReporter& reporter,
                     const http::Sleep& sleep, const std::shared_ptr<Heartbeat>& heartbeat) {
    auto resumptions = std::make_shared<ResumeState>();
    auto current = std::make_unique<CurrentBody>();
    CurrentBody& body = *current;
    std::unique_ptr<progress::TrackedStream> tracked = reporter.track_download(
        with_heartbeat(std::move(current), heartbeat), content_length(response), display_name(kind));
    for (;;) {
        body.body = resumable_body(agent, request, response, content_length(response), sleep, resumptions);
        Status unpacked = unpack_answer(*tracked, response.header("content-type").value_or(""), kind, dir);
        if (unpacked) {
            tracked->complete();
            return unpacked;
        }
        if (!resumptions->restart) return unpacked;
        response = std::move(*resumptions->restart);
        resumptions->restart.reset();
        tracked->restart();
        TOVIK_TRY(empty_directory(dir, dir / unpack_marker_name));
    }
}

// The base URL of the repository in an artefact's URL, where it can be told.
std::optional<std::string> repository_base(const std::string& url, const settings::VersionName& version,
                                           ArtefactKind kind) {
    const std::string tail =
        artefact_url_for("", platform::os_name(), platform::arch_name(), kind, version.text());
    if (url.size() <= tail.size() || url.compare(url.size() - tail.size(), tail.size(), tail) != 0)
        return std::nullopt;
    return url.substr(0, url.size() - tail.size());
}

// What a user can do about a download the repository refused.
std::optional<std::string> refusal_hint(int status, const std::string& url,
                                        const settings::VersionName& version, ArtefactKind kind) {
    const std::string origin = origin_of(url);
    auto parsed = http::parse_url(url);
    const bool credentials = settings::credentials_for(url).has_value() ||
                             (parsed && (!parsed->username.empty() || !parsed->password.empty()));
    const std::string setting = "TOVIK_ARTEFACT_REPOSITORY_URL";
    if ((status == 401 || status == 403) && !credentials)
        return "the repository at " + origin + " asks for credentials: give the mirror's user name and " +
               "password in " + setting + ", as https://USER:PASSWORD@HOST/PATH/tovik-parts (with special " +
               "characters percent-encoded)";
    if (status == 401)
        return "the repository at " + origin + " did not accept the user name and password given in " +
               setting + ": check them with the mirror's administrator";
    if (status == 403)
        return "the repository at " + origin + " does not let the user given in " + setting +
               " read this archive: check the mirror's credentials and permissions";
    if (status != 404) return std::nullopt;
    const std::string what = std::string(display_name(kind)) + " version " + version.text();
    auto base = repository_base(url, version, kind);
    if (base && !base->ends_with("/tovik-parts"))
        return "the repository's base URL " + *base + " does not end in /tovik-parts: " + setting +
               " must name the tovik-parts folder of the mirror (or else " + what + " is not there)";
    return "check that " + what + " exists, and that the repository's base URL" +
           (base ? " " + *base : std::string()) + " (" + setting + ") is right; it must end in /tovik-parts";
}

}  // namespace

void remove_tree_or_warn(const fs::path& path) {
    // One bounded pass (links removed themselves, never what they lead
    // to); what it cannot remove is left for a later run.
    auto removed = platform::remove_tree(path);
    if (!removed)
        TOVIK_LOG(warn, "tovik::artefact",
                  "Could not remove " + log::debug_form(display(path)) + ": " + removed.error().message());
}

Result<fs::path> fetch_artefact(const std::string& url, const settings::VersionName& version,
                                ArtefactKind kind, const fs::path& artifacts_dir,
                                const progress::ProgressReporter& reporter) {
    return fetch_artefact(url, version, kind, artifacts_dir, reporter, http::real_sleep);
}

Result<fs::path> fetch_artefact(const std::string& url, const settings::VersionName& version,
                                ArtefactKind kind, const fs::path& artifacts_dir,
                                const progress::ProgressReporter& reporter, const http::Sleep& sleep) {
    // A password in the URL stays out of every message that names it.
    log::register_url_password(url);
    http::HttpAgent agent = http::build_agent(url);
    http::Request request = agent.get_request(url);
    announce_late_answers(request, reporter, display_name(kind));

    const fs::path dir = artefact_directory(artifacts_dir, version, kind);
    platform::PrivateFileCreation private_files;
    // Nothing is taken from, or unpacked into, a directory another user
    // owns or may write; checked again at the end, since a directory made
    // in between may not be ours.
    TOVIK_TRY(check_cache_path(dir));

    // Another launcher fetching the same artefact holds this lock until its
    // copy is complete; this one then finds it complete and reuses it. A
    // complete copy needs no lock: a cache the user cannot write (read-only,
    // another user's) may give none, and only a download fails then.
    fs::path lock_path = dir;
    lock_path += ".lock";
    auto lock = lock_artefact(
        dir, lock_path, std::string(display_name(kind)) + " " + version.text() + " (" + display(dir) + ")");
    if (version.text() != "latest") {
        auto complete = is_complete(dir);
        if (!complete) return complete.error();
        if (*complete) {
            TOVIK_TRY(check_cache_path(dir));
            record_use(artifacts_dir, version);
            return dir;
        }
    }
    if (!lock) return lock.error();
    // Waiting launchers watch this for signs that the download moves.
    auto heartbeat = std::make_shared<Heartbeat>(lock_path);
    heartbeat->beat();
    // Every request of the download (attempts, redirects, resumptions).
    request.on_request_out = [heartbeat] { heartbeat->beat(); };

    remove_tree_or_warn(dir);
    Status made = platform::create_directories(dir);
    if (!made)
        return with_disk_full_hint(made.error().with_context("Unable to create directory " + display(dir)));
    const fs::path marker = dir / unpack_marker_name;
    TOVIK_TRY(create_marker(marker));

    // Every wait between requests begins and ends with a sign of life, so
    // the quiet stretches a waiter sees are one request or one wait long at
    // most. Each wait is said before it starts, for as long as it lasts.
    const http::Sleep beating_sleep = [&sleep, &reporter, kind, heartbeat](const http::Wait& wait) {
        heartbeat->beat();
        std::unique_ptr<progress::WaitNotice> notice;
        if (!wait.notice.empty()) notice = reporter.announce_wait(display_name(kind), wait.notice);
        sleep(wait);
        heartbeat->beat();
    };
    auto response = request_archive(agent, request, false, beating_sleep,
                                    [&](int status) { return refusal_hint(status, url, version, kind); });
    if (!response) return response.error();
    TOVIK_TRY(download_into(agent, request, std::move(response).value(), kind, dir, reporter, beating_sleep,
                            heartbeat));

    TOVIK_TRY(remove_marker(marker));
    TOVIK_TRY(check_cache_path(dir));
    record_use(artifacts_dir, version);
    return dir;
}

}  // namespace tovik::artefact
