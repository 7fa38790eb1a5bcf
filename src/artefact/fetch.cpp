#include "artefact/fetch.h"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <optional>
#include <system_error>

#include "artefact/unpack.h"
#include "artefact/zstd_decoder.h"
#include "http/http.h"
#include "log/log.h"
#include "platform/directory.h"
#include "platform/platform.h"

namespace tovik::artefact {
namespace fs = std::filesystem;
namespace {

constexpr int max_attempts = 5;

ChainedError io_error(const std::error_code& code) {
    return ChainedError(code.message() + " (os error " + std::to_string(code.value()) + ")");
}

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

bool worth_retry(int status) { return status == 429 || (status >= 500 && status <= 599); }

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

Status create_marker(const fs::path& marker) {
    std::ofstream file(marker, std::ios::binary | std::ios::trunc);
    if (!file) {
        std::error_code code(errno, std::generic_category());
        return io_error(code).with_context("Unable to create directory " + display(marker));
    }
    return success();
}

// Asks until the repository answers 200, retrying where it asks for it.
Result<http::Response> request_archive(const http::HttpAgent& agent, const http::Request& request) {
    for (int attempt = 0;; ++attempt) {
        auto response = agent.send(request);
        if (!response) return response.error();
        if (response->status == 200) return std::move(response).value();
        TOVIK_LOG(warn, "tovik::artefact", "download attempt failed",
                  {log::Field::number("status", response->status),
                   log::Field::text("status_text", response->status_text)});
        if (attempt == max_attempts - 1 || !worth_retry(response->status))
            return ChainedError("Download failed, no more attempts will be made");
        platform::sleep_seconds(static_cast<double>(1 << attempt));
    }
}

// Receives, decompresses and unpacks the body into `dir`. The tracked
// stream, and with it the end of the download's progress, is released
// before this returns, whatever the outcome.
Status download_into(http::Response response, ArtefactKind kind, const fs::path& dir,
                     const progress::ProgressReporter& reporter) {
    auto total = content_length(response);
    std::unique_ptr<http::ByteStream> body = response.take_body();
    if (!body) return ChainedError("response without a body");
    std::unique_ptr<http::ByteStream> tracked = reporter.track_download(std::move(body), total, kind);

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
    http::HttpAgent agent = http::build_agent(url);
    http::Request request = agent.get(url);

    TOVIK_TRY(check_version_text(version));
    const fs::path dir = artefact_directory(artifacts_dir, version, kind);

    // Another launcher fetching the same artefact holds this lock until its
    // copy is complete; this one then finds it complete and reuses it.
    std::error_code code;
    fs::create_directories(dir.parent_path(), code);
    if (code) return io_error(code).with_context("Unable to create directory " + display(dir));
    fs::path lock_path = dir;
    lock_path += ".lock";
    auto lock = platform::lock_file(lock_path);
    if (!lock) return lock.error().with_context("Unable to lock " + display(lock_path));

    if (version != "latest") {
        auto complete = is_complete(dir);
        if (!complete) return complete.error();
        if (*complete) return dir;
    }

    remove_tree(dir);
    fs::create_directories(dir, code);
    if (code) return io_error(code).with_context("Unable to create directory " + display(dir));
    const fs::path marker = dir / unpack_marker_name;
    TOVIK_TRY(create_marker(marker));

    auto response = request_archive(agent, request);
    if (!response) return response.error();
    TOVIK_TRY(download_into(std::move(response).value(), kind, dir, reporter));

    if (!fs::remove(marker, code) || code) {
        if (!code) code = std::make_error_code(std::errc::no_such_file_or_directory);
        return io_error(code);
    }
    return dir;
}

}  // namespace tovik::artefact
