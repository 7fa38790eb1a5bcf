// Ageing files and directories for tests, on every host (the Windows C
// runtime sets no directory's time).
#pragma once

#include <chrono>
#include <filesystem>

namespace tovik::test {

// Sets the modification time of `path` (a file or a directory) to `age` ago.
void set_modified_ago(const std::filesystem::path& path, std::chrono::seconds age);

}  // namespace tovik::test
