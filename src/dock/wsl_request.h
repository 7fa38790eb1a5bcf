// The supervisor launch request of the launch from WSL directories.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tovik::dock {

// The text after \\wsl$\ up to the next backslash (possibly empty).
std::string wsl_distribution(std::string_view working_dir);

// A random version-4 UUID in its 36-character lower-case form.
Result<std::string> new_uuid_v4();

// The supervisor launch request for a WSL distribution: descriptor,
// shipType, shipParams (a JSON text holding the supervisorParams text),
// shipId, in that order.
Result<std::string> wsl_launch_request(const nlohmann::json& descriptor, std::string_view distribution,
                                       std::string_view ship_id, std::string_view workspace_id);

}  // namespace tovik::dock
