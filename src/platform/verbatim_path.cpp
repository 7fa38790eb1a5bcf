#include "platform/verbatim_path.h"

#include <array>

#include "platform/utf8.h"

namespace tovik::platform {
namespace {

constexpr std::string_view verbatim_prefix = R"(\\?\)";
constexpr std::size_t max_simplified_length = 260;

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    return true;
}

bool is_reserved_device_name(std::string_view component) {
    static constexpr std::array<std::string_view, 22> reserved = {
        "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
        "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    // Only the text before the first full stop counts, less trailing spaces: "nul .tar.gz" gives
    // "nul ", then "nul", which matches NUL.
    std::string_view stem = component.substr(0, component.find('.'));
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.remove_suffix(1);
    if (stem.size() > 4) return false;
    for (std::string_view name : reserved)
        if (equals_ignoring_ascii_case(stem, name)) return true;
    return false;
}

bool is_plain_component(std::string_view component) {
    if (component.empty() || component.size() > 255) return false;
    for (char c : component) {
        // Where char is signed, the bytes of a non-ASCII character would be negative without this
        // cast and be refused as control characters.
        const auto u = static_cast<unsigned char>(c);
        if (u < 32) return false;
        switch (c) {
            case '<': case '>': case ':': case '/': case '\\': case '|': case '?': case '*': case '"':
                return false;
            default: break;
        }
    }
    // Win32 strips these from the end of a plain name, so "a." without the prefix would open "a".
    if (component.back() == '.' || component.back() == ' ') return false;
    return !is_reserved_device_name(component);
}

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::optional<std::string> simplify_verbatim_path(std::string_view final_path) {
    if (!final_path.starts_with(verbatim_prefix)) return std::nullopt;
    // The limit counts bytes, the four of the prefix included, so a result has at most 256.
    if (final_path.size() > max_simplified_length || !is_valid_utf8(final_path)) return std::nullopt;
    std::string_view rest = final_path.substr(verbatim_prefix.size());
    // Only \\?\X:\...; UNC shares (\\?\UNC\...) and devices keep the prefix.
    if (rest.size() < 3 || !is_drive_letter(rest[0]) || rest[1] != ':' || rest[2] != '\\') return std::nullopt;
    std::string_view components = rest.substr(3);
    while (!components.empty()) {
        const std::size_t end = components.find('\\');
        if (!is_plain_component(components.substr(0, end))) return std::nullopt;
        if (end == std::string_view::npos) break;
        components.remove_prefix(end + 1);
        // A trailing separator leaves an empty last component.
        if (components.empty()) return std::nullopt;
    }
    return std::string(rest);
}

}  // namespace tovik::platform
