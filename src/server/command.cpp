/*
 * Takes a workspace server from its chosen versions to a command that can be started.
 * prepare_server runs the chain: the versions are gathered, the artefacts prepared, old versions
 * pruned and the command line built. A failure to prepare the artefacts or to build the command
 * ends the chain with that error, while pruning returns nothing and so reports no failure to its
 * caller. The prepared paths feed the command and own the locks whose handles it passes on.
 */
#include "server/command.h"

#include "artefact/kind.h"
#include "artefact/prune.h"
#include "platform/path.h"
#include "platform/process.h"
#include "server/paths.h"
#include "settings/settings.h"

namespace tovik::server {
namespace {

// An option that was not given stays absent rather than turning into an empty path.
std::optional<std::filesystem::path> as_path(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return platform::path_from_utf8(*text);
}

}  // namespace

artefact::ArtefactVersions artefact_versions(const release::WorkspaceVersion& version,
                                             const cli::ArtefactArgs& args) {
    // Neither name is checked for success here: a text that is no version name travels on as an
    // error inside the returned versions.
    return {version.name, settings::VersionName::parse(
                              args.kvx_version.value_or(std::string(artefact::default_kvx_version)))};
}

Result<artefact::WorkspaceArtefactPaths> prepare_from_args(const std::filesystem::path& cache_dir,
                                                           const progress::ProgressReporter& reporter,
                                                           const artefact::ArtefactVersions& versions,
                                                           const cli::ArtefactArgs& args) {
    return artefact::prepare_artefacts(cache_dir, reporter, versions, as_path(args.fsd_path),
                                       as_path(args.workspace_path), as_path(args.kvx_path));
}

void prune_old_artefacts(const std::filesystem::path& cache_dir, const artefact::ArtefactVersions& versions) {
    // An interrupted pruning's leftovers are this launcher's own debris,
    // cleared even while pruning is turned off.
    // The setting was checked before the command started anything.
    const auto prune = settings::prune_artefacts();
    if (prune && !*prune) return artefact::remove_pruning_leftovers(cache_dir / "artifacts");
    // A text that is no version name names no directory of the cache (its
    // artefacts came from paths the user gave).
    std::vector<settings::VersionName> in_use;
    for (const auto* version : {&versions.workspace, &versions.kvx})
        if (*version) in_use.push_back(version->value());
    artefact::prune_unused_versions(cache_dir / "artifacts", in_use);
}

Result<platform::Command> workspace_server_command(const artefact::WorkspaceArtefactPaths& paths,
                                                   const std::optional<std::string>& version,
                                                   const std::vector<std::string>& trailing) {
    auto java = canonical_path(paths.java);
    if (!java) return java.error();
    auto directory = canonical_path(paths.workspace);
    if (!directory) return directory.error();

    platform::Command command{*java, {}, *directory};
    // The server keeps its versions' in-use locks for as long as it runs.
    for (const auto& lock : paths.in_use) command.kept_handles.push_back(lock.native_handle());
    if (version) command.args.push_back("-Dtovik.version=" + *version);
    auto fsdaemon = canonical_path_string(paths.fsdaemon);
    if (!fsdaemon) return fsdaemon.error();
    command.args.push_back("-Dtovik.fsdaemon=" + *fsdaemon);

    // Done after the java, workspace and fsdaemon paths have resolved, so that a failure in one of
    // them leaves the argument file as it was.
    TOVIK_TRY(disable_embedded_backend(*directory / "argfile.txt",
                                       paths.workspace_in_cache ? ArgfilePlace::cache : ArgfilePlace::given));

    // Java looks this relative name up from its working directory, so the command's directory must
    // stay the one whose argfile.txt was rewritten above.
    command.args.push_back("@argfile.txt");
    command.args.insert(command.args.end(), trailing.begin(), trailing.end());
    return command;
}

Result<PreparedServer> prepare_server(const std::filesystem::path& cache_dir,
                                      const progress::ProgressReporter& reporter,
                                      const release::WorkspaceVersion& version, const cli::ArtefactArgs& args,
                                      const std::optional<std::string>& version_property,
                                      const std::vector<std::string>& trailing) {
    const auto versions = artefact_versions(version, args);
    auto paths = prepare_from_args(cache_dir, reporter, versions, args);
    if (!paths) return paths.error();
    // A failed preparation has returned by now, so this step never runs after one.
    prune_old_artefacts(cache_dir, versions);
    auto command = workspace_server_command(*paths, version_property, trailing);
    if (!command) return command.error();
    // The command was built from the paths and holds raw handles of their locks, so the paths are
    // moved only now and travel with it.
    return PreparedServer{std::move(paths).value(), std::move(command).value()};
}

}  // namespace tovik::server
