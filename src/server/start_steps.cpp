#include "server/start_steps.h"

#include "artefact/prune.h"
#include "server/command_line.h"

namespace tovik::server {

Result<PreparedServer> prepare_server(const std::filesystem::path& cache_dir,
                                      const progress::ProgressReporter& reporter,
                                      const release::WorkspaceVersion& version, const cli::ArtefactArgs& args,
                                      const std::optional<std::string>& version_property,
                                      const std::vector<std::string>& trailing) {
    const auto choices = artefact::artefact_choices(version.name, args);
    auto paths = artefact::prepare_artefacts(cache_dir, reporter, choices);
    if (!paths) return paths.error();
    artefact::prune_artefact_cache(cache_dir, choices.versions);
    auto command = workspace_server_command(*paths, version_property, trailing);
    if (!command) return command.error();
    return PreparedServer{std::move(paths).value(), std::move(command).value()};
}

}  // namespace tovik::server
