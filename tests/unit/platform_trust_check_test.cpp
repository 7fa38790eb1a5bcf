// The trust check of the platform layer: owners, modes (POSIX) and access
// lists (Windows) of each entry from the root of the file system down, and
// the read that checks the file it opened.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/trust_check.h"
#include "support/temp_dir.h"
#ifdef _WIN32
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using tovik::platform::find_untrusted;
using tovik::platform::read_trusted_file;
using tovik::test::TempDir;
using tovik::test::write_file;

namespace {

// The entry refused and its reason, "" when everything is trusted.
std::string refused(const fs::path& target) {
    auto found = find_untrusted(target);
    if (!found) return "error: " + found.error().message();
    if (!*found) return "";
    return (*found)->path.string() + ": " + (*found)->reason;
}

}  // namespace

#ifndef _WIN32
// Each row changes one entry on the way to TEMP/top/a/b/file, the
// temporary directory above it included; the first entry refused on the
// way down from the root is named, and a missing entry ends the walk.
TEST(TrustCheck, NamesTheFirstEntryNobodyElseMayChange) {
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        std::function<void(const fs::path& top)> change;
        std::string entry;  // below top, "" for none refused
        std::string reason;
        bool needs_root = false;
    };
    // As root: gid 65534 is the group of user 65534, not root's own.
    auto give_group = [](const fs::path& p, gid_t gid) { ASSERT_EQ(::chown(p.c_str(), 0, gid), 0); };
    const Case cases[] = {
        {"all ours", [](const fs::path&) {}, "", ""},
        {"another group may write a directory",
         [&](const fs::path& t) {
             give_group(t / "a", 65534);
             ::chmod((t / "a").c_str(), 0775);
         },
         "a", "it is writable by its group (gid 65534), so by other users", true},
        {"the user's own private group may write a directory (umask 002)",
         [&](const fs::path& t) {
             give_group(t / "a", 0);  // root's: no member, nobody else's primary group
             ::chmod((t / "a").c_str(), 0775);
             ::chmod((t / "a/b/file").c_str(), 0664);
         },
         "", "", true},
        {"others may write the file", [](const fs::path& t) { ::chmod((t / "a/b/file").c_str(), 0646); },
         "a/b/file", "it is writable by other users"},
        {"a sticky directory anyone may write",
         [](const fs::path& t) { ::chmod((t / "a/b").c_str(), 01777); }, "", ""},
        {"a sticky file is no directory", [](const fs::path& t) { ::chmod((t / "a/b/file").c_str(), 01666); },
         "a/b/file", "it is writable by other users"},
        {"the top itself", [](const fs::path& t) { ::chmod(t.c_str(), 0777); }, ".",
         "it is writable by other users"},
        {"a parent above the top others may write, not sticky",
         [](const fs::path& t) { ::chmod(t.parent_path().c_str(), 0777); }, "..",
         "it is writable by other users"},
        {"a sticky parent above the top", [](const fs::path& t) { ::chmod(t.parent_path().c_str(), 01777); },
         "", ""},
        {"missing below a sound directory", [](const fs::path& t) { fs::remove_all(t / "a/b"); }, "", ""},
        {"a link of ours to a directory of ours",
         [](const fs::path& t) {
             fs::rename(t / "a/b", t / "elsewhere");
             fs::create_directory_symlink(t / "elsewhere", t / "a/b");
         },
         "", ""},
        {"a relative link through '..'",
         [](const fs::path& t) {
             fs::rename(t / "a/b", t / "elsewhere");
             fs::create_directory_symlink("../elsewhere", t / "a/b");
         },
         "", ""},
        {"a link of ours to a directory others may write",
         [](const fs::path& t) {
             fs::rename(t / "a/b", t / "elsewhere");
             ::chmod((t / "elsewhere").c_str(), 0777);
             fs::create_directory_symlink(t / "elsewhere", t / "a/b");
         },
         "elsewhere", "it is writable by other users"},
        {"a link of ours into a directory whose parent others may write",
         [](const fs::path& t) {
             fs::create_directories(t / "open/inner");
             ::chmod((t / "open").c_str(), 0777);
             ::chmod((t / "open/inner").c_str(), 0755);
             fs::rename(t / "a/b", t / "open/inner/b");
             fs::create_directory_symlink(t / "open/inner/b", t / "a/b");
         },
         "open", "it is writable by other users"},
        {"a link to a link that loops",
         [](const fs::path& t) {
             fs::remove_all(t / "a/b");
             fs::create_directory_symlink(t / "a/c", t / "a/b");
             fs::create_directory_symlink(t / "a/b", t / "a/c");
         },
         "", ""},
        {"another user's directory",
         [](const fs::path& t) { ASSERT_EQ(::chown((t / "a/b").c_str(), 65534, 65534), 0); }, "a/b",
         "it belongs to another user (uid 65534)", true},
        {"another user's sticky directory",
         [](const fs::path& t) {
             ::chmod((t / "a").c_str(), 01777);
             ASSERT_EQ(::chown((t / "a").c_str(), 65534, 65534), 0);
         },
         "a", "it belongs to another user (uid 65534)", true},
        {"another user's entry in a sticky directory",
         [](const fs::path& t) {
             ::chmod((t / "a").c_str(), 01777);
             ASSERT_EQ(::chown((t / "a/b").c_str(), 65534, 65534), 0);
         },
         "a/b", "it belongs to another user (uid 65534)", true},
        {"another user's directory above the top",
         [](const fs::path& t) { ASSERT_EQ(::chown(t.parent_path().c_str(), 65534, 65534), 0); }, "..",
         "it belongs to another user (uid 65534)", true},
        {"another user's link",
         [](const fs::path& t) {
             fs::rename(t / "a/b", t / "elsewhere");
             fs::create_directory_symlink(t / "elsewhere", t / "a/b");
             ASSERT_EQ(::lchown((t / "a/b").c_str(), 65534, 65534), 0);
         },
         "a/b", "it is a link that belongs to another user (uid 65534)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root) continue;
        TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        const fs::path top = dir / "top";
        write_file(top / "a/b/file", "x");
        for (const char* d : {"", "a", "a/b"}) ::chmod((top / d).c_str(), 0755);
        ::chmod((top / "a/b/file").c_str(), 0644);
        c.change(top);
        const fs::path entry = c.entry == "." ? top : c.entry == ".." ? top.parent_path() : top / c.entry;
        const std::string expected = c.entry.empty() ? "" : entry.string() + ": " + c.reason;
        const std::string found = refused(top / "a/b/file");
        if (c.name == std::string("a link to a link that loops")) {
            EXPECT_NE(found.find("error: "), std::string::npos) << found;
        } else if (expected.empty()) {
            EXPECT_EQ(found, "");
        } else {
            EXPECT_EQ(found.substr(0, expected.size()), expected) << found;
        }
        // Put back what the next temporary directory's removal needs.
        ::chmod(dir.path().c_str(), 0755);
        if (root) ::chown(dir.path().c_str(), 0, 0);
    }
}

