#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "support/files.h"
#include "support/temp_dir.h"
#ifndef _WIN32
#include <unistd.h>

#include "support/mount.h"
#endif
#include "server/paths.h"

namespace fs = std::filesystem;
using tovik::test::read_file;
using tovik::test::TempDir;
using tovik::test::write_file;
using namespace tovik::server;

#ifndef _WIN32  // symbolic links and non-Unicode names are POSIX fixtures
TEST(CanonicalPath, ResolvesLinksAndNamesTheMissingPathInTheError) {
    TempDir dir;
    write_file(dir / "real/file.txt", "x");
    fs::create_directory_symlink(dir / "real", dir / "link");

    auto resolved = canonical_path(dir / "link" / "." / "file.txt");
    ASSERT_TRUE(resolved.ok()) << resolved.error().full_chain();
    EXPECT_EQ(*resolved, dir.path() / "real" / "file.txt");
    auto text = canonical_path_string(dir / "link");
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, (dir.path() / "real").string());

    const fs::path missing = dir / "missing";
    auto failed = canonical_path_string(missing);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "failed to resolve canonical path of " + missing.string());
    ASSERT_NE(failed.error().cause(), nullptr);
    EXPECT_NE(failed.error().cause()->message().find("No such file"), std::string::npos);
}

TEST(CanonicalPath, RefusesAResultThatIsNotUnicode) {
    TempDir dir;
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

#ifndef _WIN32
// The rewrite lands where an in-place write would have landed and keeps
// what it kept: a link stays a link to its rewritten target, and a file the
// user may write in a directory the user may not is still rewritten.
TEST(DisableEmbeddedBackend, RewritesWhereAnInPlaceWriteWould) {
    const std::string before = "-Xmx1g\n-Dtovik.backend.useEmbedded=true\n";
    const std::string after = "-Xmx1g\n-Dtovik.backend.useEmbedded=false\n";
    const auto mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    struct Case {
        const char* name;
        // Makes the fixture; returns the file that should hold the content,
        // or nothing to skip the row.
        std::function<std::optional<fs::path>(const TempDir&, const fs::path& argfile)> set_up;
    };
    const Case cases[] = {
        {"plain file",
         [&](const TempDir&, const fs::path& argfile) -> std::optional<fs::path> {
             write_file(argfile, before);
             return argfile;
         }},
        {"link to a file in another directory",
         [&](const TempDir& dir, const fs::path& argfile) -> std::optional<fs::path> {
             write_file(dir / "shared/argfile.txt", before);
             fs::permissions(dir / "shared/argfile.txt", mode);
             fs::create_directories(argfile.parent_path());
             fs::create_symlink("../shared/argfile.txt", argfile);
             return dir / "shared/argfile.txt";
         }},
        {"link to a link",
         [&](const TempDir& dir, const fs::path& argfile) -> std::optional<fs::path> {
             write_file(dir / "shared/real.txt", before);
             fs::create_symlink("real.txt", dir / "shared/argfile.txt");
             fs::create_directories(argfile.parent_path());
             fs::create_symlink(dir / "shared/argfile.txt", argfile);
             return dir / "shared/real.txt";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path argfile = dir / "ws/argfile.txt";
        auto holder = c.set_up(dir, argfile);
        const bool link = fs::is_symlink(argfile);
        std::error_code no_link;
        const auto target = fs::read_symlink(argfile, no_link);
        const auto perms = fs::status(*holder).permissions();

        auto status = disable_embedded_backend(argfile);
        ASSERT_TRUE(status.ok()) << status.error().full_chain();
        EXPECT_EQ(read_file(*holder), after);
        EXPECT_EQ(fs::status(*holder).permissions(), perms);
        EXPECT_EQ(fs::is_symlink(argfile), link);
        if (link) {
            EXPECT_EQ(fs::read_symlink(argfile), target);
        }
        // No temporary file left anywhere.
        for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
            EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
}

TEST(DisableEmbeddedBackend, WritesInPlaceWhereTheDirectoryTakesNoNewFile) {
    TempDir dir;
    const fs::path ws = dir / "ws";
    const fs::path argfile = ws / "argfile.txt";
    // Root writes through file modes: a read-only mount instead, with a
    // writable file bound over the argument file.
    std::unique_ptr<tovik::test::TmpfsMount> disk;
    fs::path content_at = argfile;
    if (::geteuid() == 0) {
        disk = std::make_unique<tovik::test::TmpfsMount>(ws, "size=1m");
        if (!disk->mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
        write_file(argfile, "");
        content_at = dir / "bound.txt";
        write_file(content_at, "-Dtovik.backend.useEmbedded=true\n");
        ASSERT_TRUE(disk->remount("ro"));
        ASSERT_EQ(tovik::test::run("/bin/mount", {"--bind", content_at.string(), argfile.string()}).exit_code,
                  0);
    } else {
        write_file(argfile, "-Dtovik.backend.useEmbedded=true\n");
        fs::permissions(ws, fs::perms::owner_read | fs::perms::owner_exec);
    }

    auto status = disable_embedded_backend(argfile);
    EXPECT_TRUE(status.ok()) << status.error().full_chain();
    EXPECT_EQ(read_file(argfile), "-Dtovik.backend.useEmbedded=false\n");

    if (disk)
        (void)tovik::test::run("/bin/umount", {argfile.string()});
    else
        fs::permissions(ws, fs::perms::owner_all);
    EXPECT_EQ(std::distance(fs::directory_iterator(ws), fs::directory_iterator()), 1);
}
#endif

TEST(DisableEmbeddedBackend, LeavesAFileWithoutThePropertyUntouched) {
    TempDir dir;
    const fs::path argfile = dir / "argfile.txt";
    write_file(argfile, "-Dtovik.backend.useEmbedded=false\n-Dtovik.backend.useEmbedded=True\n");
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
    EXPECT_EQ(missing.error().message(), tovik::test::missing_file_error());
    EXPECT_FALSE(fs::exists(dir / "argfile.txt"));  // never created

    write_file(dir / "argfile.txt", "-Dtovik.backend.useEmbedded=true \xff");
    auto invalid = disable_embedded_backend(dir / "argfile.txt");
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().message(), "stream did not contain valid UTF-8");
    EXPECT_EQ(read_file(dir / "argfile.txt"), "-Dtovik.backend.useEmbedded=true \xff");
}
