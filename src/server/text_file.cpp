#include "server/text_file.h"

#include <chrono>
#include <string>

#include "base/utf8.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/path.h"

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

// Truncates and writes the file where it is, to the disk: not atomic, but
// it needs no right to the directory.
Status write_in_place(const std::filesystem::path& path, std::string_view content) {
    return platform::write_file(path, content);
}

}  // namespace

Result<std::string> read_utf8_file(const std::filesystem::path& path, std::size_t size_limit) {
    // Looked at first for a clear message; the read itself opens without
    // blocking and checks the opened file again, so a FIFO put there in
    // between does not hang the launcher. A missing file gets the system's
    // own error from the open.
    auto status = platform::file_status(path);
    if (!status) return status.error();
    if (status->type != platform::FileType::file && status->type != platform::FileType::missing)
        return ChainedError(platform::path_display(path) + " is not a regular file");
    auto text = platform::read_regular_file(path, size_limit);
    if (!text) {
        if (text.error().kind() == ErrorKind::too_large)
            return ChainedError(platform::path_display(path) + " is larger than " +
                                std::to_string(size_limit) + " bytes");
        return text.error();
    }
    if (!is_valid_utf8(*text)) return ChainedError("stream did not contain valid UTF-8");
    return text;
}

Status replace_file_atomically(const std::filesystem::path& path, std::string_view content,
                               bool private_mode) {
    // A link is rewritten at its target, where an in-place write would land,
    // and stays a link; the temporary file goes beside the target, so the
    // rename stays on one file system.
    auto resolved = platform::final_path(path);
    if (!resolved) return resolved.error();
    const std::filesystem::path& target = *resolved;
    auto original = platform::file_status(target);
    if (!original) return original.error();
    // Gone since it was resolved: made anew where it was.
    if (original->type == platform::FileType::missing) return write_in_place(target, content);
    auto mode = original->permissions;
    if (private_mode) mode &= ~(std::filesystem::perms::group_write | std::filesystem::perms::others_write);

    std::filesystem::path temporary = target;
    temporary += std::string(temporary_marker) + random_suffix();
    if (auto written = platform::write_new_file(temporary, content, mode); !written) {
        // A directory that takes no new file (the user may write the file but
        // not its directory) still allows the plain write.
        if (written.error().kind() == ErrorKind::not_created) return write_in_place(target, content);
        return written.error();
    }
    // A file of another owner (the launcher run as root on a user's file)
    // stays theirs; where it cannot be given to them, it keeps its owner by
    // being written in place.
    if (!platform::give_owner_of(target, temporary)) {
        (void)platform::remove_file(temporary);
        return write_in_place(target, content);
    }
    auto renamed = platform::rename_path(temporary, target);
    if (!renamed) {
        (void)platform::remove_file(temporary);
        return renamed.error();
    }
    // The rename on the disk too: the new content already is.
    return platform::sync_directory(target.parent_path());
}

void remove_replacement_leftovers(const std::filesystem::path& target) {
    // A replacement takes a moment; anything this old was left by a run that
    // was killed halfway.
    constexpr auto settled = std::chrono::minutes(1);
    const auto target_name = platform::path_to_utf8(target.filename());
    if (!target_name) return;
    const std::string prefix = *target_name + std::string(temporary_marker);
    const auto now = std::filesystem::file_time_type::clock::now();
    auto entries = platform::list_directory(target.parent_path());
    if (!entries) return;
    for (const auto& entry : *entries) {
        const auto name = platform::path_to_utf8(entry.path.filename());
        if (!name || !is_temporary_name(*name, prefix)) continue;
        if (entry.status.type != platform::FileType::file || now - entry.status.modified < settled) continue;
        (void)platform::remove_file(entry.path);
    }
}

}  // namespace tovik::server
