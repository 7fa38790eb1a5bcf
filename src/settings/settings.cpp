#include "settings/settings.h"

#include <cctype>

#include "platform/platform.h"

namespace tovik::settings {
namespace {

std::string setting(std::string_view name, const char* built_in) {
    auto value = platform::get_env(name);
    if (value.present && value.unicode && !value.text.empty()) return value.text;
    return built_in;
}

}  // namespace

std::string release_service_base_url() {
    return setting("TOVIK_RELEASE_SERVICE_URL", TOVIK_RELEASE_SERVICE_URL_DEFAULT);
}

std::string artefact_repository_base_url() {
    return setting("TOVIK_ARTEFACT_REPOSITORY_URL", TOVIK_ARTEFACT_REPOSITORY_URL_DEFAULT);
}

bool prune_artefacts() {
    auto value = platform::get_env("TOVIK_PRUNE_ARTEFACTS");
    if (!value.present || !value.unicode) return true;
    std::string text;
    for (char c : value.text) text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text != "0" && text != "off" && text != "false" && text != "no";
}

}  // namespace tovik::settings
