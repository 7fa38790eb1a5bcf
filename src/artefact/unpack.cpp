#include "artefact/unpack.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>

#include "artefact/archive_api.h"
#include "artefact/cache_trust.h"
#include "base/os_error.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/path.h"

namespace tovik::artefact {
namespace {

using archive::NativeChar;

// There is no target-directory option and the working directory is shared
// by all workers, so every name is made into a path below `dir`: a leading
// root is dropped; a name with a ".." component gives nothing (skipped).
std::optional<std::filesystem::path> below(const std::filesystem::path& dir, const NativeChar* name) {
    std::filesystem::path relative = std::filesystem::path(name).relative_path();
    for (const auto& part : relative)
        if (part == "..") return std::nullopt;
    return dir / relative;
}

// Whether a name stands for the directory the archive is unpacked into
// ("", "/", ".", "./."): only a directory entry may do that, to set its
// time; any other entry there would replace the whole artefact.
bool names_the_directory_itself(const NativeChar* name) {
    for (const auto& part : std::filesystem::path(name).relative_path())
        if (!part.empty() && part != ".") return false;
    return true;
}

// Tar works in blocks of 512 bytes; the archive ends with (at least) one
// block of zeros where the next header would be.
constexpr std::size_t tar_block = 512;

struct ReadContext {
    ReadContext(const archive::Api& library, ChunkPipe& pipe) : api(library), chunks(pipe) {}

    const archive::Api& api;
    ChunkPipe& chunks;
    std::optional<ChainedError> error;  // the stream's own error, kept whole

    // What the reader was given so far: `fed` bytes, the last of which are
    // `current` (still valid: the pipe holds a chunk until the next one is
    // asked for) and, before it, a copy of up to two blocks in `before`.
    std::uint64_t fed = 0;
    std::span<const char> current;
    std::array<char, 2 * tar_block> before{};
    std::size_t before_size = 0;

    // Keeps the end of `current` before the pipe takes it back.
    void keep_tail_of_current() {
        const std::size_t from_current = std::min(current.size(), before.size());
        const std::size_t kept = std::min(before_size, before.size() - from_current);
        std::copy(before.begin() + static_cast<std::ptrdiff_t>(before_size - kept),
                  before.begin() + static_cast<std::ptrdiff_t>(before_size), before.begin());
        std::copy(current.end() - static_cast<std::ptrdiff_t>(from_current), current.end(),
                  before.begin() + static_cast<std::ptrdiff_t>(kept));
        before_size = kept + from_current;
        current = {};
    }

    // Whether the block at `position` of the stream was given and is all
    // zeros. The reader asks for more only while it lacks bytes, and at the
    // end it looks at most two blocks past the position of the end marker,
    // so a marker always lies within the two kept blocks and `current`.
    bool zero_block_at(std::uint64_t position) const {
        if (position + tar_block > fed) return false;
        const std::uint64_t window_start = fed - current.size() - before_size;
        if (position < window_start) return false;
        std::size_t at = static_cast<std::size_t>(position - window_start);
        for (std::size_t i = 0; i < tar_block; ++i, ++at) {
            const char c = at < before_size ? before[at] : current[at - before_size];
            if (c != 0) return false;
        }
        return true;
    }
};

la_ssize_t read_chunk(struct archive* reader, void* data, const void** buffer) {
    auto& context = *static_cast<ReadContext*>(data);
    context.keep_tail_of_current();
    auto chunk = context.chunks.next();
    if (!chunk) {
        context.error = chunk.error();
        context.api.archive_set_error(reader, EIO, "%s", chunk.error().message().c_str());
        return ARCHIVE_FATAL;
    }
    context.current = *chunk;
    context.fed += chunk->size();
    *buffer = chunk->data();
    return static_cast<la_ssize_t>(chunk->size());
}

// Device, FIFO and socket entries have no place in an artefact, and a
// device node made as root would be a way around every other rule.
bool is_special(const archive::Api& api, archive_entry* entry) {
    switch (api.archive_entry_filetype(entry)) {
        case AE_IFCHR:
        case AE_IFBLK:
        case AE_IFIFO:
        case AE_IFSOCK:
            return true;
        default:
            return false;
    }
}

// Nothing in the cache is writable by others, whatever the archive says
// (the umask, which could do it, is the caller's and may be 0).
void take_write_from_others(const archive::Api& api, archive_entry* entry) {
    auto perm = api.archive_entry_perm(entry);
    api.archive_entry_set_perm(entry, static_cast<decltype(perm)>(perm & ~0022));
}

ChainedError library_error(const archive::Api& api, struct archive* a, std::string_view what) {
    const char* text = api.archive_error_string(a);
    return ChainedError(text != nullptr ? std::string(text) : std::string(what));
}

// A failure of the disk writer at `path`: the path, the library's text
// ("Write failed"), caused by the system's own error (a full disk) where
// the library kept one.
ChainedError writer_error(const archive::Api& api, struct archive* writer, std::string_view what,
                          const std::filesystem::path& path) {
    ChainedError error = library_error(api, writer, what);
    const int code = api.archive_errno(writer);
    if (code > 0) error = errno_error(code).with_context(error.message());
    return with_disk_full_hint(
        error.with_context("Unable to write " + log::debug_form(platform::path_display(path))));
}

// One unpacking: the reader fed from the chunks, the disk writer, and the
// directory that every entry goes below.
class Unpacking {
public:
    Unpacking(const archive::Api& api, ChunkPipe& chunks, const std::filesystem::path& dir)
        : api_(api), context_(api, chunks), dir_(dir), sync_(dir) {}
    ~Unpacking() {
        if (reader_) api_.archive_read_free(reader_);
        if (writer_) api_.archive_write_free(writer_);
    }
    Unpacking(const Unpacking&) = delete;
    Unpacking& operator=(const Unpacking&) = delete;

