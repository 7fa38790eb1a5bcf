// Ageing files on POSIX hosts: the standard library sets the time.
#include "support/file_times.h"

namespace tovik::test {

void set_modified_ago(const std::filesystem::path& path, std::chrono::seconds age) {
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
}

}  // namespace tovik::test