// The read opens first and checks what it opened: only a regular file (a
// FIFO does not block, a link is not followed), trusted, not too large.
TEST(TrustCheck, TheReadChecksTheFileItOpened) {
    TempDir dir;
    write_file(dir / "plain", "-Xmx1g\n");
    ::chmod((dir / "plain").c_str(), 0644);
    auto plain = read_trusted_file(dir / "plain", 64);
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    EXPECT_EQ(plain->content, "-Xmx1g\n");
    EXPECT_FALSE(plain->untrusted);

    // Root's own group may write: another group (user 65534's) is needed.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((dir / "plain").c_str(), 0, 65534), 0);
    }
    ::chmod((dir / "plain").c_str(), 0664);
    auto shared = read_trusted_file(dir / "plain", 64);
    ASSERT_TRUE(shared.ok());
    ASSERT_TRUE(shared->untrusted);
    EXPECT_EQ(shared->content, "");
    EXPECT_NE(shared->untrusted->reason.find("writable by its group"), std::string::npos);

    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir / "plain", dir / "link");
    for (const char* name : {"fifo", "link"}) {
        auto refused_read = read_trusted_file(dir / name, 64);
        ASSERT_FALSE(refused_read.ok()) << name;
        EXPECT_EQ(refused_read.error().message(), (dir / name).string() + " is not a regular file");
    }
    ::chmod((dir / "plain").c_str(), 0644);
    auto large = read_trusted_file(dir / "plain", 3);
    ASSERT_FALSE(large.ok());
    EXPECT_EQ(large.error().kind(), tovik::ErrorKind::too_large);
}
#else
namespace {

// Grants Everyone `rights` on `path`, beside what it has.
void grant_everyone(const fs::path& path, DWORD rights) {
    constexpr DWORD done = ERROR_SUCCESS;
    PACL old_dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, &old_dacl, nullptr, &descriptor),
              done);
    EXPLICIT_ACCESSW grant{};
    grant.grfAccessPermissions = rights;
    grant.grfAccessMode = GRANT_ACCESS;
    grant.grfInheritance = NO_INHERITANCE;
    grant.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    grant.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    grant.Trustee.ptstrName = const_cast<wchar_t*>(L"Everyone");
    PACL new_dacl = nullptr;
    ASSERT_EQ(::SetEntriesInAclW(1, &grant, old_dacl, &new_dacl), done);
    const DWORD set = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                              DACL_SECURITY_INFORMATION, nullptr, nullptr, new_dacl, nullptr);
    ::LocalFree(new_dacl);
    ::LocalFree(descriptor);
    ASSERT_EQ(set, done);
}

