// The file services for real, on every host (under Wine for the Windows
// build): trees are removed and walked without following links out of
// them, names Windows treats specially are removed as they were made, and
// paths beyond 260 characters work.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/path.h"
#include "support/links.h"
#include "support/temp_dir.h"

namespace tovik::platform {
namespace {
namespace fs = std::filesystem;

void make_file(const Path& path, std::string_view content) {
    ASSERT_TRUE(platform::create_directories(path.parent_path()).ok()) << path_display(path);
    ASSERT_TRUE(write_file(path, content).ok()) << path_display(path);
}

std::string read_whole(const Path& path) {
    auto content = read_file(path);
    EXPECT_TRUE(content.ok()) << path_display(path) << ": " << (content ? "" : content.error().message());
    return content ? *content : std::string();
}

FileType type_of(const Path& path) {
    auto status = link_status(path);
    return status ? status->type : FileType::other;
}

// Outside the tree: a folder and a file that links inside the tree lead
// to. They must come through every walk and removal of the tree whole.
struct Outside {
    explicit Outside(const test::TempDir& temp) : dir(temp / "outside"), file(dir / "keep.txt") {
        make_file(file, "outside data");
        make_file(dir / "sub/deep.txt", std::string(5000, 'o'));
    }
    void expect_intact() const {
        EXPECT_EQ(read_whole(file), "outside data");
        EXPECT_EQ(read_whole(dir / "sub/deep.txt"), std::string(5000, 'o'));
    }
    Path dir;
    Path file;
};

TEST(FileServices, RemoveTreeRemovesLinksNeverWhatTheyLeadTo) {
    test::TempDir temp;
    const Outside outside(temp);
    const Path tree = temp / "cache/artifacts/.pruning-0123/kvx";
    make_file(tree / "bin/java", std::string(3000, 'j'));
    make_file(tree / "lib/read-only.jar", "jar");
    fs::permissions(tree / "lib/read-only.jar", fs::perms::owner_read);
    fs::permissions(tree / "lib", fs::perms::owner_read | fs::perms::owner_exec);
    // Wine shows a host link to a file as the file itself, and removing it
    // removes what it leads to; a link Windows makes is a reparse point,
    // like the directory link, which Wine shows as such.
    const bool with_file_link = !test::under_wine();
    if (!test::make_directory_link(outside.dir, tree / "dir-link") ||
        (with_file_link && !test::make_file_link(outside.file, tree / "bin/file-link")))
        GTEST_SKIP() << "no links can be made here";
    ASSERT_EQ(type_of(tree / "dir-link"), FileType::link);

    // The walk counts what is in the tree, not what its links lead to.
    std::uintmax_t size = 0;
    std::vector<std::string> names;
    ASSERT_TRUE(walk_tree(tree, [&](const DirectoryEntry& entry) {
                    names.push_back(path_display(entry.path.filename()));
                    if (entry.status.type == FileType::file) size += entry.status.size;
                }).ok());
    EXPECT_EQ(std::count(names.begin(), names.end(), "deep.txt"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "dir-link"), 1);
    EXPECT_EQ(size, 3000u + 3u);

    auto removed = remove_tree(temp / "cache/artifacts/.pruning-0123");
    outside.expect_intact();
    if (test::under_wine()) {
        // Wine removes no host directory link (it removes through it what
        // it can, which here is nothing, as the target is not empty): the
        // removal gives up with an error, and the rest is gone.
        EXPECT_FALSE(removed.ok());
        EXPECT_EQ(type_of(tree / "bin"), FileType::missing);
        EXPECT_EQ(type_of(tree / "lib"), FileType::missing);
    } else {
        EXPECT_TRUE(removed.ok()) << removed.error().message();
        EXPECT_EQ(type_of(temp / "cache/artifacts/.pruning-0123"), FileType::missing);
        EXPECT_EQ(type_of(temp / "cache/artifacts"), FileType::directory);
    }

    // The tree being a link itself: only the link goes.
    ASSERT_TRUE(test::make_directory_link(outside.dir, temp / "cache/whole-link"));
    auto link_removed = remove_tree(temp / "cache/whole-link");
    outside.expect_intact();
    if (!test::under_wine()) {
        EXPECT_TRUE(link_removed.ok()) << link_removed.error().message();
        EXPECT_EQ(type_of(temp / "cache/whole-link"), FileType::missing);
    }
}

// Names Windows changes on the way through its plain paths ("dot." loses
// its dot, "aux.txt" is a device) are made, listed, read and removed as
// written, deep below a path longer than 260 characters; the removal ends.
TEST(FileServices, SpecialNamesAndLongPathsGoThroughAsWritten) {
    test::TempDir temp;
    Path deep = temp.path();
    for (int i = 0; deep.native().size() < 300; ++i) deep /= "long-directory-name-" + std::to_string(i);
    const std::vector<std::string> special = {"dot.", "sp ", "aux.txt", "CON", "plain"};
    for (const auto& name : special) make_file(deep / path_from_utf8(name), name + " content");
    make_file(deep / "dir." / "nul" / "lpt1.log", "");

    auto listed = list_directory(deep);
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    std::vector<std::string> names;
    for (const auto& entry : *listed) names.push_back(path_display(entry.path.filename()));
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = special;
    expected.push_back("dir.");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    for (const auto& name : special) {
        const Path file = deep / path_from_utf8(name);
        EXPECT_EQ(read_whole(file), name + " content") << name;
        auto status = file_status(file);
        ASSERT_TRUE(status.ok()) << name;
        EXPECT_EQ(status->type, FileType::file) << name;
        EXPECT_EQ(status->size, name.size() + 8) << name;
    }

    // Renamed and removed one by one, then the rest as a tree.
    ASSERT_TRUE(rename_path(deep / "dot.", deep / "renamed.").ok());
    EXPECT_EQ(read_whole(deep / "renamed."), "dot. content");
    EXPECT_EQ(type_of(deep / "dot."), FileType::missing);
    ASSERT_TRUE(remove_file(deep / "sp ").ok());
    EXPECT_EQ(type_of(deep / "sp "), FileType::missing);

    const Path top = temp / "long-directory-name-0";
    auto removed = remove_tree(top);
    EXPECT_TRUE(removed.ok()) << removed.error().message();
    EXPECT_EQ(type_of(top), FileType::missing);
}

TEST(FileServices, StatusReadAndWriteReportTheSystemsErrors) {
    test::TempDir temp;
    const Path missing = temp / "missing";
    auto status = file_status(missing / "x");
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->type, FileType::missing);

