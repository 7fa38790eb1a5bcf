// Pieces shared by the two dock stand-ins (the scripted dock and the
// workspace server's working dock).
#pragma once

#include <httplib.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace tovik::standin {

// Writes a file whole under a temporary name, then renames it into place,
// so that a reader never sees it half written.
void publish_file(const std::filesystem::path& path, std::string_view content);

// Decodes %XX escapes (a ship id arrives percent-encoded).
std::string percent_decode(std::string_view text);

// Appends one request as a JSON line: method, raw target, headers, body.
void log_request(const std::filesystem::path& log, const httplib::Request& request);

}  // namespace tovik::standin
