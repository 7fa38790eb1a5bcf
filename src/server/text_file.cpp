#include "server/text_file.h"

#include "base/utf8.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace tovik::server {
namespace {

std::string random_suffix() {
    static constexpr char hex[] = "0123456789abcdef";
    auto bytes = platform::random_bytes(6);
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
    return platform::write_file(path, content);
}

}  // namespace

TextFileRead read_utf8_file(const std::filesystem::path& path) {
    TextFileRead result;
    if (auto failed = platform::read_file(path, result.text)) {
        const ReadStage stage =
            failed->failure == platform::ReadFailure::not_opened ? ReadStage::open : ReadStage::read;
        result.failure = TextFileError{stage, failed->error};
        return result;
    }
    if (!is_valid_utf8(result.text)) {
        result.failure = TextFileError{ReadStage::read, ChainedError("stream did not contain valid UTF-8")};
        result.text.clear();
    }
    return result;
}

Status replace_file_atomically(const std::filesystem::path& path, std::string_view content) {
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

    std::filesystem::path temporary = target;
    temporary += ".tmp-" + random_suffix();
    if (auto failed = platform::write_new_file(temporary, content, original->permissions)) {
        // A directory that takes no new file (the user may write the file but
        // not its directory) still allows the plain write.
        if (failed->failure == platform::NewFileFailure::not_created) return write_in_place(target, content);
        return failed->error;
    }
    auto renamed = platform::rename_path(temporary, target);
    if (!renamed) {
        (void)platform::remove_file(temporary);
        return renamed.error();
    }
    return success();
}

}  // namespace tovik::server
