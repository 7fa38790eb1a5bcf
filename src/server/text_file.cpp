#include "server/text_file.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <system_error>

#include "base/os_error.h"
#include "base/utf8.h"
#include "platform/platform.h"

namespace tovik::server {
namespace {

// Temporary files are named TARGET.tmp-SUFFIX, SUFFIX being 12 lower-case
// hexadecimal digits; leftovers are recognised by exactly that form.
constexpr std::string_view temporary_marker = ".tmp-";
constexpr std::size_t suffix_length = 12;

bool is_temporary_name(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + suffix_length || !name.starts_with(prefix)) return false;
    for (char c : name.substr(prefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string random_suffix() {
    static constexpr char hex[] = "0123456789abcdef";
    auto bytes = platform::random_bytes(suffix_length / 2);
    std::string text;
    if (bytes)
        for (auto b : *bytes) {
            text += hex[b >> 4];
            text += hex[b & 0xf];
        }
    return text;
}

// Truncates and writes the file where it is: not atomic, but it needs no
// right to the directory.
Status write_in_place(const std::filesystem::path& path, std::string_view content) {
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return stream_error(errno, "failed to open file");
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.flush();
    if (!out) return stream_error(errno, "failed to write whole buffer");
    return success();
}

}  // namespace

TextFileRead read_utf8_file(const std::filesystem::path& path, std::size_t size_limit) {
    TextFileRead result;
    auto fail = [&](ReadStage stage, ChainedError error) {
        result.failure = TextFileError{stage, std::move(error)};
        result.text.clear();
        return result;
    };
    // Checked before opening: opening a FIFO blocks until someone writes to
    // it. The files so read lie in directories only their owner writes. (A
    // directory, say, counts as unreadable rather than unopenable, as it did
    // when it was opened and failed on the first read.)
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec) return fail(ReadStage::open, os_error(ec));
    if (!std::filesystem::is_regular_file(status))
        return fail(ReadStage::read, ChainedError(platform::path_display(path) + " is not a regular file"));
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(ReadStage::open, stream_error(errno, "failed to open file"));
    char buffer[8192];
    while (in && result.text.size() <= size_limit) {
        errno = 0;
        in.read(buffer, sizeof buffer);
        result.text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (in.bad()) return fail(ReadStage::read, stream_error(errno, "failed to read file"));
    }
    if (result.text.size() > size_limit)
        return fail(ReadStage::read, ChainedError(platform::path_display(path) + " is larger than " +
                                                  std::to_string(size_limit) + " bytes"));
    if (!is_valid_utf8(result.text))
        return fail(ReadStage::read, ChainedError("stream did not contain valid UTF-8"));
    return result;
}

Status replace_file_atomically(const std::filesystem::path& path, std::string_view content,
                               bool private_mode) {
    // A link is rewritten at its target, where an in-place write would land,
    // and stays a link; the temporary file goes beside the target, so the
    // rename stays on one file system.
    auto resolved = platform::final_path(path);
    if (!resolved) return resolved.error();
    const std::filesystem::path& target = *resolved;
    std::error_code ec;
    const auto original = std::filesystem::status(target, ec);
    if (ec) return os_error(ec);
    auto mode = original.permissions();
    if (private_mode) mode &= ~(std::filesystem::perms::group_write | std::filesystem::perms::others_write);

    std::filesystem::path temporary = target;
    temporary += std::string(temporary_marker) + random_suffix();
    if (auto failed = platform::write_new_file(temporary, content, mode)) {
        // A directory that takes no new file (the user may write the file but
        // not its directory) still allows the plain write.
        if (failed->failure == platform::NewFileFailure::not_created) return write_in_place(target, content);
        return failed->error;
    }
    // A file of another owner (the launcher run as root on a user's file)
    // stays theirs; where it cannot be given to them, it keeps its owner by
    // being written in place.
    if (!platform::give_owner_of(target, temporary)) {
        std::filesystem::remove(temporary, ec);
        return write_in_place(target, content);
    }
    std::filesystem::rename(temporary, target, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return os_error(ec);
    }
    return success();
}

void remove_replacement_leftovers(const std::filesystem::path& target) {
    // A replacement takes a moment; anything this old was left by a run that
    // was killed halfway.
    constexpr auto settled = std::chrono::minutes(1);
    const auto target_name = platform::path_to_utf8(target.filename());
    if (!target_name) return;
    const std::string prefix = *target_name + std::string(temporary_marker);
    std::error_code ec;
    const auto now = std::filesystem::file_time_type::clock::now();
    for (std::filesystem::directory_iterator it(target.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto name = platform::path_to_utf8(it->path().filename());
        if (!name || !is_temporary_name(*name, prefix)) continue;
        std::error_code ignored;
        if (it->is_symlink(ignored) || !it->is_regular_file(ignored)) continue;
        const auto written = it->last_write_time(ignored);
        if (ignored || now - written < settled) continue;
        std::filesystem::remove(it->path(), ignored);
    }
}

}  // namespace tovik::server
