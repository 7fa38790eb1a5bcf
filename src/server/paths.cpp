#include "server/paths.h"

#include "platform/platform.h"
#include "server/text_file.h"

namespace tovik::server {
namespace {

constexpr std::string_view embedded_on = "-Dtovik.backend.useEmbedded=true";
constexpr std::string_view embedded_off = "-Dtovik.backend.useEmbedded=false";

}  // namespace

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
    auto resolved = platform::final_path(path);
    if (!resolved)
        return resolved.error().with_context("failed to resolve canonical path of " +
                                             platform::path_display(path));
    return resolved;
}

Result<std::string> canonical_path_string(const std::filesystem::path& path) {
    auto resolved = canonical_path(path);
    if (!resolved) return resolved.error();
    auto text = platform::path_to_utf8(*resolved);
    if (!text) return ChainedError("Couldn't convert path to string");
    return *text;
}

Status disable_embedded_backend(const std::filesystem::path& argfile) {
    TextFileRead file = read_utf8_file(argfile);
    if (file.failure) return file.failure->error;
    std::string& text = file.text;
    std::size_t at = text.find(embedded_on);
    // Untouched files keep their bytes and their modification time.
    if (at == std::string::npos) return success();
    for (; at != std::string::npos; at = text.find(embedded_on, at + embedded_off.size()))
        text.replace(at, embedded_on.size(), embedded_off);
    return replace_file_atomically(argfile, text);
}

}  // namespace tovik::server