void let_everyone_write(const fs::path& path) { grant_everyone(path, FILE_GENERIC_WRITE); }

}  // namespace

// What the system (or Wine) keeps of access lists: a folder and a file
// made as usual are trusted; once Everyone may write one, it is named.
TEST(TrustCheck, AnAccessListThatLetsOthersWriteIsNamed) {
    TempDir dir;
    const fs::path top = dir / "top";
    const fs::path file = top / "a" / "file";
    write_file(file, "x");
    EXPECT_EQ(refused(file), "");
    auto read = read_trusted_file(file, 64);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_FALSE(read->untrusted);

    let_everyone_write(file);
    EXPECT_EQ(refused(file), file.string() + ": its access list lets another user write it (Everyone)");
    read = read_trusted_file(file, 64);
    ASSERT_TRUE(read.ok()) << read.error().message();
    ASSERT_TRUE(read->untrusted);
    EXPECT_EQ(read->content, "");

    let_everyone_write(top / "a");
    EXPECT_EQ(refused(file),
              (top / "a").string() + ": its access list lets another user write it (Everyone)");
}

// Each row grants Everyone one right on one entry of top/a/file: rights by
// which others may delete or rename an entry, or what is in a folder, are
// named; a right only to create folders (what users have at a drive root)
// is not.
TEST(TrustCheck, AnAccessListThatLetsOthersDeleteOrRenameIsNamed) {
    struct Case {
        const char* name;
        const char* entry;  // below top
        DWORD rights;
        std::string reason;  // "" when trusted
    };
    const Case cases[] = {
        {"delete the file", "a/file", DELETE, "its access list lets another user delete or rename it"},
        {"delete what is in the folder", "a", FILE_DELETE_CHILD,
         "its access list lets another user delete or rename what is in it"},
        {"delete the folder", "a", DELETE, "its access list lets another user delete or rename it"},
        {"create folders in the folder", "a", FILE_ADD_SUBDIRECTORY, ""},
        {"create files in the folder", "a", FILE_ADD_FILE, "its access list lets another user write it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path top = dir / "top";
        const fs::path file = top / "a" / "file";
        write_file(file, "x");
        grant_everyone(top / c.entry, c.rights);
        EXPECT_EQ(refused(file),
                  c.reason.empty() ? "" : (top / c.entry).string() + ": " + c.reason + " (Everyone)");
    }
}
#endif