    [[nodiscard]] Status open_archives() {
        TOVIK_TRY(create_reader_and_writer());
        api_.archive_read_support_format_tar(reader_);
        if (archive::read_plain_names_as_utf8(api_, reader_) < ARCHIVE_WARN)
            return library_error(api_, reader_, "Unable to set up the archive reader");
        // No ownership or permission bits beyond what a new file gets;
        // symbolic links met on an entry's path are refused, so a link made
        // by the archive cannot lead a later entry outside.
        api_.archive_write_disk_set_options(writer_, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                         ARCHIVE_EXTRACT_SECURE_SYMLINKS);
        if (api_.archive_read_open(reader_, &context_, nullptr, read_chunk, nullptr) != ARCHIVE_OK)
            return read_error();
        return success();
    }

    // Every entry up to the archive's end marker.
    [[nodiscard]] Status write_entries() {
        for (;;) {
            archive_entry* entry = nullptr;
            const int r = api_.archive_read_next_header(reader_, &entry);
            if (r == ARCHIVE_EOF) return check_end_marker();
            if (r < ARCHIVE_WARN) return read_error();
            TOVIK_TRY(write_entry(entry));
        }
    }

    // Directory times and modes are applied here, after their content.
    [[nodiscard]] Status finish_directories() {
        if (api_.archive_write_close(writer_) < ARCHIVE_WARN)
            return writer_error(api_, writer_, "unable to finish the directories", dir_);
        return success();
    }

    // Everything written is on the disk once this returns: a crash of the
    // machine cannot leave empty or short files in an artefact that is then
    // counted complete.
    [[nodiscard]] Status bring_to_disk() {
        const auto start = std::chrono::steady_clock::now();
        if (auto synced = sync_.finish(); !synced)
            return with_disk_full_hint(synced.error().with_context(
                "Unable to bring " + log::debug_form(platform::path_display(dir_)) + " to disk"));
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        TOVIK_LOG(debug, "tovik::artefact",
                  "Brought " + log::debug_form(platform::path_display(dir_)) + " to disk, waiting " +
                      std::to_string(waited.count()) + " ms at the end",
                  {log::Field::number("wait_ms", static_cast<std::int64_t>(waited.count()))});
        return success();
    }

private:
    // The disk writer reads the process umask by setting it to 0 for a
    // moment, when it is made and at every entry. Other workers create
    // files meanwhile, so those calls take the file-creation lock alone: no
    // file is made with the umask at 0, and two readings never cross (which
    // could leave it at 0 for good).
    [[nodiscard]] Status create_reader_and_writer() {
        reader_ = api_.archive_read_new();
        {
            std::unique_lock alone(platform::file_creation_lock());
            writer_ = api_.archive_write_disk_new();
        }
        if (reader_ == nullptr || writer_ == nullptr)
            return ChainedError("Unable to set up the archive reader: out of memory");
        return success();
    }

    // The reader also ends quietly where the stream ends between two
    // entries: a body cut at a frame boundary, whose zstd stream is whole,
    // would pass for the archive. Only the end marker where the next header
    // would be says that no entry is missing.
    [[nodiscard]] Status check_end_marker() const {
        if (!context_.zero_block_at(static_cast<std::uint64_t>(api_.archive_read_header_position(reader_))))
            return ChainedError("truncated archive: the stream ends without the tar end-of-archive marker");
        return success();
    }

