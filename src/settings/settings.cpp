#include "settings/settings.h"

#include <optional>

#include "base/ascii.h"
#include "log/log.h"
#include "platform/host.h"
#include "settings/url_credentials.h"

namespace tovik::settings {
namespace {

std::string switch_hint(const std::string& name) {
    return "set " + name + " to 1, on, true or yes to turn it on, or to 0, off, false or no to turn it off";
}

// The value of a URL variable that replaces the built-in URL, if any.
std::optional<std::string> url_override(std::string_view name) {
    auto value = platform::get_env(name);
    if (value.present && value.unicode && !value.text.empty()) return value.text;
    return std::nullopt;
}

std::string url_setting(std::string_view name, const char* built_in) {
    return configured_base_url(url_override(name).value_or(built_in));
}

// An on/off setting: its default when unset or empty; an error naming it
// for a value that says neither.
Result<bool> switch_setting(std::string_view name, bool default_value) {
    const auto value = platform::get_env(name);
    if (!value.present || (value.unicode && value.text.empty())) return default_value;
    const std::string named(name);
    if (!value.unicode) return ChainedError(named + " is not valid Unicode").with_hint(switch_hint(named));
    const std::string text = ascii_lower(value.text);
    if (text == "1" || text == "on" || text == "true" || text == "yes") return true;
    if (text == "0" || text == "off" || text == "false" || text == "no") return false;
    return ChainedError(named + " is neither on nor off: " + log::debug_form(value.text))
        .with_hint(switch_hint(named));
}

}  // namespace

std::string release_service_base_url() {
    return url_setting("TOVIK_RELEASE_SERVICE_URL", TOVIK_RELEASE_SERVICE_URL_DEFAULT);
}

bool release_service_url_overridden() { return url_override("TOVIK_RELEASE_SERVICE_URL").has_value(); }

std::string artefact_repository_base_url() {
    return url_setting("TOVIK_ARTEFACT_REPOSITORY_URL", TOVIK_ARTEFACT_REPOSITORY_URL_DEFAULT);
}

Result<bool> prune_artefacts() { return switch_setting("TOVIK_PRUNE_ARTEFACTS", true); }

Result<bool> use_system_ca() { return switch_setting("TOVIK_USE_SYSTEM_CA", false); }

Status check_switches() {
    TOVIK_TRY(prune_artefacts());
    TOVIK_TRY(use_system_ca());
    return success();
}

}  // namespace tovik::settings
