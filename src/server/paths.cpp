#include "server/paths.h"

#include "artefact/cache_trust.h"
#include "base/utf8.h"
#include "platform/host.h"
#include "platform/path.h"
#include "platform/trust_check.h"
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

// The argument file of a cached artefact is read as the launcher reads
// everything it takes from the cache: opened first, then checked through
// the open handle (a regular file of the user's that nobody else may
// write), so nothing swapped in between is read or blocks the launcher.
Result<std::string> read_cached_argfile(const std::filesystem::path& target) {
    auto read = platform::read_trusted_file(target, argfile_size_limit);
    if (!read) return read.error();
    if (read->untrusted) return artefact::untrusted_error(*read->untrusted);
    if (!is_valid_utf8(read->content)) return ChainedError("stream did not contain valid UTF-8");
    return std::move(read->content);
}

// A missing or unreadable argument file is named, or a user learns only
// the system's (or the UTF-8 reader's) reason. The launcher's own reasons
// ("… is not a regular file", "Refusing to use …") name it already.
ChainedError naming_argfile(const ChainedError& error, const std::filesystem::path& file) {
    const std::string name = platform::path_display(file);
    if (error.message().find(name) != std::string::npos) return error;
    return error.with_context("failed to read the workspace argument file " + name);
}

}  // namespace

Status disable_embedded_backend(const std::filesystem::path& argfile, ArgfilePlace place) {
    // The rewrite lands on the link's target: an archive's link must not lead
    // it (and, for a launcher run as root, the change of owner) out of the
    // artefact directory.
    auto target = platform::final_path(argfile);
    if (!target) return naming_argfile(target.error(), argfile);
    if (place == ArgfilePlace::cache) {
        if (!lies_below(*target, argfile.parent_path()))
            return ChainedError(platform::path_display(argfile) + " links to " +
                                platform::path_display(*target) + ", outside the artefact directory");
        // Every directory down to the file, and the file itself, before
        // anything there is removed or read.
        TOVIK_TRY(artefact::check_cache_path(*target));
    }
    remove_replacement_leftovers(*target);

    auto file = place == ArgfilePlace::cache ? read_cached_argfile(*target)
                                             : read_utf8_file(*target, argfile_size_limit);
    if (!file) return naming_argfile(file.error(), *target);
    std::string& text = *file;
    std::size_t at = text.find(embedded_on);
    // Untouched files keep their bytes and their modification time.
    if (at == std::string::npos) return success();
    for (; at != std::string::npos; at = text.find(embedded_on, at + embedded_off.size()))
        text.replace(at, embedded_on.size(), embedded_off);
    return replace_file_atomically(*target, text, place == ArgfilePlace::cache);
}

}  // namespace tovik::server
