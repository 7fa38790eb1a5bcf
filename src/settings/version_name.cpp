#include "settings/version_name.h"

#include <string>

#include "platform/windows_rules.h"

namespace tovik::settings {
namespace {

bool is_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == '+';
}

// The refused text as the message shows it: quoted, at most a little more
// than the longest valid name, and every byte outside printable ASCII
// escaped, C1 controls such as CSI included (bytes above 0x7f in UTF-8).
std::string shown(std::string_view text) {
    constexpr std::size_t shown_limit = version_name_limit + 16;
    const bool cut = text.size() > shown_limit;
    if (cut) text = text.substr(0, shown_limit);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte >= 0x20 && byte < 0x7f) {
            out += c;
        } else {
            out += "\\x{";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
            out += '}';
        }
    }
    out += '"';
    if (cut) out += "...";
    return out;
}

}  // namespace

Result<VersionName> VersionName::parse(std::string_view version) {
    auto refuse = [&](std::string_view why) {
        return ChainedError("Invalid version " + shown(version) + ": " + std::string(why));
    };
    if (version.empty()) return refuse("it is empty");
    if (version.size() > version_name_limit)
        return refuse("it is longer than " + std::to_string(version_name_limit) + " characters");
    // Separators would nest one version's directory in another, "?", "#" and
    // blanks would change the URL, and control characters (C1 ones too,
    // which are not ASCII) would reach the terminal.
    for (char c : version)
        if (!is_name_character(c))
            return refuse("only ASCII letters, digits, \".\", \"-\", \"_\" and \"+\" are allowed");
    if (version == "." || version == "..") return refuse("it must not be \".\" or \"..\"");
    // A directory so named is the device on Windows, whatever the host.
    if (platform::windows_rules::is_reserved_device_name(version))
        return refuse("it is a device name on Windows");
    return VersionName(version);
}

}  // namespace tovik::settings
