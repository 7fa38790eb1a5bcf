/*
 * Gives a test a directory of its own, and reads and writes whole files as bytes, without
 * translating line ends. The directory goes with its object unless the test has failed; the file
 * functions throw on failure.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/files.h"

namespace tovik::test {

TempDir::TempDir() {
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (int i = 0; i < 100; ++i) {
        auto candidate = base / ("tovik-test-" + std::to_string(rd()));
        std::error_code ec;
        // False also for a name that already exists, so another's directory is never taken over;
        // the next number is tried instead.
        if (std::filesystem::create_directory(candidate, ec)) {
            path_ = std::filesystem::canonical(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
    // Null outside a running test, in which case the directory is removed. Only failures recorded
    // before this point keep it.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info != nullptr && info->result() != nullptr && info->result()->Failed()) {
        std::fprintf(stderr, "kept temporary directory %s\n", path_.string().c_str());
        return;
    }
    // Read-only entries, links and names Windows treats specially made by
    // tests must not block the clean-up, nor lead it out of the directory.
    (void)platform::remove_tree(path_);
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    // An empty file sets only the fail bit of `text`, and the result is still an empty string.
    text << in.rdbuf();
    return text.str();
}

}  // namespace tovik::test
