/*
 * Checks how paths are made canonical and how the embedded backend property is switched from true
 * to false in an argument file. Most cases build a small directory tree, run
 * disable_embedded_backend on its argfile.txt and then look at content, modes, links and leftover
 * temporary files. The place passed in decides how strict the call is: a given directory is
 * trusted to hold links and shared files, a cache directory is not. Refusals must leave the
 * content as it was. Some fixtures depend on whether the test runs as root, because root is not
 * bound by file modes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/file_times.h"
#include "support/files.h"
#include "support/temp_dir.h"
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include "support/mount.h"
#endif
#include "platform/path.h"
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

    // The path goes through the link and a "." component, and both must be gone from the result.
    // The comparison is exact, so the temporary directory's own path must not contain a link
    // either.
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
    // The outer message names the path and the cause holds the system's reason. The ASSERT keeps
    // the next line from following a null cause.
    ASSERT_NE(failed.error().cause(), nullptr);
    EXPECT_NE(failed.error().cause()->message().find("No such file"), std::string::npos);
}

TEST(CanonicalPath, RefusesAResultThatIsNotUnicode) {
    TempDir dir;
    // The byte 0xFF never occurs in UTF-8. The directory does exist, so resolving succeeds and the
    // error comes from turning the result into a string.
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
    // The replacement works on plain text, not on whole options: "=trueish" becomes "=falseish".
    // Each hit makes the text one byte longer, and the search must go on right behind it to catch
    // the back-to-back pair. Line ends and the bytes of other characters stay as they are.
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
        // Mode 0640 differs from the 0644 that a new file commonly gets, so a replacement file
        // created with default modes would be noticed.
        const auto mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
        fs::permissions(dir / "argfile.txt", mode);
        ASSERT_TRUE(disable_embedded_backend(dir / "argfile.txt", ArgfilePlace::given).ok());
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
             // create_symlink makes no parent directories, so ws has to exist before the link is
             // put there.
             fs::create_directories(argfile.parent_path());
             // A relative target is resolved from the directory of the link, here ws, and not from
             // the current directory.
             fs::create_symlink("../shared/argfile.txt", argfile);
             return dir / "shared/argfile.txt";
         }},
        {"link to a link",
         [&](const TempDir& dir, const fs::path& argfile) -> std::optional<fs::path> {
             write_file(dir / "shared/real.txt", before);
             // The chain mixes both kinds of target: ws/argfile.txt points by absolute path to
             // shared/argfile.txt, which points by relative name to real.txt beside it. The
             // rewrite must reach the last file and leave both links alone.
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
        // The state before the call is recorded here, since the checks below compare against it:
        // link or not, the link's target text and the modes of the file with the content.
        const bool link = fs::is_symlink(argfile);
        std::error_code no_link;
        // The plain file is no link, and without the error code read_symlink would throw for it.
        // The target is then empty and is not looked at.
        const auto target = fs::read_symlink(argfile, no_link);
        const auto perms = fs::status(*holder).permissions();

        auto status = disable_embedded_backend(argfile, ArgfilePlace::given);
        ASSERT_TRUE(status.ok()) << status.error().full_chain();
        // Read through the holder and not through argfile. Had the link been replaced by a new
        // file, argfile would show the right content while the real target kept the old one.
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

// A new file cannot be created in ws, so the usual way of writing a temporary file and renaming it
// is closed, while the argument file itself stays writable. The call must then write into the
// existing file.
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
        // This empty file is only the mount point for the bind below, and it has to be created
        // while the tmpfs is still writable.
        write_file(argfile, "");
        content_at = dir / "bound.txt";
        write_file(content_at, "-Dtovik.backend.useEmbedded=true\n");
        // From here on nothing can be created in ws. The bind mount then lays bound.txt, which
        // lives outside the read-only mount, over argfile.txt, so writing to that one name still
        // works.
        ASSERT_TRUE(disk->remount("ro"));
        ASSERT_EQ(tovik::test::run("/bin/mount", {"--bind", content_at.string(), argfile.string()}).exit_code,
                  0);
    } else {
        write_file(argfile, "-Dtovik.backend.useEmbedded=true\n");
        // Mode 0500 lets the user list the directory and open its files, but not create, rename or
        // remove entries. The file keeps its own write permission.
        fs::permissions(ws, fs::perms::owner_read | fs::perms::owner_exec);
    }

    auto status = disable_embedded_backend(argfile, ArgfilePlace::given);
    EXPECT_TRUE(status.ok()) << status.error().full_chain();
    EXPECT_EQ(read_file(argfile), "-Dtovik.backend.useEmbedded=false\n");

    // Undone in reverse order: the bind mount lies inside the tmpfs and would keep it busy.
    // Without root, the directory gets its write permission back so that it can be cleaned up.
    if (disk)
        (void)tovik::test::run("/bin/umount", {argfile.string()});
    else
        fs::permissions(ws, fs::perms::owner_all);
    // As root this counts the empty mount point left in the tmpfs, which stays mounted until disk
    // goes out of scope; otherwise it counts the rewritten file. Either way a second entry would
    // be a leftover.
    EXPECT_EQ(std::distance(fs::directory_iterator(ws), fs::directory_iterator()), 1);
}
#endif

TEST(DisableEmbeddedBackend, LeavesAFileWithoutThePropertyUntouched) {
    TempDir dir;
    const fs::path argfile = dir / "argfile.txt";
    // Neither line matches: one is already false, and the other has "True", as the search is
    // case-sensitive.
    write_file(argfile, "-Dtovik.backend.useEmbedded=false\n-Dtovik.backend.useEmbedded=True\n");
    // The time is moved back by an hour so that even a rewrite with the same bytes would show.
    // With a fresh time, a quick rewrite could fall within the file system's time resolution.
    const auto old_time = fs::last_write_time(argfile) - std::chrono::hours(1);
    fs::last_write_time(argfile, old_time);
    ASSERT_TRUE(disable_embedded_backend(argfile, ArgfilePlace::given).ok());
    EXPECT_EQ(fs::last_write_time(argfile), old_time);
    EXPECT_EQ(read_file(argfile), "-Dtovik.backend.useEmbedded=false\n-Dtovik.backend.useEmbedded=True\n");
}

// The file is named, and the system's (or the UTF-8 reader's) reason follows.
TEST(DisableEmbeddedBackend, NamesAMissingOrInvalidFileWithTheReason) {
    TempDir dir;
    const std::string named =
        "failed to read the workspace argument file " + tovik::platform::path_display(dir / "argfile.txt");
    auto missing = disable_embedded_backend(dir / "argfile.txt", ArgfilePlace::given);
    ASSERT_FALSE(missing.ok());
    // full_chain joins the message and its cause with ": ", so the file name comes first and the
    // reason after it.
    EXPECT_EQ(missing.error().full_chain(), named + ": " + tovik::test::missing_file_error());
    EXPECT_FALSE(fs::exists(dir / "argfile.txt"));  // never created

    // The bad byte comes after the property, so the whole file must be checked before anything is
    // written. The last check confirms that the property before it was not changed.
    write_file(dir / "argfile.txt", "-Dtovik.backend.useEmbedded=true \xff");
    auto invalid = disable_embedded_backend(dir / "argfile.txt", ArgfilePlace::given);
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().full_chain(), named + ": stream did not contain valid UTF-8");
    EXPECT_EQ(read_file(dir / "argfile.txt"), "-Dtovik.backend.useEmbedded=true \xff");
}

#ifndef _WIN32
// In the cache the archive made the file: a link it planted there must not
// lead the rewrite out of the artefact directory. Inside it is followed.
TEST(DisableEmbeddedBackend, InTheCacheALinkIsFollowedOnlyInsideTheArtefactDirectory) {
    const std::string before = "-Dtovik.backend.useEmbedded=true\n";
    const std::string after = "-Dtovik.backend.useEmbedded=false\n";
    struct Case {
        const char* name;
        std::function<void(const TempDir&, const fs::path& ws)> set_up;
        bool inside;  // the link's target lies in the artefact directory
    };
    const Case cases[] = {
        {"relative link inside",
         [](const TempDir&, const fs::path& ws) { fs::create_symlink("conf/args.txt", ws / "argfile.txt"); },
         true},
        {"link to a link inside",
         [](const TempDir&, const fs::path& ws) {
             // Each relative target is resolved from its own directory: "args.txt" from ws/conf,
             // and "conf/next.txt" from ws. Both steps stay below ws, so the rewrite is allowed.
             fs::create_symlink("args.txt", ws / "conf/next.txt");
             fs::create_symlink("conf/next.txt", ws / "argfile.txt");
         },
         true},
        {"relative link out",
         [](const TempDir&, const fs::path& ws) { fs::create_symlink("../victim.txt", ws / "argfile.txt"); },
         false},
        {"absolute link out",
         [](const TempDir& dir, const fs::path& ws) {
             fs::create_symlink(dir / "victim.txt", ws / "argfile.txt");
         },
         false},
        {"link inside to a link out",
         [](const TempDir&, const fs::path& ws) {
             // Starting in ws/conf, the first ".." leads to ws and the second to the temporary
             // directory, where victim.txt lies. The first link alone looks harmless, as it points
             // to a name inside ws.
             fs::create_symlink("../../victim.txt", ws / "conf/out.txt");
             fs::create_symlink("conf/out.txt", ws / "argfile.txt");
         },
         false},
        {"through a linked directory out",
         [](const TempDir&, const fs::path& ws) {
             // "up/victim.txt" contains no ".." and reads like a path below ws, but up is itself a
             // link to the parent. Comparing path texts would let it through; the directories have
             // to be resolved.
             fs::create_directory_symlink("..", ws / "up");
             fs::create_symlink("up/victim.txt", ws / "argfile.txt");
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path ws = dir / "ws";
        write_file(ws / "conf/args.txt", before);
        // The victim holds the property as well, so a rewrite that got out of ws would change it
        // and be seen.
        write_file(dir / "victim.txt", before);
        c.set_up(dir, ws);

        auto status = disable_embedded_backend(ws / "argfile.txt", ArgfilePlace::cache);
        // Checked in every row, the allowed ones too, and before the result is looked at.
        EXPECT_EQ(read_file(dir / "victim.txt"), before);
        if (c.inside) {
            ASSERT_TRUE(status.ok()) << status.error().full_chain();
            EXPECT_EQ(read_file(ws / "conf/args.txt"), after);
            EXPECT_TRUE(fs::is_symlink(ws / "argfile.txt"));
        } else {
            ASSERT_FALSE(status.ok());
            EXPECT_NE(status.error().message().find("outside the artefact directory"), std::string::npos)
                << status.error().message();
        }
        for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
            EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
    // A directory the user gave keeps following links wherever they lead.
    TempDir dir;
    write_file(dir / "victim.txt", before);
    fs::create_directories(dir / "ws");
    // The same absolute link that the cache refused above; only the place differs, and now the
    // victim is rewritten.
    fs::create_symlink(dir / "victim.txt", dir / "ws/argfile.txt");
    ASSERT_TRUE(disable_embedded_backend(dir / "ws/argfile.txt", ArgfilePlace::given).ok());
    EXPECT_EQ(read_file(dir / "victim.txt"), after);
}

// A directory the user gave keeps the file's modes, and a file of another
// owner stays theirs (the launcher run as root). In the cache such a file
// is refused untouched: others could change what the server reads.
TEST(DisableEmbeddedBackend, AGivenFileKeepsOwnerAndModesAndTheCacheRefusesIt) {
    // Mode 0666. It is set with permissions() after the file is written, because the umask would
    // take the write bits for group and others from a new file.
    const auto wide = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::group_write | fs::perms::others_read | fs::perms::others_write;
    // Only root may give a file to another owner, so the two kinds of run test different refusals:
    // as root the foreign owner, otherwise the write permission for others.
    const bool root = ::geteuid() == 0;
    for (ArgfilePlace place : {ArgfilePlace::cache, ArgfilePlace::given}) {
        TempDir dir;
        const fs::path argfile = dir / "argfile.txt";
        write_file(argfile, "-Dtovik.backend.useEmbedded=true\n");
        fs::permissions(argfile, wide);
        if (root) {
            ASSERT_EQ(::chown(argfile.c_str(), 65534, 65534), 0);
        }

        auto status = disable_embedded_backend(argfile, place);
        struct stat info {};
        ASSERT_EQ(::stat(argfile.c_str(), &info), 0);
        // A file put in place of the old one would belong to root, so the owner and group have to
        // be carried over or the old file written in place.
        if (root) {
            EXPECT_EQ(info.st_uid, 65534u);
            EXPECT_EQ(info.st_gid, 65534u);
        }
        EXPECT_EQ(fs::status(argfile).permissions(), wide);
        // As root the file has both a foreign owner and mode 0666, and the message names the
        // owner, so that reason is reported first. The refusal must also leave the property at
        // true.
        if (place == ArgfilePlace::cache) {
            ASSERT_FALSE(status.ok());
            EXPECT_EQ(status.error().message(), "Refusing to use " + argfile.string() + ": " +
                                                    (root ? "it belongs to another user (uid 65534)"
                                                          : "it is writable by other users"));
            EXPECT_EQ(read_file(argfile), "-Dtovik.backend.useEmbedded=true\n");
            continue;
        }
        ASSERT_TRUE(status.ok()) << status.error().full_chain();
        EXPECT_EQ(read_file(argfile), "-Dtovik.backend.useEmbedded=false\n");
    }
}

// A file that cannot be read whole without harm is refused at once, with a
// clear reason: a FIFO (opening it would block), a device (endless), a
// directory, a file beyond the size limit.
TEST(DisableEmbeddedBackend, OnlyABoundedRegularFileIsRead) {
    struct Case {
        const char* name;
        // Returns nothing so that the ASSERT macros can be used in the lambdas; a failing one
        // leaves only the lambda.
        std::function<void(const fs::path& argfile)> make;
        const char* reason;
    };
    const Case cases[] = {
        {"fifo", [](const fs::path& argfile) { ASSERT_EQ(::mkfifo(argfile.c_str(), 0600), 0); },
         "is not a regular file"},
        {"link to a FIFO",
         [](const fs::path& argfile) {
             ASSERT_EQ(::mkfifo((argfile.parent_path() / "pipe").c_str(), 0600), 0);
             fs::create_symlink("pipe", argfile);
         },
         "is not a regular file"},
        {"link to an endless device",
         [](const fs::path& argfile) { fs::create_symlink("/dev/zero", argfile); }, "is not a regular file"},
        {"directory", [](const fs::path& argfile) { fs::create_directory(argfile); },
         "is not a regular file"},
        {"too large",
         [](const fs::path& argfile) {
             // The property line has 33 bytes and the padding fills the limit by itself, so the
             // file is 33 bytes too long: 4194304 + 33 = 4194337. The property is in it, so the
             // size alone is the reason for the refusal.
             write_file(argfile, "-Dtovik.backend.useEmbedded=true\n" + std::string(argfile_size_limit, ' '));
         },
         "is larger than 4194304 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.make(dir / "argfile.txt");
        // Both places can use the same fixture, because a refused call changes nothing.
        for (ArgfilePlace place : {ArgfilePlace::given, ArgfilePlace::cache}) {
            auto status = disable_embedded_backend(dir / "argfile.txt", place);
            ASSERT_FALSE(status.ok());
            // In the cache, the link to the device already leads out of the
            // artefact directory.
            const std::string message = status.error().full_chain();
            EXPECT_TRUE(message.find(c.reason) != std::string::npos ||
                        (place == ArgfilePlace::cache &&
                         message.find("outside the artefact directory") != std::string::npos))
                << message;
        }
    }
}
#endif

// A run killed during the rewrite leaves its temporary file; the next run
// removes it, and only names the rewrite itself makes, once they are old
// enough not to belong to a rewrite running now.
TEST(DisableEmbeddedBackend, LeftoversOfAnInterruptedRewriteAreRemoved) {
    TempDir dir;
    const fs::path argfile = dir / "argfile.txt";
    write_file(argfile, "-Xmx1g\n");  // nothing to rewrite: the clean-up runs anyway
    // A name made by the rewrite is the file's name, ".tmp-" and exactly 12 lower-case hex digits.
    // Both of these fit.
    const std::vector<std::string> leftovers = {"argfile.txt.tmp-0123456789ab",
                                                "argfile.txt.tmp-ffffffffffff"};
    // (Upper-case names differ from every leftover name in more than case,
    // as Windows compares names without regard to case.)
    const std::vector<std::string> kept = {"argfile.txt.tmp-ABCDEFABCDEF", "argfile.txt.tmp-0123",
                                           "argfile.txt.tmp-0123456789abc", "other.txt.tmp-0123456789ab",
                                           "argfile.txt.tmp-fresh0000000"};
    for (const auto& name : leftovers) write_file(dir / name, "-Xmx1g\n");
    for (const auto& name : kept) write_file(dir / name, "keep");
    // The name fits the pattern, but the file keeps its fresh time, so only its age protects it.
    write_file(dir / "argfile.txt.tmp-aaaaaaaaaaaa", "a rewrite running now");
    for (const auto& name : leftovers) tovik::test::set_modified_ago(dir / name, std::chrono::minutes(10));
    // These are made as old as the leftovers, so nothing but their names can save them from
    // removal.
    for (const auto& name : kept) tovik::test::set_modified_ago(dir / name, std::chrono::minutes(10));

    // Both rounds work on the same directory, so the kept files and the fresh one must survive the
    // clean-up twice.
    for (ArgfilePlace place : {ArgfilePlace::cache, ArgfilePlace::given}) {
        ASSERT_TRUE(disable_embedded_backend(argfile, place).ok());
        for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(dir / name)) << name;
        for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
        EXPECT_TRUE(fs::exists(dir / "argfile.txt.tmp-aaaaaaaaaaaa"));
        EXPECT_EQ(read_file(argfile), "-Xmx1g\n");
    }
}
