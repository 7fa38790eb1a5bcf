/*
 * Checks how the dock's address and token files are read from a cache directory. Each test writes
 * the files into a temporary directory of its own, then calls dock_address or dock_token and looks
 * at either the bytes returned or the error. The error message tells whether opening or reading
 * failed, and its cause holds the detail.
 */
#include "dock/dock_files.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

using namespace tovik;
using tovik::test::TempDir;
using tovik::test::write_file;

TEST(DockFiles, AreReadWholeAndUntrimmed) {
    TempDir dir;
    // The line ending is part of the expected result: a caller that needs a bare address has to
    // trim it.
    write_file(dir / "dock.address", "127.0.0.1:8123\r\n");
    write_file(dir / "dock.csrftoken", " token with spaces \n");
    auto address = dock::dock_address(dir.path());
    ASSERT_TRUE(address.ok());
    EXPECT_EQ(*address, "127.0.0.1:8123\r\n");
    auto token = dock::dock_token(dir.path());
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(*token, " token with spaces \n");
}

TEST(DockFiles, TellOpeningFromReadingFailures) {
    TempDir dir;
    const auto path = (dir / "dock.address").string();
    auto missing = dock::dock_address(dir.path());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "Failed to open the file: " + path);
    ASSERT_NE(missing.error().cause(), nullptr);

    // The byte 0xFF cannot occur in UTF-8, so this file opens normally and fails as a read error.
    write_file(dir / "dock.address", "127.0.0.1:\xff");
    auto invalid = dock::dock_address(dir.path());
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().message(), "Error while reading " + path);

    std::filesystem::remove(dir / "dock.address");
    std::filesystem::create_directory(dir / "dock.address");
    auto directory = dock::dock_address(dir.path());
    ASSERT_FALSE(directory.ok());
#ifdef _WIN32
    // A folder does not open as a file on Windows.
    EXPECT_EQ(directory.error().message(), "Failed to open the file: " + path);
#else
    EXPECT_EQ(directory.error().message(), "Error while reading " + path);
#endif
}

// Anyone who can write the cache directory can put something there that
// never ends or never answers; the launcher must neither hang nor flood.
TEST(DockFiles, OnlyRegularFilesOfBoundedSizeAreRead) {
    TempDir dir;
    const auto path = (dir / "dock.csrftoken").string();
    // Expects one refused read, then removes the entry so that the next case can use the same
    // path. A failed ASSERT leaves only this lambda, and the entry then stays behind.
    auto expect_read_error = [&](const std::string& what) {
        auto token = dock::dock_token(dir.path());
        ASSERT_FALSE(token.ok()) << what;
        EXPECT_EQ(token.error().message(), "Error while reading " + path) << what;
        ASSERT_NE(token.error().cause(), nullptr) << what;
        std::filesystem::remove(dir / "dock.csrftoken");
    };
    write_file(dir / "dock.csrftoken", std::string(dock::dock_file_size_limit + 1, 't'));
    expect_read_error("too large");

    // The limit itself is still accepted; one byte more, as above, is not.
    write_file(dir / "dock.csrftoken", std::string(dock::dock_file_size_limit, 't'));
    EXPECT_TRUE(dock::dock_token(dir.path()).ok());
    std::filesystem::remove(dir / "dock.csrftoken");

#ifndef _WIN32
    // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would
    // hang the test here.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    expect_read_error("a FIFO with no writer");
    // The link is followed to judge what it points to, while remove() in the helper deletes just
    // the link.
    std::filesystem::create_symlink("/dev/zero", path);
    expect_read_error("a link to an endless device");
#endif
}
