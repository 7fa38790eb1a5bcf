// Opening paths in a running editor instance, or in a new one.
#pragma once

#include <string>
#include <vector>

namespace tovik::open {

// Never fails: every failure is logged here and the exit status stays 0.
void open_paths(const std::vector<std::string>& paths, const std::string& working_dir);

}  // namespace tovik::open
