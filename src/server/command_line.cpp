/*
 * Builds the command that starts a workspace server from prepared artefact paths, switching off
 * the embedded backend in the workspace's argument file on the way.
 */
#include "server/command_line.h"

#include "platform/process.h"
#include "server/paths.h"

namespace tovik::server {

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
    // Resolved before the argument file is touched, so a path that does not resolve or has no
    // UTF-8 form leaves that file unchanged.
    auto fsdaemon = canonical_path_string(paths.fsdaemon);
    if (!fsdaemon) return fsdaemon.error();
    command.args.push_back("-Dtovik.fsdaemon=" + *fsdaemon);

    TOVIK_TRY(disable_embedded_backend(*directory / "argfile.txt",
                                       paths.workspace_in_cache ? ArgfilePlace::cache : ArgfilePlace::given));

    // The name is relative: java finds the file through the working directory set above.
    command.args.push_back("@argfile.txt");
    command.args.insert(command.args.end(), trailing.begin(), trailing.end());
    return command;
}

}  // namespace tovik::server
