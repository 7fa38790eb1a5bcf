// Asking the release data service for the latest workspace release.
#pragma once

#include <optional>
#include <string>

#include "log/error.h"

namespace tovik::release {

// The requested version unchanged; without one, the latest release of the
// workspace product, after printing the resolution notice.
Result<std::string> resolve_workspace_version(const std::optional<std::string>& requested);

}  // namespace tovik::release
