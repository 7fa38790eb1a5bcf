/*
 * Reads a whole file as checked UTF-8 text, and replaces a file's content by writing a temporary
 * neighbour and renaming it over the target. Failures come back as values. Both paths zero errno
 * before a stream operation, because a stream carries no system code itself and a stale one would
 * be reported.
 */
#include "workspace/text_file.h"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "platform/platform.h"
#include "platform/utf8.h"

namespace tovik::workspace {
namespace {

// Zero means no system reason was recorded, so the fallback text is used instead.
ChainedError errno_error(int code, std::string_view fallback) {
    if (code == 0) return ChainedError(std::string(fallback));
    return ChainedError(std::generic_category().message(code) + " (os error " + std::to_string(code) + ")");
}

std::string random_suffix() {
    static constexpr char hex[] = "0123456789abcdef";
    // Six bytes become twelve hex digits, high half first: 0x3f gives "3f".
    auto bytes = platform::random_bytes(6);
    std::string text;
    if (bytes)
        for (auto b : *bytes) {
            text += hex[b >> 4];
            text += hex[b & 0xf];
        }
    return text;
}

}  // namespace

TextFileRead read_utf8_file(const std::filesystem::path& path) {
    TextFileRead result;
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        result.failure = TextFileError{ReadStage::open, errno_error(errno, "failed to open file")};
        return result;
    }
    char buffer[8192];
    while (in) {
        errno = 0;
        in.read(buffer, sizeof buffer);
        // Append before testing the stream: the last read comes up short yet still delivers bytes.
        // A file of 10000 bytes arrives as 8192, then 1808.
        result.text.append(buffer, static_cast<std::size_t>(in.gcount()));
        // Only bad() counts as a failure, since reaching the end also sets failbit.
        if (in.bad()) {
            result.failure = TextFileError{ReadStage::read, errno_error(errno, "failed to read file")};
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
    std::filesystem::path temporary = path;
    temporary += ".tmp-" + random_suffix();
    {
        errno = 0;
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return errno_error(errno, "failed to create file");
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.flush();
        if (!out) {
            // Taken first, as closing and removing may change errno.
            ChainedError error = errno_error(errno, "failed to write whole buffer");
            out.close();
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            return error;
        }
    }
    std::error_code ec;
    // The stream's scope has ended, so the temporary is closed before it takes over an existing
    // target's permissions and is renamed.
    const auto original = std::filesystem::status(path, ec);
    if (!ec && std::filesystem::exists(original))
        std::filesystem::permissions(temporary, original.permissions(), ec);
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return ChainedError(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    }
    return success();
}

}  // namespace tovik::workspace
