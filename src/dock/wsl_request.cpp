/*
 * Builds the texts a WSL launch sends: the distribution cut from the directory path, random ids,
 * and the request itself. The request nests JSON inside JSON strings, so inner texts are escaped
 * once for each string around them. Nothing here contacts the dock.
 */
#include "dock/wsl_request.h"

#include <algorithm>

#include "dock/dock.h"
#include "json/json_string.h"
#include "json/json_writer.h"
#include "platform/host.h"

namespace tovik::dock {
namespace {

constexpr std::string_view wsl_prefix = R"(\\wsl$\)";

}  // namespace

bool is_wsl_directory(std::string_view working_dir) { return working_dir.starts_with(wsl_prefix); }

std::string wsl_distribution(std::string_view working_dir) {
    // Clamping keeps substr from throwing on a text shorter than the prefix, which gives an empty
    // name. The prefix itself is not checked here. \\wsl$\dist\home gives dist; with no further
    // backslash the whole rest is taken.
    std::string_view rest = working_dir.substr(std::min(working_dir.size(), wsl_prefix.size()));
    return std::string(rest.substr(0, rest.find('\\')));
}

Result<std::string> new_uuid_v4() {
    auto random = platform::random_bytes(16);
    if (!random) return random.error();
    auto& b = *random;
    // The low four bits stay random: 0xab becomes 0x4b.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += hex[b[i] >> 4];
        text += hex[b[i] & 0xf];
    }
    return text;
}

Result<std::string> wsl_launch_request(const nlohmann::json& descriptor, std::string_view distribution,
                                       std::string_view ship_id, std::string_view workspace_id) {
    // Member orders are fixed by the dock's reader, not sorted, so these
    // three documents are written out member by member.
    const std::string supervisor_params = R"({"wslId":{"id":)" + json_string(distribution) +
                                          R"(},"workspaceId":)" + json_string(workspace_id) + "}";
    // supervisor_params is quoted here and again with ship_params below, so a quote that delimits
    // its members ends up as \\\" in the request.
    const std::string ship_params =
        R"({"supervisorBundle":"tovik.wsl","supervisorKey":"tovik.wsl.supervisor",)"
        R"("supervisorParams":)" +
        json_string(supervisor_params) + "}";
    auto descriptor_text = compact_json(descriptor);
    if (!descriptor_text) return descriptor_text.error();
    return R"({"descriptor":)" + *descriptor_text + R"(,"shipType":"SUPERVISOR","shipParams":)" +
           json_string(ship_params) + R"(,"shipId":)" + json_string(ship_id) + "}";
}

}  // namespace tovik::dock
