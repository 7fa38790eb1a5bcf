// Unpacking real .tar.zst archives fed through a byte stream, the way the
// download feeds them.
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "artefact/unpack.h"
#include "artefact/zstd_decoder.h"
#include "http/http.h"
#include "support/archive.h"
#include "support/files.h"
#include "support/memory_stream.h"
#include "support/temp_dir.h"

namespace tovik::artefact {
namespace {
namespace fs = std::filesystem;
using test::directory_entry;
using test::file_entry;
using test::hardlink_entry;
using test::MemoryStream;
using test::symlink_entry;

Status unpack(ByteStream& stream, const fs::path& dir) {
    auto decoder = ZstdDecoder::create(stream);
    if (!decoder) return decoder.error();
    ZstdDecoder& source = **decoder;
    ChunkPipe chunks([&source](char* b, std::size_t n) { return source.read(b, n); });
    return unpack_tar(chunks, fs::canonical(dir));
}

Status unpack(std::string bytes, const fs::path& dir, std::size_t step = 1 << 20) {
    MemoryStream stream(std::move(bytes), step);
    return unpack(stream, dir);
}

#ifndef _WIN32
bool writable(const fs::path& p) {
    return (fs::status(p).permissions() & fs::perms::owner_write) != fs::perms::none;
}
#endif

TEST(Unpack, WritesFilesLinksTimesAndModes) {
    test::TempDir temp;
    fs::create_directory(temp / "out");
    auto locked = file_entry("bin/java", "#!/bin/sh\n", 0555);
    locked.mtime = 1'234'567'890;
    const std::string archive = test::make_tar_zst({
        file_entry("lib/a.txt", "alpha"),
        file_entry("lib/na\u00efve-\u65e5\u672c.txt", "utf-8 name"),
        locked,
        symlink_entry("lib/link", "a.txt"),
        hardlink_entry("lib/hard", "lib/a.txt"),
        file_entry("/rooted/file", "root dropped"),
        directory_entry("lib/", 0755),
        directory_entry("frozen/", 0555),
    });
    // Small reads as well as large ones: the decoder refills its input often.
    for (std::size_t step : {std::size_t{1} << 20, std::size_t{7}}) {
        fs::path out = temp / ("out" + std::to_string(step));
        fs::create_directory(out);
        ASSERT_TRUE(unpack(archive, out, step).ok()) << step;
        EXPECT_EQ(test::read_file(out / "lib/a.txt"), "alpha");
        EXPECT_EQ(test::read_file(out / fs::path(u8"lib/na\u00efve-\u65e5\u672c.txt")), "utf-8 name");
        if (test::can_make_symlinks(out)) {
            EXPECT_EQ(fs::read_symlink(out / "lib/link"), "a.txt");
        }
        EXPECT_TRUE(fs::equivalent(out / "lib/hard", out / "lib/a.txt"));
        EXPECT_EQ(test::read_file(out / "rooted/file"), "root dropped");
#ifndef _WIN32
        // Windows has no mode bits to give: files and folders stay writable.
        EXPECT_FALSE(writable(out / "bin/java"));
        EXPECT_TRUE((fs::status(out / "bin/java").permissions() & fs::perms::owner_exec) != fs::perms::none);
#endif
        EXPECT_EQ(fs::last_write_time(out / "bin/java").time_since_epoch(),
                  fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(1'234'567'890))
                      .time_since_epoch());
        // Directory modes come last, so the read-only directory was filled.
        EXPECT_TRUE(fs::is_directory(out / "frozen"));
#ifndef _WIN32
        EXPECT_FALSE(writable(out / "frozen"));
#endif
        fs::permissions(out / "frozen", fs::perms::owner_all, fs::perm_options::add);
    }
}

TEST(Unpack, HostileEntriesWriteNothingOutside) {
    struct Case {
        const char* name;
        std::vector<test::ArchiveEntry> entries;
        bool fails;  // skipped entries are no failure; escaping ones are
    };
    const Case cases[] = {
        {"parent component", {file_entry("../evil", "x"), file_entry("ok", "y")}, false},
        {"deep parent component", {file_entry("a/../../evil", "x"), file_entry("ok", "y")}, false},
        // Skipping it would leave a file out that the artefact relies on.
        {"hard link to a parent", {hardlink_entry("h", "../victim"), file_entry("ok", "y")}, true},
        {"file through a link leading out", {symlink_entry("up", ".."), file_entry("up/evil", "x")}, true},
        {"file through an absolute link",
         {symlink_entry("abs", "OUTSIDE"), file_entry("abs/evil", "x")},
         true},
        {"hard link through a link leading out",
         {symlink_entry("up", ".."), hardlink_entry("h", "up/victim"), file_entry("ok", "y")},
         true},
    };
    for (const auto& c : cases) {
        test::TempDir temp;
        fs::create_directory(temp / "in");
        test::write_file(temp / "victim", "untouched");
        std::vector<test::ArchiveEntry> entries = c.entries;
        for (auto& e : entries)
            if (e.link == "OUTSIDE") e.link = temp.path().string();
        Status status = unpack(test::make_tar_zst(entries), temp / "in");
        // Where no link can be made, a link entry makes nothing and what
        // follows it stays inside.
        if (test::can_make_symlinks(temp.path()) || !c.fails) {
            EXPECT_EQ(!status.ok(), c.fails)
                << c.name << ": " << (status.ok() ? "" : status.error().full_chain());
        }
        EXPECT_FALSE(fs::exists(temp / "evil")) << c.name;
        EXPECT_EQ(test::read_file(temp / "victim"), "untouched") << c.name;
        if (!c.fails) {
            EXPECT_EQ(test::read_file(temp / "in/ok"), "y") << c.name;
        }
        std::error_code ignored;
        EXPECT_FALSE(fs::exists(temp / "in/h", ignored) && fs::equivalent(temp / "in/h", temp / "victim"))
            << c.name;
    }
}

// A header block of the oldest tar form (v7), the one in which a name may
// be empty; with `body` and the end blocks when it is the last one.
std::string v7_block(std::string_view name, char type, std::string_view body = {},
                     std::string_view link = {}) {
    std::string block(512, '\0');
    name.copy(block.data(), 100);
    std::snprintf(&block[100], 8, "%07o", 0644);
    std::snprintf(&block[108], 8, "%07o", 0);
    std::snprintf(&block[116], 8, "%07o", 0);
    std::snprintf(&block[124], 12, "%011zo", body.size());
    std::snprintf(&block[136], 12, "%011o", 0);
    block[156] = type;
    link.copy(&block[157], 100);
    std::fill_n(&block[148], 8, ' ');
    unsigned sum = 0;
    for (unsigned char c : block) sum += c;
    std::snprintf(&block[148], 8, "%06o", sum);
    std::string data(body);
    data.resize((body.size() + 511) / 512 * 512, '\0');
    return block + data;
}

std::string zstd_of(const std::string& tar) {
    std::string packed(ZSTD_compressBound(tar.size()), '\0');
    packed.resize(ZSTD_compress(packed.data(), packed.size(), tar.data(), tar.size(), 3));
    return packed;
}

// An entry whose name is the artefact directory itself would put a file,
// link or nothing at all in its place; only a directory entry may name it.
TEST(Unpack, OnlyADirectoryEntryMayNameTheDirectoryItself) {
    struct Case {
        const char* name;
        std::string archive;
        bool fails;
        const char* message = "would replace the artefact directory itself";
    };
    const std::string end(1024, '\0');
    const Case cases[] = {
        // Found by fuzzing: the nameless entry turned the directory into an
        // empty file.
        {"nameless v7 entry",
         zstd_of(v7_block("../outside/keep", '0', "keep") + v7_block("", '0') +
                 v7_block("hard", '1', {}, "../outside/keep") + end),
         true},
        {"file named \".\"", test::make_tar_zst({file_entry(".", "x")}), true},
        // The tar reader gives no name at all for this one.
        {"file named \"/\"", test::make_tar_zst({file_entry("/", "x")}), true, "without a usable name"},
        {"file named \"./.\"", test::make_tar_zst({file_entry("./.", "x")}), true},
        {"link named \".\"", test::make_tar_zst({symlink_entry(".", "elsewhere")}), true},
        {"directory \".\"", test::make_tar_zst({directory_entry("."), file_entry("ok", "y")}), false},
        {"directory \"./\"", test::make_tar_zst({directory_entry("./"), file_entry("ok", "y")}), false},
    };
    for (const auto& c : cases) {
        test::TempDir temp;
        fs::create_directory(temp / "in");
        fs::create_directory(temp / "outside");
        test::write_file(temp / "outside/keep", "keep");
        Status status = unpack(c.archive, temp / "in");
        EXPECT_EQ(!status.ok(), c.fails)
            << c.name << ": " << (status.ok() ? "" : status.error().full_chain());
        if (c.fails && !status.ok()) {
            EXPECT_NE(status.error().message().find(c.message), std::string::npos)
                << c.name << ": " << status.error().full_chain();
        }
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(temp / "in"))) << c.name;
        EXPECT_EQ(test::read_file(temp / "outside/keep"), "keep") << c.name;
        if (!c.fails) {
            EXPECT_EQ(test::read_file(temp / "in/ok"), "y") << c.name;
        }
    }
}

// Names Windows would change on the way through its plain paths: there the
// unpacking stops at such an entry and names it ("a:b" would otherwise be
// written as "b", "dot." as "dot"); elsewhere they are ordinary names.
TEST(Unpack, NamesWindowsTreatsSpeciallyAreRefusedThere) {
    struct Case {
        const char* name;
        const char* reason;
    };
    const Case cases[] = {
        {"a:b", "\"a:b\" holds the character :"},        {"lib/dot.", "\"dot.\" ends in a dot or a space"},
        {"lib/sp ", "\"sp \" ends in a dot or a space"}, {"aux.txt", "\"aux.txt\" is a device name"},
        {"bin/CON", "\"CON\" is a device name"},
    };
    for (const auto& c : cases) {
        test::TempDir temp;
        fs::create_directory(temp / "out");
        Status status = unpack(
            test::make_tar_zst({file_entry("first", "1"), file_entry(c.name, "x"), file_entry("last", "2")}),
            temp / "out");
#ifdef _WIN32
        ASSERT_FALSE(status.ok()) << c.name;
        EXPECT_EQ(status.error().message(),
                  "archive entry \"" + std::string(c.name) + "\" cannot be written here: " + c.reason);
        EXPECT_FALSE(fs::exists(temp / "out/b")) << c.name;
        EXPECT_FALSE(fs::exists(temp / "out/last")) << c.name;
#else
        ASSERT_TRUE(status.ok()) << c.name << ": " << status.error().full_chain();
        EXPECT_EQ(test::read_file(temp / "out" / c.name), "x");
        EXPECT_EQ(test::read_file(temp / "out/last"), "2");
        (void)c.reason;
#endif
    }
    // A drive with its root is a root like "/": dropped, the rest written.
    test::TempDir temp;
    fs::create_directory(temp / "out");
    ASSERT_TRUE(unpack(test::make_tar_zst({file_entry("C:/abs/file", "kept")}), temp / "out").ok());
#ifdef _WIN32
    EXPECT_EQ(test::read_file(temp / "out/abs/file"), "kept");
#else
    EXPECT_EQ(test::read_file(temp / "out/C:/abs/file"), "kept");
#endif
}

TEST(Unpack, DeviceAndFifoEntriesAreNeverCreated) {
    using Type = test::ArchiveEntry::Type;
    test::TempDir temp;
    const std::string archive = test::make_tar_zst({
        test::special_entry("dev/null", Type::char_device),
        test::special_entry("dev/disk", Type::block_device),
        test::special_entry("pipe", Type::fifo),
        file_entry("after", "y"),
    });
    ASSERT_TRUE(unpack(archive, temp.path()).ok());
    for (const char* name : {"dev/null", "dev/disk", "pipe"}) {
        std::error_code ignored;
        EXPECT_FALSE(fs::exists(fs::symlink_status(temp / name, ignored))) << name;
    }
    EXPECT_EQ(test::read_file(temp / "after"), "y");
}

#ifndef _WIN32
// Three workers unpack at once. The disk writer looks at the process umask
// by setting it to 0 for a moment; that must neither leave it changed nor
// let any file be made while it is 0.
TEST(Unpack, ConcurrentUnpackingKeepsTheUmask) {
    const mode_t previous = ::umask(022);
    std::vector<test::ArchiveEntry> entries;
    for (int i = 0; i < 600; ++i)
        entries.push_back(file_entry("d" + std::to_string(i / 30) + "/f" + std::to_string(i), "x", 0666));
    const std::string archive = test::make_tar_zst(entries);
    test::TempDir temp;
    // The output directories are made first: made beside a running unpack,
    // outside the product's creation lock, they could catch its momentary
    // umask themselves.
    const auto out_dir = [&](int w, int round) {
        return temp / ("w" + std::to_string(w) + "r" + std::to_string(round));
    };
    for (int w = 0; w < 3; ++w)
        for (int round = 0; round < 2; ++round) fs::create_directory(out_dir(w, round));
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (int w = 0; w < 3; ++w)
        workers.emplace_back([&, w] {
            for (int round = 0; round < 2; ++round)
                if (!unpack(archive, out_dir(w, round)).ok()) ++failures;
        });
    for (auto& t : workers) t.join();
    EXPECT_EQ(::umask(previous), 022);
    EXPECT_EQ(failures.load(), 0);
    int wide = 0;
    for (const auto& entry : fs::recursive_directory_iterator(temp.path())) {
        const auto perms = entry.status().permissions();
        if ((perms & (fs::perms::group_write | fs::perms::others_write)) != fs::perms::none) ++wide;
    }
    EXPECT_EQ(wide, 0);
}
#endif

TEST(Unpack, DamagedStreamsAreErrors) {
    const std::string archive =
        test::make_tar_zst({file_entry("a", std::string(300000, 'a')), file_entry("b", "b")});
    struct Case {
        const char* name;
        std::string bytes;
        std::string message;  // empty: any error
    };
    // One 512-byte header, data and the two end blocks fill exactly the
    // first 256 KiB of output; a second, cut-off frame follows them.
    const std::string tail = test::make_tar_zst({file_entry("t", "tail")});
    const std::string padded = test::make_tar_zst({file_entry("a", std::string(262144 - 512 - 1024, 'z'))}) +
                               tail.substr(0, tail.size() - 3);
    std::string corrupt = archive;
    corrupt[corrupt.size() / 2] ^= 0x55;
    const Case cases[] = {
        {"cut in the middle", archive.substr(0, archive.size() / 2), ""},
        // The tar end blocks are already decoded here: only the frame check
        // notices what is missing.
        {"cut in the last bytes", archive.substr(0, archive.size() - 3), "incomplete frame"},
        {"cut after the end blocks", padded, "incomplete frame"},
        // What does not begin like a zstd frame is named for what it is.
        {"empty body", "", "the answer is not a zstd archive (no Content-Type): it is empty"},
        {"not zstd", "this is plain text,\r\nnot an archive",
         "the answer is not a zstd archive (no Content-Type): it begins with "
         "\"this is plain text,\\x0d\\x0anot an archive\""},
        {"three bytes", "\x28\xb5\x2f",
         "the answer is not a zstd archive (no Content-Type): it begins with \"(\\xb5/\""},
        {"corrupt", corrupt, ""},
    };
    for (const auto& c : cases) {
        test::TempDir temp;
        Status status = unpack(c.bytes, temp.path());
        ASSERT_FALSE(status.ok()) << c.name;
        if (!c.message.empty()) {
            EXPECT_EQ(status.error().message(), c.message) << c.name;
        }
    }
}

// A skippable frame (which some tools put first, to carry metadata) may
// begin an archive.
TEST(Unpack, ASkippableFrameMayComeFirst) {
    const std::string archive = test::make_tar_zst({file_entry("a", "after the skippable frame")});
    const std::string skippable = std::string("\x5a\x2a\x4d\x18\x03\x00\x00\x00", 8) + "abc";
    test::TempDir temp;
    Status status = unpack(skippable + archive, temp.path());
    ASSERT_TRUE(status.ok()) << status.error().full_chain();
    EXPECT_EQ(test::read_file(temp / "a"), "after the skippable frame");
}

// A body that ends cleanly between two zstd frames leaves a whole zstd
// stream; only the missing tar end marker shows that entries are missing.
TEST(Unpack, AnArchiveCutBetweenEntriesIsAnError) {
    const std::string long_name = "lib/" + std::string(150, 'n');  // has a pax header of its own
    const std::vector<test::ArchiveEntry> entries = {file_entry("a", std::string(300000, 'a')),
                                                     file_entry("b", "b"), file_entry(long_name, "long"),
                                                     // Ends on a block of zeros, which is no end marker.
                                                     file_entry("zeros", std::string(1024, '\0'))};
    const std::vector<std::string> frames = test::make_tar_zst_frames(entries);
    ASSERT_EQ(frames.size(), entries.size() + 1);
    const auto joined = [&](std::size_t count) {
        std::string bytes;
        for (std::size_t i = 0; i < count; ++i) bytes += frames[i];
        return bytes;
    };
    {
        test::TempDir temp;
        Status whole = unpack(joined(frames.size()), temp.path(), 7);
        ASSERT_TRUE(whole.ok()) << whole.error().full_chain();
        EXPECT_EQ(test::read_file(temp / fs::path(long_name)), "long");
    }
    // The long name's frame without its entry: the stream ends after the
    // pax header, where the reader also stops without a marker.
    std::string pax_only;
    {
        std::string tar(ZSTD_getFrameContentSize(frames[2].data(), frames[2].size()), '\0');
        ASSERT_FALSE(
            ZSTD_isError(ZSTD_decompress(tar.data(), tar.size(), frames[2].data(), frames[2].size())));
        ASSERT_EQ(tar[156], 'x');
        const std::size_t pax_size = std::stoul(tar.substr(124, 11), nullptr, 8);
        tar.resize(512 + (pax_size + 511) / 512 * 512);
        pax_only.resize(ZSTD_compressBound(tar.size()));
        pax_only.resize(ZSTD_compress(pax_only.data(), pax_only.size(), tar.data(), tar.size(), 3));
    }
    struct Case {
        std::string name;
        std::string bytes;
        std::string message;  // empty: any error
    };
    std::vector<Case> cases;
    for (std::size_t count = 1; count < frames.size(); ++count)
        cases.push_back(
            {"after " + std::to_string(count) + " entries", joined(count), "end-of-archive marker"});
    cases.push_back({"after a pax header", joined(2) + pax_only, ""});
    for (const auto& c : cases)
        for (std::size_t step : {std::size_t{7}, std::size_t{1} << 20}) {
            test::TempDir temp;
            Status status = unpack(c.bytes, temp.path(), step);
            ASSERT_FALSE(status.ok()) << c.name;
            EXPECT_NE(status.error().message().find(c.message), std::string::npos)
                << c.name << ": " << status.error().full_chain();
        }
}

// The end marker where a chunk of the decompressed stream ends: the reader
// takes its first block from one chunk and looks for a second in the next.
TEST(Unpack, AnEndMarkerOnAChunkBoundaryIsFound) {
    for (std::size_t content : {std::size_t{131072 - 1024}, std::size_t{131072 - 1536},
                                std::size_t{262144 - 1024}, std::size_t{131072 - 512}}) {
        test::TempDir temp;
        Status status = unpack(test::make_tar_zst({file_entry("a", std::string(content, 'c'))}), temp.path());
        ASSERT_TRUE(status.ok()) << content << ": " << status.error().full_chain();
        EXPECT_EQ(fs::file_size(temp / "a"), content);
    }
}

// Output that ends exactly where a read's buffer ends leaves the decoder
// asked once more after the frame is whole; that is no cut-off. A tar
// archive is whole 512-byte blocks, so such reads are common.
TEST(Unpack, FramesEndingOnAReadBoundaryAreWhole) {
    const std::string archive = test::make_tar_zst({file_entry("a", std::string(300000, 'a'))});
    const auto decode = [&](std::size_t read_size) -> Result<std::size_t> {
        MemoryStream stream(archive, 4096);
        auto decoder = ZstdDecoder::create(stream);
        if (!decoder) return decoder.error();
        std::string buffer(read_size, '\0');
        std::size_t total = 0;
        for (;;) {
            auto got = (*decoder)->read(buffer.data(), buffer.size());
            if (!got || *got == 0) return got ? Result<std::size_t>(total) : got;
            total += *got;
        }
    };
    const auto length = decode(1000);
    ASSERT_TRUE(length.ok()) << length.error().message();
    ASSERT_EQ(*length % 512, 0u);
    for (std::size_t read_size : {std::size_t(512), *length / 2, *length}) {
        const auto decoded = decode(read_size);
        ASSERT_TRUE(decoded.ok()) << read_size << ": " << decoded.error().message();
        EXPECT_EQ(*decoded, *length) << read_size;
    }
}

TEST(Unpack, SourceErrorsComeThroughWhole) {
    test::TempDir temp;
    const std::string archive = test::make_tar_zst({file_entry("a", std::string(1 << 20, 'x'))});
    MemoryStream stream(archive.substr(0, archive.size() / 2), 4096,
                        ChainedError("read timed out", ErrorKind::timeout));
    Status status = unpack(stream, temp.path());
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.error().has_kind(ErrorKind::timeout)) << status.error().full_chain();
}

}  // namespace
}  // namespace tovik::artefact
