#include "artefact/prune.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iterator>
#include <optional>
#include <set>

#include "artefact/fetch.h"
#include "artefact/kind.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/own_files.h"
#include "platform/path.h"
#include "platform/process.h"
#include "settings/settings.h"

namespace tovik::artefact {
namespace fs = std::filesystem;
namespace {

// Versions are renamed to this prefix before they are deleted, so a
// half-deleted version never looks complete; leftovers of an interrupted
// removal are deleted by the next pruning.
constexpr std::string_view aside_prefix = ".pruning-";

// The directory right below ARTIFACTS that holds VERSION: a version name is
// one plain component.
fs::path version_directory(const settings::VersionName& version) {
    return platform::path_from_utf8(version.text());
}

constexpr std::size_t aside_random_digits = 16;

// Only names this launcher makes: the prefix and 16 lower-case hex digits.
bool is_aside(const fs::path& name) {
    const auto text = platform::path_to_utf8(name);
    if (!text || !text->starts_with(aside_prefix)) return false;
    const std::string_view digits = std::string_view(*text).substr(aside_prefix.size());
    return digits.size() == aside_random_digits &&
           digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The use record's time; for versions fetched before records existed, the
// newest time of the directory and its entries (the end of their unpack).
std::optional<fs::file_time_type> last_used(const fs::path& dir) {
    auto recorded = platform::file_status(dir / use_record_name);
    if (recorded && recorded->type != platform::FileType::missing) return recorded->modified;
    auto own = platform::file_status(dir);
    if (!own || own->type == platform::FileType::missing) return std::nullopt;
    auto newest = own->modified;
    auto entries = platform::list_directory(dir);
    if (entries)
        for (const auto& entry : *entries) newest = std::max(newest, entry.status.modified);
    return newest;
}

// Links count as nothing: what they lead to is not part of the version.
std::uintmax_t tree_size(const fs::path& dir) {
    std::uintmax_t total = 0;
    (void)platform::walk_tree(dir, [&](const platform::DirectoryEntry& entry) {
        if (entry.status.type == platform::FileType::file) total += entry.status.size;
    });
    return total;
}

std::string human_size(std::uintmax_t bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}

std::optional<std::string> random_name() {
    static constexpr char hex[] = "0123456789abcdef";
    std::string name(aside_prefix);
    auto bytes = platform::random_bytes(aside_random_digits / 2);
    if (!bytes) return std::nullopt;
    for (auto b : *bytes) {
        name += hex[b >> 4];
        name += hex[b & 0xf];
    }
    return name;
}

struct Candidate {
    fs::path dir;
    fs::file_time_type used;
    // Whose version it is, by source: a workspace version (with its
    // file-system daemon), a runtime build, or both when the numbers coincide.
    std::array<bool, settings::version_sources.size()> of_source{};
};

// Whose version a directory is, by the cache folders of its kinds and their
// lock files. A directory that holds no kind's folder is no version of ours.
void classify(Candidate& candidate) {
    auto entries = platform::list_directory(candidate.dir);
    if (!entries) return;
    for (const auto& entry : *entries) {
        fs::path name = entry.path.filename();
        const bool lock_file = name.extension() == ".lock" && entry.status.type == platform::FileType::file;
        if (!lock_file && entry.status.type != platform::FileType::directory) continue;
        if (lock_file) name = name.stem();
        const auto text = platform::path_display(name);
        for (const auto& row : settings::artefact_kinds)
            if (text == row.cache_folder) candidate.of_source[settings::source_index(row.version)] = true;
    }
}

// Whether a running process has its executable or working directory
// inside `dir`: a server started by an older launcher, or by other means,
// holds no lock. Read once per pruning, when the first version would go.
class RunningProcesses {
public:
    bool use(const fs::path& dir) {
        if (!paths_) paths_ = platform::running_process_paths();
        auto resolved = platform::final_path(dir);
        const fs::path root = resolved ? *resolved : dir;
        for (const auto& path : *paths_) {
            auto inside = path.lexically_relative(root);
            if (!inside.empty() && *inside.begin() != "..") return true;
        }
        return false;
    }

private:
    std::optional<std::vector<fs::path>> paths_;
};

// Removes one version unless a launcher holds one of its locks (a running
// server holds its version's "in-use.lock"), a running process uses it, or
// a launcher used it since it was chosen.
void remove_version(const fs::path& artifacts_dir, const Candidate& candidate, fs::file_time_type cutoff,
                    RunningProcesses& running) {
    const std::string name = platform::path_display(candidate.dir.filename());
    std::vector<platform::FileLock> locks;
    auto entries = platform::list_directory(candidate.dir);
    if (!entries) return;
    for (const auto& entry : *entries) {
        if (entry.path.extension() != ".lock") continue;
        // Asked before the lock is taken, which is itself an open handle.
        std::optional<platform::FileLock> lock;
        if (!platform::file_open_elsewhere(entry.path)) {
            auto taken = platform::try_lock_file(entry.path, false);
            if (taken) lock = std::move(taken).value();
        }
        if (!lock) {
            TOVIK_LOG(debug, "tovik::artefact",
                      "Keeping artefact version " + log::debug_form(name) + ": in use");
            return;
        }
        locks.push_back(std::move(*lock));
    }
    // A launcher may have reused it between the choice and the locks.
    auto used = last_used(candidate.dir);
    if (!used || *used >= cutoff) return;
    if (running.use(candidate.dir)) {
        TOVIK_LOG(debug, "tovik::artefact",
                  "Keeping artefact version " + log::debug_form(name) + ": used by a running process");
        return;
    }
    const auto aside_name = random_name();
    if (!aside_name) return;

    const std::uintmax_t size = tree_size(candidate.dir);
    const fs::path aside = artifacts_dir / *aside_name;
    // Where open files pin their directory, holding the locks would keep the
    // rename from ever succeeding; there, a launcher opening a lock in the
    // meantime makes it fail instead, which is as safe.
    if (platform::open_files_pin_directories()) locks.clear();
    auto renamed = platform::rename_path(candidate.dir, aside);
    locks.clear();
    if (!renamed) {
        TOVIK_LOG(debug, "tovik::artefact",
                  "Keeping artefact version " + log::debug_form(name) + ": " + renamed.error().message());
        return;
    }
    remove_tree_or_warn(aside);
    TOVIK_LOG(info, "tovik::artefact",
              "Removed unused artefact version " + log::debug_form(name) + " (" + human_size(size) + ")",
              {log::Field::number("size", static_cast<std::int64_t>(size))});
}

}  // namespace

void record_use(const fs::path& artifacts_dir, const settings::VersionName& version) {
    // Never through a link planted there; a cache that cannot be written
    // keeps its old record.
    (void)platform::touch_own_file(artifacts_dir / version_directory(version) / use_record_name,
                                   platform::Durability::on_disk);
}

std::optional<platform::FileLock> hold_version(const fs::path& artifacts_dir,
                                               const settings::VersionName& version) {
    const fs::path dir = artifacts_dir / version_directory(version);
    // A pruning that renamed the version aside while this waited for the
    // lock leaves it to be made again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!platform::create_directories(dir)) return std::nullopt;
        auto lock = platform::lock_file(dir / in_use_lock_name, platform::LockMode::shared);
        if (lock) return std::move(lock).value();
        TOVIK_LOG(debug, "tovik::artefact",
                  "No in-use lock for artefact version " + log::debug_form(version.text()) + ": " +
                      lock.error().message());
    }
    return std::nullopt;
}

void remove_pruning_leftovers(const fs::path& artifacts_dir) {
    auto entries = platform::list_directory(artifacts_dir);
    if (!entries) return;
    for (const auto& entry : *entries) {
        if (is_aside(entry.path.filename()) && entry.status.type == platform::FileType::directory)
            remove_tree_or_warn(entry.path);
    }
}

void prune_artefact_cache(const fs::path& cache_dir, const ArtefactVersions& versions) {
    const fs::path artifacts_dir = artifacts_directory(cache_dir);
    // An interrupted pruning's leftovers are this launcher's own debris,
    // cleared even while pruning is turned off.
    // The setting was checked before the command started anything.
    const auto prune = settings::prune_artefacts();
    if (prune && !*prune) return remove_pruning_leftovers(artifacts_dir);
    // A text that is no version name names no directory of the cache (its
    // artefacts came from paths the user gave).
    std::vector<settings::VersionName> in_use;
    for (const VersionSource source : settings::version_sources)
        if (versions[source]) in_use.push_back(versions[source].value());
    prune_unused_versions(artifacts_dir, in_use);
}

void prune_unused_versions(const fs::path& artifacts_dir, const std::vector<settings::VersionName>& in_use,
                           const PruneRules& rules) {
    std::set<fs::path> kept;
    for (const auto& version : in_use) kept.insert(version_directory(version));

    remove_pruning_leftovers(artifacts_dir);
    std::vector<Candidate> versions;
    auto entries = platform::list_directory(artifacts_dir);
    if (!entries) return;
    for (const auto& entry : *entries) {
        if (entry.status.type != platform::FileType::directory) continue;
        if (is_aside(entry.path.filename())) continue;
        auto used = last_used(entry.path);
        if (!used) continue;
        Candidate candidate{entry.path, *used};
        classify(candidate);
        // What the user keeps beside the versions is not ours to remove.
        if (std::ranges::any_of(candidate.of_source, std::identity{}))
            versions.push_back(std::move(candidate));
    }
    std::sort(versions.begin(), versions.end(),
              [](const Candidate& a, const Candidate& b) { return a.used > b.used; });

    // Each source of versions keeps its own most recently used: a runtime
    // build that every run refreshes takes no workspace version's place.
    const auto cutoff = fs::file_time_type::clock::now() - rules.unused_for;
    std::array<std::size_t, settings::version_sources.size()> seen{};
    RunningProcesses running;
    for (const Candidate& candidate : versions) {
        bool newest = false;
        for (std::size_t source = 0; source < seen.size(); ++source)
            if (candidate.of_source[source] && seen[source]++ < rules.keep_newest) newest = true;
        if (newest || candidate.used >= cutoff || kept.count(candidate.dir.filename())) continue;
        remove_version(artifacts_dir, candidate, cutoff, running);
    }
}

}  // namespace tovik::artefact
