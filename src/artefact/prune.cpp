#include "artefact/prune.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <optional>
#include <set>
#include <shared_mutex>

#include "artefact/fetch.h"
#include "artefact/kind.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace tovik::artefact {
namespace fs = std::filesystem;
namespace {

// Versions are renamed to this prefix before they are deleted, so a
// half-deleted version never looks complete; leftovers of an interrupted
// removal are deleted by the next pruning.
constexpr std::string_view aside_prefix = ".pruning-";

// The directory right below ARTIFACTS that holds VERSION: its first real
// component ("1.0.5" for "1.0.5", "a" for "a/b"). None for "." and the like,
// whose artefacts lie directly in ARTIFACTS.
std::optional<fs::path> version_top(std::string_view version) {
    for (const auto& part : platform::path_from_utf8(version).lexically_normal())
        if (!part.empty() && part != ".") return part;
    return std::nullopt;
}

bool is_aside(const fs::path& name) { return name.native().starts_with(fs::path(aside_prefix).native()); }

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

std::string random_name() {
    static constexpr char hex[] = "0123456789abcdef";
    std::string name(aside_prefix);
    auto bytes = platform::random_bytes(8);
    if (bytes)
        for (auto b : *bytes) {
            name += hex[b >> 4];
            name += hex[b & 0xf];
        }
    return name;
}

struct Candidate {
    fs::path dir;
    fs::file_time_type used;
};

// Removes one version unless a launcher holds one of its locks or used it
// since it was chosen.
void remove_version(const fs::path& artifacts_dir, const Candidate& candidate, fs::file_time_type cutoff) {
    const std::string name = platform::path_display(candidate.dir.filename());
    std::vector<platform::FileLock> locks;
    auto entries = platform::list_directory(candidate.dir);
    if (!entries) return;
    for (const auto& entry : *entries) {
        if (entry.path.extension() != ".lock") continue;
        auto lock = platform::try_lock_file(entry.path, false);
        if (!lock || !*lock) {
            TOVIK_LOG(debug, "tovik::artefact",
                      "Keeping artefact version " + log::debug_form(name) + ": in use");
            return;
        }
        locks.push_back(std::move(**lock));
    }
    // A launcher may have reused it between the choice and the locks.
    auto used = last_used(candidate.dir);
    if (!used || *used >= cutoff) return;

    const std::uintmax_t size = tree_size(candidate.dir);
    const fs::path aside = artifacts_dir / random_name();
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
    remove_tree(aside);
    TOVIK_LOG(info, "tovik::artefact",
              "Removed unused artefact version " + log::debug_form(name) + " (" + human_size(size) + ")",
              {log::Field::number("size", static_cast<std::int64_t>(size))});
}

}  // namespace

void record_use(const fs::path& artifacts_dir, std::string_view version) {
    auto top = version_top(version);
    if (!top) return;
    const fs::path record = artifacts_dir / *top / use_record_name;
    if (platform::set_modified_now(record)) return;
    // Artefact workers may run on other threads.
    std::shared_lock creating(platform::file_creation_lock());
    (void)platform::create_file(record, false);
}

void prune_unused_versions(const fs::path& artifacts_dir, const std::vector<std::string>& in_use,
                           const PruneRules& rules) {
    std::set<fs::path> kept;
    for (const auto& version : in_use) {
        if (auto top = version_top(version)) {
            kept.insert(*top);
        } else {
            for (auto kind : {ArtefactKind::workspace, ArtefactKind::kvx, ArtefactKind::fsdaemon})
                kept.insert(platform::path_from_utf8(display_name(kind)));
        }
    }

    std::vector<Candidate> versions;
    auto entries = platform::list_directory(artifacts_dir);
    if (!entries) return;
    for (const auto& entry : *entries) {
        if (entry.status.type != platform::FileType::directory) continue;
        const fs::path name = entry.path.filename();
        if (is_aside(name)) {
            remove_tree(entry.path);
            continue;
        }
        if (auto used = last_used(entry.path)) versions.push_back({entry.path, *used});
    }
    std::sort(versions.begin(), versions.end(),
              [](const Candidate& a, const Candidate& b) { return a.used > b.used; });

    const auto cutoff = fs::file_time_type::clock::now() - rules.unused_for;
    for (std::size_t i = rules.keep_newest; i < versions.size(); ++i) {
        const Candidate& candidate = versions[i];
        if (candidate.used >= cutoff || kept.count(candidate.dir.filename())) continue;
        remove_version(artifacts_dir, candidate, cutoff);
    }
}

}  // namespace tovik::artefact
