// What the launcher reuses or runs from the cache must be the user's (or
// the administrator's) and writable by nobody else: another local user who
// could place or change it would have the launcher run their program. The
// directories above the cache count as well: one that others may rename
// entries of lets them exchange the whole cache between a check and a use.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "platform/trust_check.h"

namespace tovik::artefact {

// "Refusing to use PATH: REASON", with a hint on how to go on.
ChainedError untrusted_error(const platform::Untrusted& untrusted);

// `error`, with advice where it says that the disk that holds the cache is
// full.
[[nodiscard]] ChainedError with_disk_full_hint(ChainedError error);

// Checks each entry from the root of the file system down to `target` (or
// as far as it exists yet); the error names the first one refused.
[[nodiscard]] Status check_cache_path(const std::filesystem::path& target);

}  // namespace tovik::artefact
