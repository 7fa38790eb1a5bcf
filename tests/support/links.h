// Links for the tests that check that nothing is followed out of a tree:
// a symbolic link on POSIX hosts; on Windows a symbolic link where the user
// may make one, and under Wine (which makes none itself) a host symbolic
// link, which Wine shows as a reparse point the way Windows shows a link.
#pragma once

#include <filesystem>

namespace tovik::test {

// Makes `link` lead to the directory `target`; false where no link can be
// made here.
bool make_directory_link(const std::filesystem::path& target, const std::filesystem::path& link);

// The same for a file.
bool make_file_link(const std::filesystem::path& target, const std::filesystem::path& link);

// Whether the tests run under Wine.
bool under_wine();

}  // namespace tovik::test
