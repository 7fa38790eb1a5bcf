// Base URLs of the remote services: build settings, overridable at run time
// by environment variables of the same names.
#pragma once

#include <string>
#include <string_view>

namespace tovik::settings {

// TOVIK_RELEASE_SERVICE_URL: scheme and host, no trailing slash.
std::string release_service_base_url();
// TOVIK_ARTEFACT_REPOSITORY_URL: ends in "/tovik-parts", no trailing slash.
std::string artefact_repository_base_url();
// Both register the password of their URL with the log when read
// (log::register_url_password).

// TOVIK_PRUNE_ARTEFACTS: "0", "off", "false" or "no" keeps every artefact
// version in the cache; anything else, or nothing, prunes old ones.
bool prune_artefacts();

// TOVIK_USE_SYSTEM_CA: "1", "on", "true" or "yes" trusts the operating
// system's certificate store besides the built-in roots; anything else, or
// nothing, does not.
bool use_system_ca();

}  // namespace tovik::settings
