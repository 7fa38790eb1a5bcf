// The system's errors for missing files on POSIX hosts, fixed texts.
#include "support/files.h"

namespace tovik::test {

std::string missing_file_error() { return "No such file or directory (os error 2)"; }

std::string missing_directory_error() { return "No such file or directory (os error 2)"; }

}  // namespace tovik::test
