// Asking the release data service for the latest workspace release.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "release/answer.h"
#include "settings/version_name.h"

namespace tovik::release {

// The single latest release of `product_code`, asked of the release data
// service in one request (no retry).
Result<Release> find_latest_release(const std::string& product_code);

// The workspace version of a start: the text the server is told, and the
// same text checked once as a version name. The release service's answer
// must be a name, or the resolution fails; a requested text that is none
// fails the start only where an artefact is fetched in it.
struct WorkspaceVersion {
    std::string text;
    Result<settings::VersionName> name;
};

// The requested version unchanged; without one, the latest release of the
// workspace product, after printing the resolution notice.
Result<WorkspaceVersion> resolve_workspace_version(const std::optional<std::string>& requested);

}  // namespace tovik::release
