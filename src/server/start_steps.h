// The steps every start of a workspace server takes, shared by the
// foreground launch and the background start of the dock command.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "artefact/prepare.h"
#include "base/error.h"
#include "cli/args.h"
#include "platform/process.h"
#include "progress/progress.h"
#include "release/release.h"

namespace tovik::server {

// A workspace server ready to start: its command, and the artefact paths
// whose in-use locks the command hands on (they must stay open until the
// server has started).
struct PreparedServer {
    artefact::WorkspaceArtefactPaths paths;
    platform::Command command;
};

// In this order: the artefact choices of the command line, the prepared
// artefacts, the pruning of old versions, and the server's command
// (workspace_server_command with `version_property` and `trailing`).
Result<PreparedServer> prepare_server(const std::filesystem::path& cache_dir,
                                      const progress::ProgressReporter& reporter,
                                      const release::WorkspaceVersion& version, const cli::ArtefactArgs& args,
                                      const std::optional<std::string>& version_property,
                                      const std::vector<std::string>& trailing);

}  // namespace tovik::server
