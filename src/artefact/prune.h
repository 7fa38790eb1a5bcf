// Removing old versions from the artefact cache: every editor update leaves
// a whole workspace server and runtime behind, hundreds of MiB each.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artefact/prepare.h"
#include "platform/own_files.h"
#include "settings/version_name.h"

namespace tovik::artefact {

// The file inside ARTIFACTS/VERSION whose modification time says when a
// launcher last fetched or reused that version (a user can age it too).
inline constexpr std::string_view use_record_name = "last-used";

// Marks VERSION as used now. Cheap; a cache that cannot be written keeps
// its old record.
void record_use(const std::filesystem::path& artifacts_dir, const settings::VersionName& version);

// A shared lock on ARTIFACTS/VERSION/in-use.lock (the directory made when
// missing), which keeps pruning away from VERSION while it is held: by the
// launcher while it prepares and starts a server, then by the server, which
// is given the handle. Nothing where the cache takes no lock file (a
// read-only or another user's cache, which no pruning of ours removes).
std::optional<platform::FileLock> hold_version(const std::filesystem::path& artifacts_dir,
                                               const settings::VersionName& version);

// The file inside ARTIFACTS/VERSION on which a running workspace server
// (or its launcher) holds a shared lock for as long as it runs.
inline constexpr std::string_view in_use_lock_name = "in-use.lock";

struct PruneRules {
    std::chrono::hours unused_for{24 * 30};
    // The most recently used versions of each kind (workspace versions,
    // runtime builds) always stay.
    std::size_t keep_newest = 3;
};

// Removes the version directories of `artifacts_dir` unused for longer than
// the rules allow, except the most recently used ones of each kind and
// `in_use`. A version whose lock another launcher or a running server
// holds is left alone, as is one in which a running process has its
// executable or working directory, and one that cannot be renamed aside (in
// use on Windows, a read-only cache). Logs one INFO line per version
// removed; failures are never errors of the command.
void prune_unused_versions(const std::filesystem::path& artifacts_dir,
                           const std::vector<settings::VersionName>& in_use, const PruneRules& rules = {});

// After a successful preparation: removes the versions of CACHE/artifacts
// that have long gone unused, never those of this start nor those running
// servers use (unless the TOVIK_PRUNE_ARTEFACTS setting turns pruning off),
// and the leftovers of an interrupted pruning (always).
void prune_artefact_cache(const std::filesystem::path& cache_dir, const ArtefactVersions& versions);

// Removes what an interrupted pruning left in `artifacts_dir` (only the
// names pruning makes). Runs whether or not pruning is turned on.
void remove_pruning_leftovers(const std::filesystem::path& artifacts_dir);

}  // namespace tovik::artefact
