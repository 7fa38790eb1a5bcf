// Uses libarchive directly (linked normally: this is test code).
#include "archive.h"  // this folder's, not the library's

#include <archive.h>
#include <archive_entry.h>
#include <zstd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace tovik::test {
namespace {

// Compresses what it is given into one zstd frame, handing the output to
// `sink` as it comes. Done here rather than by libarchive's zstd filter,
// which some builds (the Windows one) can only run as an external program.
class ZstdSink {
public:
    // Members are initialised in declaration order, so sink_ and stream_ are set before the body
    // runs. ZSTD_createCStream returns null when it cannot allocate, which is why the stream is
    // tested before a parameter is set on it.
    ZstdSink(std::function<void(const void*, std::size_t)> sink, int level)
        : sink_(std::move(sink)), stream_(ZSTD_createCStream()), out_(ZSTD_CStreamOutSize()) {
        if (!stream_) throw std::runtime_error("zstd: out of memory");
        check(ZSTD_CCtx_setParameter(stream_, ZSTD_c_compressionLevel, level));
    }
    ~ZstdSink() { ZSTD_freeCStream(stream_); }
    // The object owns stream_ and frees it in its destructor, so a copy would free the same stream
    // twice.
    ZstdSink(const ZstdSink&) = delete;
    ZstdSink& operator=(const ZstdSink&) = delete;

    // One call to pump may take only part of the input, so it repeats until all is consumed. zstd
    // may hold the data back, so a write need not reach the sink at once.
    void write(const void* data, std::size_t size) {
        ZSTD_inBuffer in{data, size, 0};
        while (in.pos < in.size) pump(in, ZSTD_e_continue);
    }
    // Ends the frame. With ZSTD_e_end the result is zero only when everything held back has been
    // flushed, and one output buffer may be too small for that, hence the loop.
    void finish() {
        ZSTD_inBuffer in{nullptr, 0, 0};
        while (pump(in, ZSTD_e_end) != 0) {
        }
    }

private:
    // Runs one compression step and advances in.pos by what was consumed. The output buffer is
    // reused by the next step, so the sink must be done with the bytes when it returns.
    std::size_t pump(ZSTD_inBuffer& in, ZSTD_EndDirective mode) {
        ZSTD_outBuffer out{out_.data(), out_.size(), 0};
        std::size_t left = check(ZSTD_compressStream2(stream_, &out, &in, mode));
        if (out.pos > 0) sink_(out_.data(), out.pos);
        return left;
    }
    static std::size_t check(std::size_t r) {
        if (ZSTD_isError(r)) throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(r));
        return r;
    }

    std::function<void(const void*, std::size_t)> sink_;
    ZSTD_CStream* stream_;
    std::vector<char> out_;
};

class Writer {
public:
    // Output to `sink` (bytes as they come), zstd at `level`, or the plain
    // tar stream without compression.
    Writer(std::function<void(const void*, std::size_t)> sink, int level, bool compress = true) {
        // Just one of zstd_ and raw_ is set. write_cb and close() tell the two modes apart by
        // whether zstd_ holds a value.
        if (compress)
            zstd_.emplace(std::move(sink), level);
        else
            raw_ = std::move(sink);
        a_ = archive_write_new();
        archive_write_set_format_pax_restricted(a_);
        // Names are UTF-8 bytes on every host and go into the archive as
        // they are, not converted from the locale's code page.
        check(archive_write_set_format_option(a_, "pax", "hdrcharset", "BINARY"));
        // No padding of the last block: the tar ends with its two end blocks.
        archive_write_set_bytes_in_last_block(a_, 1);
        // libarchive keeps this pointer and hands it back to write_cb, so the Writer must stay at
        // its address while the archive is open.
        check(archive_write_open(a_, this, nullptr, &Writer::write_cb, nullptr));
    }
    // Freeing an archive that is still open closes it first, which can call write_cb. That works
    // here because zstd_ and raw_ are destroyed only after this body. It does not end the zstd
    // frame; only close() does.
    ~Writer() { archive_write_free(a_); }

