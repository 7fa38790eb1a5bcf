// Whether a process named by a pid file is a live editor of the launcher's
// own installation.
#pragma once

#include <cstdint>
#include <filesystem>

namespace tovik::open {

// Yes when `pid` runs and the directory of its executable is a prefix of
// `launcher_path` (the launcher's canonical path). Refusing a process of
// another installation logs a WARN event; a process that is gone, none.
bool instance_is_usable(std::uint64_t pid, const std::filesystem::path& launcher_path);

}  // namespace tovik::open