    [[nodiscard]] Status write_entry(archive_entry* entry) {
        const NativeChar* name = archive::entry_pathname(api_, entry);
        if (name == nullptr) return ChainedError("archive entry without a usable name");
        TOVIK_TRY(check_entry_name(entry, name));
        auto target = below(dir_, name);
        if (!target) return success();
        if (is_special(api_, entry)) {
            TOVIK_LOG(debug, "tovik::artefact",
                      "Skipping special archive entry " + log::debug_form(platform::path_display(name)));
            return success();
        }
        TOVIK_TRY(place_below_the_directory(entry, name, *target));
        take_write_from_others(api_, entry);
        TOVIK_TRY(create_entry(entry, *target));
        TOVIK_TRY(copy_entry_data(*target));
        if (api_.archive_write_finish_entry(writer_) < ARCHIVE_WARN)
            return writer_error(api_, writer_, "unable to finish an entry", *target);
        // Closed by the writer: on its way to disk while the rest arrives.
        if (api_.archive_entry_filetype(entry) == AE_IFREG && archive::entry_hardlink(api_, entry) == nullptr)
            sync_.written(*target);
        return success();
    }

    [[nodiscard]] Status check_entry_name(archive_entry* entry, const NativeChar* name) const {
        if (names_the_directory_itself(name) && api_.archive_entry_filetype(entry) != AE_IFDIR)
            return ChainedError("archive entry " + log::debug_form(platform::path_display(name)) +
                                " would replace the artefact directory itself");
        // A name the file system would change ("a:b" read as a drive, "dot."
        // losing its dot, "aux.txt" as a device) is refused, not made into
        // another entry. The root of an absolute name is dropped below, as
        // "/" is, so only what follows it counts.
        const std::filesystem::path entry_name(name);
        if (auto reason = platform::unkept_entry_name(
                entry_name.has_root_directory() ? entry_name.relative_path() : entry_name))
            return ChainedError("archive entry " + log::debug_form(platform::path_display(name)) +
                                " cannot be written here: " + *reason);
        return success();
    }

    // Gives the entry its path below the directory, and its hard link's.
    [[nodiscard]] Status place_below_the_directory(archive_entry* entry, const NativeChar* name,
                                                   const std::filesystem::path& target) {
        if (const NativeChar* link = archive::entry_hardlink(api_, entry)) {
            // Unlike a skipped name, a link to outside the directory is an
            // attempt to reach a file the archive has no business with.
            auto link_target = below(dir_, link);
            if (!link_target)
                return ChainedError("hard link " + log::debug_form(platform::path_display(name)) +
                                    " leads outside the artefact directory");
            archive::set_entry_hardlink(api_, entry, *link_target);
        }
        archive::set_entry_pathname(api_, entry, target);
        return success();
    }

    [[nodiscard]] Status create_entry(archive_entry* entry, const std::filesystem::path& target) {
        int written;
        {
            std::unique_lock alone(platform::file_creation_lock());
            written = api_.archive_write_header(writer_, entry);
        }
        if (written < ARCHIVE_WARN) return writer_error(api_, writer_, "unable to create an entry", target);
        return success();
    }

    [[nodiscard]] Status copy_entry_data(const std::filesystem::path& target) {
        for (;;) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            const int r = api_.archive_read_data_block(reader_, &block, &size, &offset);
            if (r == ARCHIVE_EOF) return success();
            if (r < ARCHIVE_WARN) return read_error();
            // A failed write (a full disk) is only a warning to the library;
            // here it is an error, or a short file would pass as complete.
            if (api_.archive_write_data_block(writer_, block, size, offset) < ARCHIVE_OK)
                return writer_error(api_, writer_, "unable to write an entry", target);
        }
    }

    ChainedError read_error() const {
        if (context_.error) return *context_.error;
        return library_error(api_, reader_, "unreadable archive");
    }

    const archive::Api& api_;
    ReadContext context_;
    const std::filesystem::path& dir_;
    struct archive* reader_ = nullptr;
    struct archive* writer_ = nullptr;
    platform::TreeSync sync_;
};

// The tar end blocks may come before the end of the compressed stream;
// reading on to the end is what catches a cut-off or damaged tail.
[[nodiscard]] Status read_to_the_end(ChunkPipe& chunks) {
    for (;;) {
        auto chunk = chunks.next();
        if (!chunk) return chunk.error();
        if (chunk->empty()) return success();
    }
}

}  // namespace

Status unpack_tar(ChunkPipe& chunks, const std::filesystem::path& dir) {
    auto loaded = archive::api();
    if (!loaded) return loaded.error();
    platform::use_utf8_locale();  // UTF-8 entry names convert only under it

    Unpacking unpacking(**loaded, chunks, dir);
    TOVIK_TRY(unpacking.open_archives());
    TOVIK_TRY(unpacking.write_entries());
    TOVIK_TRY(read_to_the_end(chunks));
    TOVIK_TRY(unpacking.finish_directories());
    return unpacking.bring_to_disk();
}

}  // namespace tovik::artefact
