// Base URLs of the remote services: build settings, overridable at run time
// by environment variables of the same names.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tovik::settings {

// TOVIK_RELEASE_SERVICE_URL: scheme and host, no trailing slash.
std::string release_service_base_url();
// Whether TOVIK_RELEASE_SERVICE_URL replaces the built-in URL.
bool release_service_url_overridden();
// TOVIK_ARTEFACT_REPOSITORY_URL: ends in "/tovik-parts", no trailing slash.
std::string artefact_repository_base_url();
// Both without the user part their variable may give: its credentials go
// to the requests under that URL (configured_base_url).

// The two switches below are on for "1", "on", "true" or "yes" and off for
// "0", "off", "false" or "no", in any case; unset or empty, each has its
// default. Any other value is an error naming the variable, so that a
// mistyped value never silently means "off".

// TOVIK_PRUNE_ARTEFACTS: off keeps every artefact version in the cache; on
// by default (old ones are pruned).
[[nodiscard]] Result<bool> prune_artefacts();

// TOVIK_USE_SYSTEM_CA: on trusts the operating system's certificate store
// besides the built-in roots; off by default.
[[nodiscard]] Result<bool> use_system_ca();

// Both switches, for a command to check before it starts anything.
[[nodiscard]] Status check_switches();

}  // namespace tovik::settings
