#include "artefact/cache_trust.h"

#include "platform/files.h"
#include "platform/path.h"

namespace tovik::artefact {

ChainedError untrusted_error(const platform::Untrusted& untrusted) {
    return ChainedError("Refusing to use " + platform::path_display(untrusted.path) + ": " + untrusted.reason)
        .with_hint("make it yours and writable by you alone, or give another cache path with --cache-path");
}

ChainedError with_disk_full_hint(ChainedError error) {
    if (!platform::says_disk_full(error)) return error;
    return error.with_hint(
        "the disk that holds the cache is full: free some space on it, or move the cache to another disk "
        "with --cache-path (or LOCALAPPDATA, under which it lives by default)");
}

Status check_cache_path(const std::filesystem::path& target) {
    auto found = platform::find_untrusted(target);
    if (!found) return found.error();
    if (*found) return untrusted_error(**found);
    return success();
}

}  // namespace tovik::artefact
