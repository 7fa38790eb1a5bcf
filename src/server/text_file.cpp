#include "server/text_file.h"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "base/os_error.h"
#include "base/utf8.h"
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
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return stream_error(errno, "failed to open file");
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.flush();
    if (!out) return stream_error(errno, "failed to write whole buffer");
    return success();
}

}  // namespace

TextFileRead read_utf8_file(const std::filesystem::path& path) {
    TextFileRead result;
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        result.failure = TextFileError{ReadStage::open, stream_error(errno, "failed to open file")};
        return result;
    }
    char buffer[8192];
    while (in) {
        errno = 0;
        in.read(buffer, sizeof buffer);
        result.text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (in.bad()) {
            result.failure = TextFileError{ReadStage::read, stream_error(errno, "failed to read file")};
            result.text.clear();
            return result;
        }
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
    std::error_code ec;
    const auto original = std::filesystem::status(target, ec);
    if (ec) return os_error(ec);

    std::filesystem::path temporary = target;
    temporary += ".tmp-" + random_suffix();
    if (auto failed = platform::write_new_file(temporary, content, original.permissions())) {
        // A directory that takes no new file (the user may write the file but
        // not its directory) still allows the plain write.
        if (failed->failure == platform::NewFileFailure::not_created) return write_in_place(target, content);
        return failed->error;
    }
    std::filesystem::rename(temporary, target, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return os_error(ec);
    }
    return success();
}

}  // namespace tovik::server
