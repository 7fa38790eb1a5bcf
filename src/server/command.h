// The workspace server's command line, shared by the foreground launch and
// the background start of the dock command.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "artefact/prepare.h"
#include "base/error.h"
#include "cli/args.h"
#include "platform/process.h"
#include "release/release.h"

namespace tovik::server {

// The versions of a start: the workspace version and the --kvx-version
// value (else the default build), the latter checked here, where it enters.
artefact::ArtefactVersions artefact_versions(const release::WorkspaceVersion& version,
                                             const cli::ArtefactArgs& args);

// prepare_artefacts with the artefact options of the command line
// (--libc-implementation is accepted for compatibility and has no effect).
Result<artefact::WorkspaceArtefactPaths> prepare_from_args(const std::filesystem::path& cache_dir,
                                                           const progress::ProgressReporter& reporter,
                                                           const artefact::ArtefactVersions& versions,
                                                           const cli::ArtefactArgs& args);

// After a successful preparation: removes the cache's artefact versions
// that have long gone unused, never those of this run nor those running
// servers use (unless the TOVIK_PRUNE_ARTEFACTS setting turns pruning off),
// and the leftovers of an interrupted pruning (always).
void prune_old_artefacts(const std::filesystem::path& cache_dir, const artefact::ArtefactVersions& versions);

// Resolves the artefact paths, rewrites the argument file and returns:
// program = canonical java path, working directory = canonical workspace
// directory, arguments "-Dtovik.version=VERSION" (only when a version is
// given), "-Dtovik.fsdaemon=PATH", "@argfile.txt", then `trailing`.
Result<platform::Command> workspace_server_command(const artefact::WorkspaceArtefactPaths& paths,
                                                   const std::optional<std::string>& version,
                                                   const std::vector<std::string>& trailing);

// A workspace server ready to start: its command, and the artefact paths
// whose in-use locks the command hands on (they must stay open until the
// server has started).
struct PreparedServer {
    artefact::WorkspaceArtefactPaths paths;
    platform::Command command;
};

// The steps every start of a workspace server takes, in this order: the
// artefact versions, the prepared artefacts, the pruning of old versions,
// and the server's command (workspace_server_command with `version_property`
// and `trailing`).
Result<PreparedServer> prepare_server(const std::filesystem::path& cache_dir,
                                      const progress::ProgressReporter& reporter,
                                      const release::WorkspaceVersion& version, const cli::ArtefactArgs& args,
                                      const std::optional<std::string>& version_property,
                                      const std::vector<std::string>& trailing);

}  // namespace tovik::server