    auto not_opened = read_file(missing);
    ASSERT_FALSE(not_opened.ok());
    EXPECT_EQ(not_opened.error().kind(), ErrorKind::not_opened);
    EXPECT_NE(not_opened.error().message().find("(os error 2)"), std::string::npos)
        << not_opened.error().message();
    EXPECT_FALSE(remove_file(missing).ok());
    EXPECT_FALSE(rename_path(missing, temp / "elsewhere").ok());
    EXPECT_FALSE(write_file(missing / "x", "text").ok());

    // Over the limit: an error of its own kind, from both reads.
    make_file(temp / "big", std::string(10000, 'b'));
    auto too_big = read_file(temp / "big", 9999);
    ASSERT_FALSE(too_big.ok());
    EXPECT_EQ(too_big.error().kind(), ErrorKind::too_large);
    auto whole = read_file(temp / "big", 10000);
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    EXPECT_EQ(whole->size(), 10000u);
    auto too_big_regular = read_regular_file(temp / "big", 9999);
    ASSERT_FALSE(too_big_regular.ok());
    EXPECT_EQ(too_big_regular.error().kind(), ErrorKind::too_large);
    EXPECT_EQ(read_regular_file(missing, 10).error().kind(), ErrorKind::not_opened);

    // Written over in place, shorter than before; created anew where missing.
    ASSERT_TRUE(write_file(temp / "big", "short").ok());
    EXPECT_EQ(read_whole(temp / "big"), "short");

    // A file where a directory must be made.
    EXPECT_FALSE(platform::create_directories(temp / "big" / "sub").ok());
    EXPECT_TRUE(platform::create_directories(temp / "made/a/b").ok());
    EXPECT_TRUE(platform::create_directories(temp / "made/a/b").ok());
    EXPECT_EQ(type_of(temp / "made/a/b"), FileType::directory);

    EXPECT_TRUE(remove_tree(missing).ok());
}

}  // namespace
}  // namespace tovik::platform
