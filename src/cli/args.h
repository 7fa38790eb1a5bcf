// What each branch receives from the command line, after parsing.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "settings/artefact_kinds.h"

namespace tovik::cli {

// The artefact choices shared by `launch workspace` and `dock start`.
struct ArtefactArgs {
    std::optional<std::string> libc_implementation;  // accepted, not used
    std::optional<std::string> version;
    std::optional<std::string> kvx_version;
    // The kinds' path options (settings/artefact_kinds.h), named by their ids.
    std::optional<std::string> fsd_path;
    std::optional<std::string> workspace_path;
    std::optional<std::string> kvx_path;

    // The value of `kind`'s path option.
    const std::optional<std::string>& given_path(settings::ArtefactKind kind) const {
        switch (kind) {
            case settings::ArtefactKind::fsdaemon:
                return fsd_path;
            case settings::ArtefactKind::workspace:
                return workspace_path;
            case settings::ArtefactKind::kvx:
                return kvx_path;
        }
        return kvx_path;  // not reached: every kind has its case
    }
    std::optional<std::string>& given_path(settings::ArtefactKind kind) {
        return const_cast<std::optional<std::string>&>(std::as_const(*this).given_path(kind));
    }
};

struct WorkspaceArgs {
    ArtefactArgs artefacts;
    std::vector<std::string> workspace_options;
};

struct LaunchArgs {
    std::optional<std::string> cache_path;
    bool machine_readable_progress = false;
    std::optional<WorkspaceArgs> workspace;
};

struct DockStartArgs {
    ArtefactArgs artefacts;
    bool machine_readable_progress = false;
    std::optional<std::string> request_file;
};

struct DockStopArgs {
    std::string ship_id;
};

struct DockArgs {
    std::optional<std::string> cache_path;
    std::optional<DockStartArgs> start;
    std::optional<DockStopArgs> stop;
};

struct Args {
    std::vector<std::string> paths;
    bool debug = false;
    std::optional<LaunchArgs> launch;
    std::optional<DockArgs> dock;
    bool license = false;
};

}  // namespace tovik::cli
