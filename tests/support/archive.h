// Real .tar.zst archives for tests, stand-ins and benchmarks: arbitrary
// entries (also hostile ones), whole directory trees, or large generated
// content written straight to a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovik::test {

struct ArchiveEntry {
    enum class Type { file, directory, symlink, hardlink, fifo, char_device, block_device };
    std::string path;  // written as is: may be absolute or hold ".."
    Type type = Type::file;
    std::string content;                // files
    std::string link;                   // link target (symbolic or hard)
    int mode = 0644;                    // permission bits
    std::optional<std::int64_t> mtime;  // seconds since the epoch
};

ArchiveEntry file_entry(std::string path, std::string content, int mode = 0644);
ArchiveEntry directory_entry(std::string path, int mode = 0755);
ArchiveEntry symlink_entry(std::string path, std::string target);
ArchiveEntry hardlink_entry(std::string path, std::string target);
// A FIFO or device entry (no data; devices are 1:3, the null device). Tar
// has no socket entries.
ArchiveEntry special_entry(std::string path, ArchiveEntry::Type type);

// The archive's bytes (pax tar, zstd at `level`).
std::string make_tar_zst(const std::vector<ArchiveEntry>& entries, int level = 3);

// The same archive as zstd frames of their own: one per entry, then one
// for the end-of-archive blocks. Joined, they are a valid archive; cut
// between two of them, the zstd stream is whole and the tar stream ends
// between entries.
std::vector<std::string> make_tar_zst_frames(const std::vector<ArchiveEntry>& entries, int level = 3);

// Every file, directory and symbolic link below `dir`, with paths relative
// to it, written to `out`.
void pack_directory(const std::filesystem::path& dir, const std::filesystem::path& out, int level = 3);

// `bytes` of file content (files of varied sizes, compressible about as
// well as program files) in a few hundred files, plus "argfile.txt" and a
// "bin/java" that exits at once, written to `out` as it is made, so memory
// stays small whatever the size.
void generate_archive(const std::filesystem::path& out, std::uint64_t bytes, int level = 3);

}  // namespace tovik::test
