// Removing old versions from the artefact cache: every editor update leaves
// a whole workspace server and runtime behind, hundreds of MiB each.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::artefact {

// The file inside ARTIFACTS/VERSION whose modification time says when a
// launcher last fetched or reused that version (a user can age it too).
inline constexpr std::string_view use_record_name = "last-used";

// Marks VERSION as used now. Cheap; a cache that cannot be written keeps
// its old record.
void record_use(const std::filesystem::path& artifacts_dir, std::string_view version);

struct PruneRules {
    std::chrono::hours unused_for{24 * 30};
    std::size_t keep_newest = 3;  // the most recently used versions always stay
};

// Removes the version directories of `artifacts_dir` unused for longer than
// the rules allow, except the most recently used ones and `in_use`. A
// version whose lock another launcher holds is left alone; one that cannot
// be renamed aside (in use on Windows, a read-only cache) too. Logs one
// INFO line per version removed; failures are never errors of the command.
void prune_unused_versions(const std::filesystem::path& artifacts_dir, const std::vector<std::string>& in_use,
                           const PruneRules& rules = {});

}  // namespace tovik::artefact