    // Writes one header and, for a regular file, its content. The content of other types is
    // ignored, and the link is used only for symlinks and hard links.
    void add(const ArchiveEntry& e) {
        archive_entry* entry = archive_entry_new();
        archive_entry_copy_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
        // An entry without a time gets a fixed one rather than the current time, so the same
        // entries give the same headers on every run.
        archive_entry_set_mtime(entry, e.mtime.value_or(1'600'000'000), 0);
        switch (e.type) {
            case ArchiveEntry::Type::file:
                archive_entry_set_filetype(entry, AE_IFREG);
                // The size goes into the header, which is written before the data, so it must be
                // known by then.
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
                break;
            case ArchiveEntry::Type::directory:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case ArchiveEntry::Type::symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_copy_symlink(entry, e.link.c_str());
                break;
            case ArchiveEntry::Type::hardlink:
                // A hard link is a regular-file entry with a link target. No size is set, as no
                // data follows it.
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_copy_hardlink(entry, e.link.c_str());
                break;
            case ArchiveEntry::Type::fifo:
                archive_entry_set_filetype(entry, AE_IFIFO);
                break;
            case ArchiveEntry::Type::char_device:
            case ArchiveEntry::Type::block_device:
                archive_entry_set_filetype(entry,
                                           e.type == ArchiveEntry::Type::char_device ? AE_IFCHR : AE_IFBLK);
                archive_entry_set_rdevmajor(entry, 1);
                archive_entry_set_rdevminor(entry, 3);
                break;
        }
        check(archive_write_header(a_, entry));
        archive_entry_free(entry);
        // archive_write_data returns a byte count or a negative code. Passing ARCHIVE_FATAL to
        // check() turns a failure into an exception with the archive's error text.
        if (e.type == ArchiveEntry::Type::file && !e.content.empty())
            if (archive_write_data(a_, e.content.data(), e.content.size()) < 0) check(ARCHIVE_FATAL);
    }

    // A regular file whose content comes from `fill` in pieces.
    void add_streamed(const std::string& path, std::uint64_t size,
                      const std::function<void(std::string&, std::size_t)>& fill) {
        archive_entry* entry = archive_entry_new();
        archive_entry_copy_pathname(entry, path.c_str());
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_mtime(entry, 1'600'000'000, 0);
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(size));
        check(archive_write_header(a_, entry));
        archive_entry_free(entry);
        std::string piece;
        for (std::uint64_t done = 0; done < size;) {
            // Pieces are at most 1 MiB: a size of 2.5 MiB gives two full pieces and one of half a
            // MiB. fill must leave at least n bytes in piece, since n bytes are read from it. A
            // size of 0 never calls fill.
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, 1 << 20));
            fill(piece, n);
            if (archive_write_data(a_, piece.data(), n) < 0) check(ARCHIVE_FATAL);
            done += n;
        }
    }

    // Call once after the last entry. Closing the archive pushes its remaining bytes and the end
    // blocks through write_cb, so the zstd frame may be ended only afterwards.
    void close() {
        check(archive_write_close(a_));
        if (zstd_) zstd_->finish();
    }

private:
    // No exception may cross libarchive's C frames: its text becomes the
    // archive's error, which check() throws once the library has returned.
    static la_ssize_t write_cb(struct archive* a, void* self, const void* buffer, size_t size) {
        try {
            auto& writer = *static_cast<Writer*>(self);
            if (writer.zstd_)
                writer.zstd_->write(buffer, size);
            else
                writer.raw_(buffer, size);
            return static_cast<la_ssize_t>(size);
        } catch (const std::exception& e) {
            archive_set_error(a, -1, "%s", e.what());
            return -1;
        }
    }
    // libarchive's codes fall as they get worse: ARCHIVE_WARN (-20) passes, while ARCHIVE_FAILED
    // (-25) and ARCHIVE_FATAL (-30) throw. The error text can be null.
    void check(int r) {
        if (r < ARCHIVE_WARN) {
            const char* text = archive_error_string(a_);
            throw std::runtime_error(std::string("archive writer: ") + (text ? text : "error"));
        }
    }

