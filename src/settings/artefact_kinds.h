// The artefacts a workspace start needs, as one table: what each is called
// in the cache, in the repository and on screen, which version of it is
// fetched and which option gives it instead. Preparation, pruning and the
// command grammar all read it, so a new kind is a new enumerator and row.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace tovik::settings {

// In the order of the table's rows.
enum class ArtefactKind { fsdaemon, workspace, kvx };

// Which of a start's versions an artefact is fetched in.
enum class VersionSource {
    workspace,  // --version, else the release service's latest release
    runtime,    // --kvx-version, else the built-in default build
};
inline constexpr std::array<VersionSource, 2> version_sources = {VersionSource::workspace,
                                                                 VersionSource::runtime};
constexpr std::size_t source_index(VersionSource source) { return static_cast<std::size_t>(source); }

// The option that names a directory to use in place of the download.
struct PathOption {
    std::string_view id;  // also the value placeholder of the help
    std::string_view long_name;
    std::string_view help;
};

struct ArtefactKindRow {
    ArtefactKind kind;
    // ARTIFACTS/VERSION/FOLDER. The editor and the workspace server share
    // this layout, and pruning tells versions apart by it: it stays as it
    // is whatever the label on screen becomes.
    std::string_view cache_folder;
    // The `artifact` value of progress records and the name in messages.
    std::string_view display_name;
    // Segment of the repository URL and stem of the archive's file name.
    std::string_view url_segment;
    VersionSource version;
    PathOption path_option;
};

// In the order the help lists the path options.
inline constexpr std::array<ArtefactKindRow, 3> artefact_kinds = {{
    {ArtefactKind::fsdaemon,
     "fsdaemon",
     "fsdaemon",
     "fsdaemon",
     VersionSource::workspace,
     {"fsd_path", "fsd-path", "Path to the fsd directory (artifact will be downloaded if path is not set)"}},
    {ArtefactKind::workspace,
     "workspace",
     "workspace",
     "tovik-workspace-server",
     VersionSource::workspace,
     {"workspace_path", "workspace-path",
      "Path to the workspace directory (artifact will be downloaded if path is not set)"}},
    {ArtefactKind::kvx,
     "kvx",
     "kvx",
     "kvx17",
     VersionSource::runtime,
     {"kvx_path", "kvx-path", "Path to the kvx directory (artifact will be downloaded if path is not set)"}},
}};

// The order in which preparation starts the kinds and collects them: the
// first failure in this order is the one reported.
inline constexpr std::array<ArtefactKind, artefact_kinds.size()> preparation_order = {
    ArtefactKind::workspace, ArtefactKind::kvx, ArtefactKind::fsdaemon};

constexpr std::size_t kind_index(ArtefactKind kind) { return static_cast<std::size_t>(kind); }

constexpr const ArtefactKindRow& kind_row(ArtefactKind kind) { return artefact_kinds[kind_index(kind)]; }

// One value per kind, looked up by kind.
template <typename T>
struct ByKind {
    std::array<T, artefact_kinds.size()> values{};

    T& operator[](ArtefactKind kind) { return values[kind_index(kind)]; }
    const T& operator[](ArtefactKind kind) const { return values[kind_index(kind)]; }
};

namespace kinds_detail {

constexpr bool rows_follow_the_enumeration() {
    for (std::size_t i = 0; i < artefact_kinds.size(); ++i)
        if (kind_index(artefact_kinds[i].kind) != i) return false;
    return true;
}

constexpr bool sources_follow_the_enumeration() {
    for (std::size_t i = 0; i < version_sources.size(); ++i)
        if (source_index(version_sources[i]) != i) return false;
    return true;
}

constexpr bool every_kind_is_prepared() {
    std::array<ArtefactKind, artefact_kinds.size()> listed{};
    for (std::size_t i = 0; i < artefact_kinds.size(); ++i) listed[i] = artefact_kinds[i].kind;
    return std::is_permutation(listed.begin(), listed.end(), preparation_order.begin());
}

}  // namespace kinds_detail

static_assert(kinds_detail::rows_follow_the_enumeration(), "one row per kind, in the enumeration's order");
static_assert(kinds_detail::sources_follow_the_enumeration(),
              "every source once, in the enumeration's order");
static_assert(kinds_detail::every_kind_is_prepared(), "preparation_order lists every kind once");

}  // namespace tovik::settings
