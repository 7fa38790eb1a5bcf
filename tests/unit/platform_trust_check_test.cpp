// The trust check of the platform layer: owners, modes (POSIX) and access
// lists (Windows) of each entry on the way down, and the read that checks
// the file it opened.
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
std::string refused(const fs::path& top, const fs::path& target) {
    auto found = find_untrusted(top, target);
    if (!found) return "error: " + found.error().message();
    if (!*found) return "";
    return (*found)->path.string() + ": " + (*found)->reason;
}

}  // namespace

#ifndef _WIN32
// Each row changes one entry of top/a/b/file; the first entry refused on
// the way down is named, and a missing entry ends the walk.
TEST(TrustCheck, NamesTheFirstEntryNobodyElseMayChange) {
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        std::function<void(const fs::path& top)> change;
        std::string entry;  // below top, "" for none refused
        std::string reason;
        bool needs_root = false;
    };
    const Case cases[] = {
        {"all ours", [](const fs::path&) {}, "", ""},
        {"group may write a directory", [](const fs::path& t) { ::chmod((t / "a").c_str(), 0775); }, "a",
         "it is writable by its group"},
        {"others may write the file", [](const fs::path& t) { ::chmod((t / "a/b/file").c_str(), 0646); },
         "a/b/file", "it is writable by other users"},
        {"a sticky directory anyone may write",
         [](const fs::path& t) { ::chmod((t / "a/b").c_str(), 01777); }, "", ""},
        {"a sticky file is no directory", [](const fs::path& t) { ::chmod((t / "a/b/file").c_str(), 01666); },
         "a/b/file", "it is writable by other users"},
        {"the top itself", [](const fs::path& t) { ::chmod(t.c_str(), 0777); }, ".",
         "it is writable by other users"},
        {"missing below a sound directory", [](const fs::path& t) { fs::remove_all(t / "a/b"); }, "", ""},
        {"a link of ours to a directory of ours",
         [](const fs::path& t) {
             fs::rename(t / "a/b", t / "elsewhere");
             fs::create_directory_symlink(t / "elsewhere", t / "a/b");
         },
         "", ""},
        {"a link of ours to a directory others may write",
         [](const fs::path& t) {
             fs::rename(t / "a/b", t / "elsewhere");
             ::chmod((t / "elsewhere").c_str(), 0777);
             fs::create_directory_symlink(t / "elsewhere", t / "a/b");
         },
         "a/b", "it is writable by other users"},
        {"another user's directory",
         [](const fs::path& t) { ASSERT_EQ(::chown((t / "a/b").c_str(), 65534, 65534), 0); }, "a/b",
         "it belongs to another user (uid 65534)", true},
        {"another user's sticky directory",
         [](const fs::path& t) {
             ::chmod((t / "a").c_str(), 01777);
             ASSERT_EQ(::chown((t / "a").c_str(), 65534, 65534), 0);
         },
         "a", "it belongs to another user (uid 65534)", true},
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
        const fs::path top = dir / "top";
        write_file(top / "a/b/file", "x");
        for (const char* d : {"", "a", "a/b"}) ::chmod((top / d).c_str(), 0755);
        ::chmod((top / "a/b/file").c_str(), 0644);
        c.change(top);
        const std::string expected =
            c.entry.empty() ? "" : (c.entry == "." ? top : top / c.entry).string() + ": " + c.reason;
        const std::string found = refused(top, top / "a/b/file");
        if (expected.empty())
            EXPECT_EQ(found, "");
        else
            EXPECT_EQ(found.substr(0, expected.size()), expected) << found;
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

// Grants Everyone the right to write `path`, beside what it has.
void let_everyone_write(const fs::path& path) {
    constexpr DWORD done = ERROR_SUCCESS;
    PACL old_dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, &old_dacl, nullptr, &descriptor),
              done);
    EXPLICIT_ACCESSW grant{};
    grant.grfAccessPermissions = FILE_GENERIC_WRITE;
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

}  // namespace

// What the system (or Wine) keeps of access lists: a folder and a file
// made as usual are trusted; once Everyone may write one, it is named.
TEST(TrustCheck, AnAccessListThatLetsOthersWriteIsNamed) {
    TempDir dir;
    const fs::path top = dir / "top";
    const fs::path file = top / "a" / "file";
    write_file(file, "x");
    EXPECT_EQ(refused(top, file), "");
    auto read = read_trusted_file(file, 64);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_FALSE(read->untrusted);

    let_everyone_write(file);
    EXPECT_EQ(refused(top, file), file.string() + ": its access list lets another user write it (Everyone)");
    read = read_trusted_file(file, 64);
    ASSERT_TRUE(read.ok()) << read.error().message();
    ASSERT_TRUE(read->untrusted);
    EXPECT_EQ(read->content, "");

    let_everyone_write(top / "a");
    EXPECT_EQ(refused(top, file),
              (top / "a").string() + ": its access list lets another user write it (Everyone)");
}
#endif