    std::optional<ZstdSink> zstd_;
    std::function<void(const void*, std::size_t)> raw_;
    struct archive* a_;
};

// Entry names are UTF-8 on every host.
std::string utf8(const std::u8string& text) { return std::string(text.begin(), text.end()); }

// The returned function holds a reference, so the stream must outlive the Writer using it. Callers
// declare the file first for that reason.
std::function<void(const void*, std::size_t)> to_file(std::ofstream& file) {
    return [&file](const void* p, std::size_t n) {
        file.write(static_cast<const char*>(p), static_cast<std::streamsize>(n));
    };
}

}  // namespace

ArchiveEntry file_entry(std::string path, std::string content, int mode) {
    return ArchiveEntry{std::move(path), ArchiveEntry::Type::file, std::move(content), {}, mode, {}};
}
ArchiveEntry directory_entry(std::string path, int mode) {
    return ArchiveEntry{std::move(path), ArchiveEntry::Type::directory, {}, {}, mode, {}};
}
ArchiveEntry symlink_entry(std::string path, std::string target) {
    return ArchiveEntry{std::move(path), ArchiveEntry::Type::symlink, {}, std::move(target), 0777, {}};
}
ArchiveEntry hardlink_entry(std::string path, std::string target) {
    return ArchiveEntry{std::move(path), ArchiveEntry::Type::hardlink, {}, std::move(target), 0644, {}};
}

// For types that need neither content nor a link, such as a fifo or a device.
ArchiveEntry special_entry(std::string path, ArchiveEntry::Type type) {
    return ArchiveEntry{std::move(path), type, {}, {}, 0666, {}};
}

std::string make_tar_zst(const std::vector<ArchiveEntry>& entries, int level) {
    std::string bytes;
    Writer writer([&](const void* p, std::size_t n) { bytes.append(static_cast<const char*>(p), n); }, level);
    for (const auto& e : entries) writer.add(e);
    writer.close();
    return bytes;
}

// Builds the plain tar first, then compresses it in slices, one frame for each entry and a last
// one for the end blocks: three entries give four frames. Joined in order, the frames decompress
// to the whole tar.
std::vector<std::string> make_tar_zst_frames(const std::vector<ArchiveEntry>& entries, int level) {
    std::string tar;
    Writer writer([&](const void* p, std::size_t n) { tar.append(static_cast<const char*>(p), n); }, level,
                  false);
    for (const auto& e : entries) writer.add(e);
    writer.close();

    // Each header says how many data blocks follow it; extension headers
    // (pax "x" and "g", long names "L" and "K") belong to the entry after them.
    constexpr std::size_t block = 512;
    auto frame = [level](std::string_view piece) {
        // ZSTD_compressBound is the largest size the result can have, so the single call has room
        // enough; the unused tail is cut off below.
        std::string out(ZSTD_compressBound(piece.size()), '\0');
        std::size_t n = ZSTD_compress(out.data(), out.size(), piece.data(), piece.size(), level);
        if (ZSTD_isError(n)) throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(n));
        out.resize(n);
        return out;
    };
    std::vector<std::string> frames;
    // start is where the current frame begins, at is the header being read. The loop stops at the
    // first all-zero block, which marks the end of the tar.
    std::size_t start = 0, at = 0;
    while (at + block <= tar.size() && tar.compare(at, block, std::string(block, '\0')) != 0) {
        // The size is octal text in 12 bytes at offset 124, ended by a space or a NUL:
        // "00000001274" is 700. The separator string is given its length because the NUL would
        // otherwise end it.
        const std::string size_field = tar.substr(at + 124, 12);
        const std::size_t size =
            std::stoull(size_field.substr(0, size_field.find_first_of(std::string(" \0", 2))), nullptr, 8);
        const char type = tar[at + 156];
        // Data is padded to whole blocks: 700 bytes take two, so at moves by 512 + 1024 = 1536. An
        // entry without data moves it by 512.
        at += block + (size + block - 1) / block * block;
        // start stays where it is, so the next frame covers the extension header, its data and the
        // entry it describes.
        if (type == 'x' || type == 'g' || type == 'L' || type == 'K') continue;
        frames.push_back(frame(std::string_view(tar).substr(start, at - start)));
        start = at;
    }
    frames.push_back(frame(std::string_view(tar).substr(start)));
    return frames;
}

