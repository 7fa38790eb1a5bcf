// The user's proxy setting in the system, where the system has one
// (Windows: a fixed proxy with its bypass list, or an auto-config script,
// given or found by auto-detection). Consulted only for remote requests
// when no proxy variable is set; loading what it needs on first use, so
// that a run with no remote request pays nothing for it.
// Implemented by system_proxy_posix.cpp and system_proxy_windows.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tovik::platform {

struct ProxyTarget {
    std::string_view url;
    std::string_view scheme;  // lower case
    std::string_view host;    // as in the URL (IPv6 in brackets)
    int port = 0;             // the URL's port or its scheme's default
};

// The proxy URL ("http://host:port") the system setting names for the
// target, or nothing: direct, or no setting. An error says why a setting
// could not be used (an auto-config script that cannot be fetched or run);
// the request then goes direct. A failed script is reported once in a
// process; later requests go direct without asking again.
[[nodiscard]] Result<std::optional<std::string>> system_proxy_for(const ProxyTarget& target);

}  // namespace tovik::platform
