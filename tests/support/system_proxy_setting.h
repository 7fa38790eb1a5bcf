// The user's proxy setting of the system (Windows), written where the
// system's HTTP service reads it, for the life of the object; the value
// that was there before is put back afterwards.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tovik::test {

struct SystemProxySetting {
    bool auto_detect = false;
    std::string proxy;       // fixed proxy list; empty: none
    std::string bypass;      // with the fixed proxy
    std::string script_url;  // auto-config script; empty: none
};

class ScopedSystemProxySetting {
public:
    explicit ScopedSystemProxySetting(const SystemProxySetting& setting);
    ~ScopedSystemProxySetting();
    ScopedSystemProxySetting(const ScopedSystemProxySetting&) = delete;
    ScopedSystemProxySetting& operator=(const ScopedSystemProxySetting&) = delete;

private:
    std::optional<std::vector<unsigned char>> previous_;
};

}  // namespace tovik::test
