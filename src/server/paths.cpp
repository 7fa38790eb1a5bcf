#include "server/paths.h"

#include "platform/host.h"
#include "platform/path.h"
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

namespace {

// Whether the final path `path` lies below the directory `dir`: one of its
// parents is that directory, however the two are spelt (a final path may
// keep or drop the extended-length prefix on Windows).
bool lies_below(const std::filesystem::path& path, const std::filesystem::path& dir) {
    std::error_code ec;
    for (auto parent = path.parent_path(); !parent.empty();) {
        if (std::filesystem::equivalent(parent, dir, ec)) return true;
        auto up = parent.parent_path();
        if (up == parent) break;  // the root
        parent = std::move(up);
    }
    return false;
}

}  // namespace

Status disable_embedded_backend(const std::filesystem::path& argfile, ArgfilePlace place) {
    // The rewrite lands on the link's target: an archive's link must not lead
    // it (and, for a launcher run as root, the change of owner) out of the
    // artefact directory.
    auto target = platform::final_path(argfile);
    if (!target) return target.error();
    if (place == ArgfilePlace::cache) {
        if (!lies_below(*target, argfile.parent_path()))
            return ChainedError(platform::path_display(argfile) + " links to " +
                                platform::path_display(*target) + ", outside the artefact directory");
    }
    remove_replacement_leftovers(*target);

    auto file = read_utf8_file(*target, argfile_size_limit);
    if (!file) return file.error();
    std::string& text = *file;
    std::size_t at = text.find(embedded_on);
    // Untouched files keep their bytes and their modification time.
    if (at == std::string::npos) return success();
    for (; at != std::string::npos; at = text.find(embedded_on, at + embedded_off.size()))
        text.replace(at, embedded_on.size(), embedded_off);
    return replace_file_atomically(*target, text, place == ArgfilePlace::cache);
}

}  // namespace tovik::server
