// Obtaining the artefacts of a workspace start at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "artefact/kind.h"
#include "base/error.h"
#include "cli/args.h"
#include "platform/own_files.h"
#include "progress/progress.h"
#include "settings/version_name.h"

namespace tovik::artefact {

struct WorkspaceArtefactPaths {
    std::filesystem::path fsdaemon;   // first entry of the fsdaemon directory
    std::filesystem::path workspace;  // the workspace server directory
    std::filesystem::path java;       // kvx directory / "bin" / java executable
    // Shared locks that keep pruning away from the cached versions these
    // paths lie in; the server started from them is given the handles.
    std::vector<platform::FileLock> in_use{};
    bool workspace_in_cache = true;  // false: the directory the user gave
};

// The versions of one workspace start, each checked once where it entered.
// A text that is no version name fails the start only where an artefact is
// fetched in it: a path the user gives in place of that artefact needs none.
struct ArtefactVersions {
    Result<settings::VersionName> workspace;  // the workspace server and the file-system daemon
    Result<settings::VersionName> runtime;    // the Java runtime

    const Result<settings::VersionName>& operator[](VersionSource source) const;
};

// What a start asks of its artefacts: the versions, and the directories
// the user gave in place of downloads.
struct ArtefactChoices {
    ArtefactVersions versions;
    ByKind<std::optional<std::filesystem::path>> given;
};

// The choices of a start's command line: the workspace version, the
// --kvx-version value (else the default build, checked here, where it
// enters) and each kind's path option. --libc-implementation is accepted
// for compatibility and has no effect.
ArtefactChoices artefact_choices(const Result<settings::VersionName>& workspace_version,
                                 const cli::ArtefactArgs& args);

// Fetches every kind not given, one worker each, into CACHE/artifacts, and
// hands on what the server is started from.
Result<WorkspaceArtefactPaths> prepare_artefacts(const std::filesystem::path& cache_dir,
                                                 const progress::ProgressReporter& reporter,
                                                 const ArtefactChoices& choices);

}  // namespace tovik::artefact
