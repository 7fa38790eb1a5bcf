#include "settings/settings.h"

#include <cctype>

#include "log/log.h"
#include "platform/host.h"

namespace tovik::settings {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
            hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string switch_hint(const std::string& name) {
    return "set " + name + " to 1, on, true or yes to turn it on, or to 0, off, false or no to turn it off";
}

std::string url_setting(std::string_view name, const char* built_in) {
    auto value = platform::get_env(name);
    std::string url = value.present && value.unicode && !value.text.empty() ? value.text : built_in;
    register_url_password(url);
    return url;
}

// An on/off setting: its default when unset or empty; an error naming it
// for a value that says neither.
Result<bool> switch_setting(std::string_view name, bool default_value) {
    const auto value = platform::get_env(name);
    if (!value.present || (value.unicode && value.text.empty())) return default_value;
    const std::string named(name);
    if (!value.unicode) return ChainedError(named + " is not valid Unicode").with_hint(switch_hint(named));
    std::string text;
    for (char c : value.text) text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (text == "1" || text == "on" || text == "true" || text == "yes") return true;
    if (text == "0" || text == "off" || text == "false" || text == "no") return false;
    return ChainedError(named + " is neither on nor off: " + log::debug_form(value.text))
        .with_hint(switch_hint(named));
}

}  // namespace

void register_url_password(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return;
    std::string_view authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return;
    const std::string_view user_info = authority.substr(0, at);
    const auto colon = user_info.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view password = user_info.substr(colon + 1);
    log::register_secret(password);
    log::register_secret(percent_decoded(password));
}

std::string release_service_base_url() {
    return url_setting("TOVIK_RELEASE_SERVICE_URL", TOVIK_RELEASE_SERVICE_URL_DEFAULT);
}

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
