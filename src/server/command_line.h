// The workspace server's command line, shared by the foreground launch and
// the background start of the dock command.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "artefact/prepare.h"
#include "base/error.h"
#include "platform/process.h"

namespace tovik::server {

// Resolves the artefact paths, rewrites the argument file and returns:
// program = canonical java path, working directory = canonical workspace
// directory, arguments "-Dtovik.version=VERSION" (only when a version is
// given), "-Dtovik.fsdaemon=PATH", "@argfile.txt", then `trailing`.
Result<platform::Command> workspace_server_command(const artefact::WorkspaceArtefactPaths& paths,
                                                   const std::optional<std::string>& version,
                                                   const std::vector<std::string>& trailing);

}  // namespace tovik::server
