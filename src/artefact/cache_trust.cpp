#include "artefact/cache_trust.h"

#include "platform/path.h"

namespace tovik::artefact {

ChainedError untrusted_error(const platform::Untrusted& untrusted) {
    return ChainedError("Refusing to use " + platform::path_display(untrusted.path) + ": " + untrusted.reason)
        .with_hint("make it yours and writable by you alone, or give another cache path with --cache-path");
}

Status check_cache_path(const std::filesystem::path& target) {
    auto found = platform::find_untrusted(target);
    if (!found) return found.error();
    if (*found) return untrusted_error(**found);
    return success();
}

}  // namespace tovik::artefact
