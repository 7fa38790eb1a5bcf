#include "settings/settings.h"

#include <cctype>
#include <optional>

#include "log/log.h"
#include "platform/host.h"

namespace tovik::settings {
namespace {

std::string url_setting(std::string_view name, const char* built_in) {
    auto value = platform::get_env(name);
    std::string url = value.present && value.unicode && !value.text.empty() ? value.text : built_in;
    log::register_url_password(url);
    return url;
}

// A switch's value in lower case; nullopt when unset or not Unicode.
std::optional<std::string> switch_value(std::string_view name) {
    auto value = platform::get_env(name);
    if (!value.present || !value.unicode) return std::nullopt;
    std::string text;
    for (char c : value.text) text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

std::string release_service_base_url() {
    return url_setting("TOVIK_RELEASE_SERVICE_URL", TOVIK_RELEASE_SERVICE_URL_DEFAULT);
}

std::string artefact_repository_base_url() {
    return url_setting("TOVIK_ARTEFACT_REPOSITORY_URL", TOVIK_ARTEFACT_REPOSITORY_URL_DEFAULT);
}

bool prune_artefacts() {
    auto text = switch_value("TOVIK_PRUNE_ARTEFACTS");
    if (!text) return true;
    return *text != "0" && *text != "off" && *text != "false" && *text != "no";
}

bool use_system_ca() {
    auto text = switch_value("TOVIK_USE_SYSTEM_CA");
    if (!text) return false;
    return *text == "1" || *text == "on" || *text == "true" || *text == "yes";
}

}  // namespace tovik::settings
