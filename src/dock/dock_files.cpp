#include "dock/dock_files.h"

#include "base/utf8.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/path.h"

namespace tovik::dock {

Result<std::string> read_dock_file(const std::filesystem::path& dir, std::string_view name) {
    const std::filesystem::path path = dir / platform::path_from_utf8(name);
    // Whoever can write the cache directory can put anything here: only a
    // regular file of a sane size is read, and nothing waits on a FIFO.
    auto file = platform::read_regular_file(path, dock_file_size_limit);
    if (!file) {
        const std::string prefix = file.error().kind() == ErrorKind::not_opened ? "Failed to open the file: "
                                                                                : "Error while reading ";
        return file.error().with_context(prefix + platform::path_display(path));
    }
    if (!is_valid_utf8(*file))
        return ChainedError("stream did not contain valid UTF-8")
            .with_context("Error while reading " + platform::path_display(path));
    return file;
}

Result<std::string> dock_address(const std::filesystem::path& dir) {
    return read_dock_file(dir, address_file_name);
}

Result<std::string> dock_token(const std::filesystem::path& dir) {
    auto token = read_dock_file(dir, token_file_name);
    if (!token) return token;
    // The token is used untrimmed, but a line break at its end would not
    // appear in a logged header line: mask the trimmed form as well. An
    // empty text cannot be masked (and reveals nothing).
    std::string_view trimmed = *token;
    while (!trimmed.empty() && std::string_view(" \t\r\n").find(trimmed.back()) != std::string_view::npos)
        trimmed.remove_suffix(1);
    while (!trimmed.empty() && std::string_view(" \t\r\n").find(trimmed.front()) != std::string_view::npos)
        trimmed.remove_prefix(1);
    log::register_secret(*token);
    log::register_secret(trimmed);
    return token;
}

}  // namespace tovik::dock
