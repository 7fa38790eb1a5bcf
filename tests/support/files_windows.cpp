// The system's errors for missing files on Windows, asked of the system,
// whose words differ between Windows and Wine.
#include "platform/files.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace tovik::test {

std::string missing_file_error() {
    TempDir dir;
    auto read = platform::read_file(dir / "missing");
    return read ? std::string() : read.error().message();
}

std::string missing_directory_error() {
    TempDir dir;
    auto listed = platform::list_directory(dir / "missing");
    return listed ? std::string() : listed.error().message();
}

}  // namespace tovik::test
