#include "dock/dock_files.h"

#include "log/log.h"
#include "platform/platform.h"
#include "server/text_file.h"

namespace tovik::dock {

Result<std::string> read_dock_file(const std::filesystem::path& dir, std::string_view name) {
    const std::filesystem::path path = dir / platform::path_from_utf8(name);
    server::TextFileRead file = server::read_utf8_file(path);
    if (file.failure) {
        const std::string prefix = file.failure->stage == server::ReadStage::open
                                       ? "Failed to open the file: "
                                       : "Error while reading ";
        return file.failure->error.with_context(prefix + platform::path_display(path));
    }
    return std::move(file.text);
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
