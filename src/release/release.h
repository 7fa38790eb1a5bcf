// Asking the release data service for the latest workspace release.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "release/answer.h"

namespace tovik::release {

// The single latest release of `product_code`, asked of the release data
// service in one request (no retry).
Result<Release> find_latest_release(const std::string& product_code);

// The requested version unchanged; without one, the latest release of the
// workspace product, after printing the resolution notice.
Result<std::string> resolve_workspace_version(const std::optional<std::string>& requested);

}  // namespace tovik::release
