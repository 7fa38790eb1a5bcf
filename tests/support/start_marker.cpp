// Under Wine a test program is now and then not started at all: it ends at
// once, before its first line. The Windows test runner (the wine-run script
// that scripts/build-windows.sh writes) starts such a program again, but
// never one that ran and failed. It tells the two apart by this file, which a
// test program creates as it starts, before any test runs.
#include <cstdio>
#include <cstdlib>

namespace {

[[maybe_unused]] const bool started_marker_written = [] {
    const char* path = std::getenv("TOVIK_TEST_STARTED_MARKER");
    if (path == nullptr || *path == '\0') return false;
    std::FILE* file = std::fopen(path, "w");
    if (file == nullptr) return false;
    std::fclose(file);
    return true;
}();

}  // namespace
