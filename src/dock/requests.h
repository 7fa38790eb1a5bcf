// The dock API requests. Every request reads the dock files afresh and
// builds its own agent, so a dock that starts or moves is found at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tovik::dock {

// A ship id as one path segment of a dock URL: percent-encoded, and "." or
// ".." with encoded dots, so that no id can change the request path.
std::string ship_path_segment(std::string_view ship_id);

// Whether a dock answers GET /ships with a status below 400 (a redirect is
// an answer, and not followed). Every failure, an unreadable address file
// and a socket of another user at the address included, is simply false.
bool dock_is_up(const std::filesystem::path& dir);

struct WorkspaceAddress {
    std::string host;
    std::int64_t port = 0;
};

// One query of GET /ships/ID for the ship's workspace host and port.
Result<WorkspaceAddress> workspace_address(const std::filesystem::path& dir, std::string_view ship_id);
// The host and port from the body of a 200 answer to that query.
Result<WorkspaceAddress> decode_workspace_address(std::string_view body);

// One attempt of POST /ships/launch with the token; 200 and 409 (already
// launched) are success.
Status launch_ship(const std::filesystem::path& dir, const std::string& request_text);

}  // namespace tovik::dock
