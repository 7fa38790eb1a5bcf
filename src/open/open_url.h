// The open URL: the paths to open and the directory they are relative to,
// as one "tovik://open?" URL for a running instance or a new editor.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovik::open {

// "tovik://open?args_count=N&arg_0=...&...&pwd=..." with every path and the
// working directory percent-encoded; paths go as typed, unresolved.
std::string open_url(const std::vector<std::string>& paths, std::string_view working_dir);

}  // namespace tovik::open
