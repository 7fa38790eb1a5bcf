#include "server/command.h"

#include "artefact/kind.h"
#include "artefact/prune.h"
#include "platform/path.h"
#include "platform/process.h"
#include "server/paths.h"
#include "settings/settings.h"

namespace tovik::server {
namespace {

std::optional<std::filesystem::path> as_path(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return platform::path_from_utf8(*text);
}

}  // namespace

Result<artefact::WorkspaceArtefactPaths> prepare_from_args(const std::filesystem::path& cache_dir,
                                                           const progress::ProgressReporter& reporter,
                                                           const std::string& version,
                                                           const cli::ArtefactArgs& args) {
    return artefact::prepare_artefacts(cache_dir, reporter, version, args.kvx_version, as_path(args.fsd_path),
                                       as_path(args.workspace_path), as_path(args.kvx_path));
}

void prune_old_artefacts(const std::filesystem::path& cache_dir, const std::string& version,
                         const cli::ArtefactArgs& args) {
    // An interrupted pruning's leftovers are this launcher's own debris,
    // cleared even while pruning is turned off.
    // The setting was checked before the command started anything.
    const auto prune = settings::prune_artefacts();
    if (prune && !*prune) return artefact::remove_pruning_leftovers(cache_dir / "artifacts");
    artefact::prune_unused_versions(
        cache_dir / "artifacts",
        {version, args.kvx_version.value_or(std::string(artefact::default_kvx_version))});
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

    TOVIK_TRY(disable_embedded_backend(*directory / "argfile.txt",
                                       paths.workspace_in_cache ? ArgfilePlace::cache : ArgfilePlace::given));

    command.args.push_back("@argfile.txt");
    command.args.insert(command.args.end(), trailing.begin(), trailing.end());
    return command;
}

}  // namespace tovik::server
