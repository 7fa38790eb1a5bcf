/*
 * Checks path canonicalisation and the in-place rewriting of a JVM-style argument file against
 * real files on disk. Each test builds its fixture in its own TempDir, calls the workspace
 * function, then inspects both the returned result and what is left on disk. Failures come back as
 * result values, so tests assert ok() before they dereference a value, and its negation before
 * they read error().
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "workspace/paths.h"

namespace fs = std::filesystem;
using tovik::test::read_file;
using tovik::test::TempDir;
using tovik::test::write_file;
using namespace tovik::workspace;

#ifndef _WIN32  // symbolic links and non-Unicode names are POSIX fixtures
TEST(CanonicalPath, ResolvesLinksAndNamesTheMissingPathInTheError) {
    TempDir dir;
    write_file(dir / "real/file.txt", "x");
    fs::create_directory_symlink(dir / "real", dir / "link");

    auto resolved = canonical_path(dir / "link" / "." / "file.txt");
    ASSERT_TRUE(resolved.ok()) << resolved.error().full_chain();
    // The comparison is textual, so it relies on dir.path() being free of symbolic links itself;
    // otherwise the resolved path would start with a different prefix.
    EXPECT_EQ(*resolved, dir.path() / "real" / "file.txt");
    auto text = canonical_path_string(dir / "link");
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, (dir.path() / "real").string());

    const fs::path missing = dir / "missing";
    auto failed = canonical_path_string(missing);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "failed to resolve canonical path of " + missing.string());
    // The outer message carries the path and the nested cause carries the system's text. The fatal
    // assertion keeps the next line from dereferencing null.
    ASSERT_NE(failed.error().cause(), nullptr);
    EXPECT_NE(failed.error().cause()->message().find("No such file"), std::string::npos);
}

TEST(CanonicalPath, RefusesAResultThatIsNotUnicode) {
    TempDir dir;
    // Byte 0xff can't occur in valid UTF-8, yet POSIX accepts it in a file name. The directory
    // exists, so resolution can succeed and the string conversion is what fails.
    const fs::path odd = dir / "bad\xff";
    fs::create_directory(odd);
    auto text = canonical_path_string(odd);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().message(), "Couldn't convert path to string");
}
#endif

TEST(DisableEmbeddedBackend, ReplacesEveryOccurrenceAndKeepsEverythingElse) {
    struct Case {
        std::string before, after;
    };
    const Case cases[] = {
        {"-Xmx2g\n-Dtovik.backend.useEmbedded=true\n-cp lib/*\n-Dtovik.backend.useEmbedded=true",
         "-Xmx2g\n-Dtovik.backend.useEmbedded=false\n-cp lib/*\n-Dtovik.backend.useEmbedded=false"},
        // Inside a longer token, and back to back.
        {"x-Dtovik.backend.useEmbedded=trueish "
         "-Dtovik.backend.useEmbedded=true-Dtovik.backend.useEmbedded=true",
         "x-Dtovik.backend.useEmbedded=falseish "
         "-Dtovik.backend.useEmbedded=false-Dtovik.backend.useEmbedded=false"},
        {"\xc3\xa9 -Dtovik.backend.useEmbedded=true\r\n", "\xc3\xa9 -Dtovik.backend.useEmbedded=false\r\n"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        write_file(dir / "argfile.txt", c.before);
        // Mode 0640 differs from the 0644 a new file gets under the common 022 umask, so replacing
        // the file without copying its mode would show. Owner write lets the next case overwrite
        // it.
        const auto mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
        fs::permissions(dir / "argfile.txt", mode);
        ASSERT_TRUE(disable_embedded_backend(dir / "argfile.txt").ok());
        EXPECT_EQ(read_file(dir / "argfile.txt"), c.after);
#ifndef _WIN32
        EXPECT_EQ(fs::status(dir / "argfile.txt").permissions(), mode);
#endif
    }
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(DisableEmbeddedBackend, LeavesAFileWithoutThePropertyUntouched) {
    TempDir dir;
    const fs::path argfile = dir / "argfile.txt";
    // Neither line matches: one is already false, and the other has a capital T, which pins the
    // search as case-sensitive.
    write_file(argfile, "-Dtovik.backend.useEmbedded=false\n-Dtovik.backend.useEmbedded=True\n");
    // Backdating by an hour makes even a rewrite with identical bytes visible, however coarse the
    // file system's timestamps are.
    const auto old_time = fs::last_write_time(argfile) - std::chrono::hours(1);
    fs::last_write_time(argfile, old_time);
    ASSERT_TRUE(disable_embedded_backend(argfile).ok());
    EXPECT_EQ(fs::last_write_time(argfile), old_time);
    EXPECT_EQ(read_file(argfile), "-Dtovik.backend.useEmbedded=false\n-Dtovik.backend.useEmbedded=True\n");
}

TEST(DisableEmbeddedBackend, FailsWithTheSystemErrorForMissingOrInvalidFiles) {
    TempDir dir;
    auto missing = disable_embedded_backend(dir / "argfile.txt");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().message().find("No such file"), std::string::npos) << missing.error().message();
    EXPECT_FALSE(fs::exists(dir / "argfile.txt"));  // never created

    // The property is present here, so unchanged bytes afterwards show that the invalid trailing
    // byte stops the whole edit, not just part of it.
    write_file(dir / "argfile.txt", "-Dtovik.backend.useEmbedded=true \xff");
    auto invalid = disable_embedded_backend(dir / "argfile.txt");
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().message(), "stream did not contain valid UTF-8");
    EXPECT_EQ(read_file(dir / "argfile.txt"), "-Dtovik.backend.useEmbedded=true \xff");
}