// Packs what is below dir under paths relative to it, in the order the file system lists it; dir
// itself gets no entry. Anything other than a symlink, directory or regular file is left out.
void pack_directory(const std::filesystem::path& dir, const std::filesystem::path& out, int level) {
    namespace fs = std::filesystem;
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    if (!file) throw std::runtime_error("cannot write " + out.string());
    Writer writer(to_file(file), level);
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        std::string path = utf8(it->path().lexically_relative(dir).generic_u8string());
        // This is the status of the link itself. status() would follow it, and a link would be
        // packed as a copy of its target.
        auto status = it->symlink_status();
        auto mode = static_cast<int>(status.permissions() & fs::perms::mask);
        if (fs::is_symlink(status)) {
            writer.add(ArchiveEntry{path,
                                    ArchiveEntry::Type::symlink,
                                    {},
                                    utf8(fs::read_symlink(it->path()).generic_u8string()),
                                    mode,
                                    {}});
        } else if (fs::is_directory(status)) {
            writer.add(ArchiveEntry{path + "/", ArchiveEntry::Type::directory, {}, {}, mode, {}});
        } else if (fs::is_regular_file(status)) {
            std::ifstream in(it->path(), std::ios::binary);
            std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            writer.add(ArchiveEntry{path, ArchiveEntry::Type::file, std::move(content), {}, mode, {}});
        }
    }
    writer.close();
}

// Here bytes is the total content of the files under lib, before compression and without the two
// fixed entries. With 0 only those two are written.
void generate_archive(const std::filesystem::path& out, std::uint64_t bytes, int level) {
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    if (!file) throw std::runtime_error("cannot write " + out.string());
    Writer writer(to_file(file), level);
    // The fixed seed makes names, sizes and content the same on each run. Sizes and content draw
    // from this one generator, so changing the order of the draws changes the archive.
    std::mt19937_64 random(42);
    // Text-like content: words from a small vocabulary with random numbers,
    // which zstd compresses roughly 3 to 5 times, like program files.
    static const char* words[] = {"class ", "return ", "value",  "(",     ")",      ";\n",    "{\n",
                                  "}\n",    "int ",    "const ", "std::", "string", "vector", "if ",
                                  "for ",   "= ",      "+ ",     "data",  "size",   "  "};
    auto fill = [&](std::string& piece, std::size_t n) {
        piece.clear();
        while (piece.size() < n) {
            // One draw serves three choices: the word, whether a number follows (about one time in
            // seven), and that number, which is below 2^24.
            std::uint64_t r = random();
            piece += words[r % 20];
            if ((r >> 8) % 7 == 0) piece += std::to_string(r >> 40);
        }
        // The last word may overshoot, so the piece is cut to exactly the n bytes that
        // add_streamed writes.
        piece.resize(n);
    };
    // Usable as any kind of artefact: a runtime launcher that does nothing
    // and the workspace server's argument file.
    writer.add(file_entry("argfile.txt", "-Xmx512m\n-cp\nlib\n"));
    writer.add(file_entry("bin/java", "#!/bin/sh\nexit 0\n", 0755));
    std::uint64_t done = 0;
    for (int index = 0; done < bytes; ++index) {
        // A file has from 4096 to 4198399 bytes, but the last is cut to what remains, so the sizes
        // add up to exactly bytes.
        std::uint64_t size = std::min<std::uint64_t>(bytes - done, 4096 + random() % (4 << 20));
        std::string dir = "lib/part" + std::to_string(index % 16) + "/";
        // Files go round 16 directories, so file 17 lands in lib/part1/. Each directory's entry is
        // written just before its first file, in the first 16 rounds.
        if (index < 16) writer.add(directory_entry(dir));
        writer.add_streamed(dir + "file" + std::to_string(index) + ".bin", size, fill);
        done += size;
    }
    writer.close();
}

}  // namespace tovik::test
