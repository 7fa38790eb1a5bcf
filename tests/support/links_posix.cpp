// Links on POSIX hosts: symbolic links.
#include <system_error>

#include "support/links.h"

namespace tovik::test {
namespace fs = std::filesystem;

bool under_wine() { return false; }

bool make_directory_link(const fs::path& target, const fs::path& link) {
    std::error_code ec;
    // With the error_code overload a failure, such as a link path that already exists, becomes
    // false instead of an exception.
    fs::create_directory_symlink(target, link, ec);
    return !ec;
}

bool make_file_link(const fs::path& target, const fs::path& link) {
    std::error_code ec;
    // The target need not exist for this to succeed.
    fs::create_symlink(target, link, ec);
    return !ec;
}

}  // namespace tovik::test
