// POSIX hosts: proxies are set in the environment only.
#include "platform/system_proxy.h"

namespace tovik::platform {

Result<std::optional<std::string>> system_proxy_for(const ProxyTarget&) {
    return std::optional<std::string>();
}

}  // namespace tovik::platform
