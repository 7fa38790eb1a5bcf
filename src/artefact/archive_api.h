// The libarchive functions the unpacking uses, resolved on first use so
// that start-up does not pay for loading the library.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>

#include "base/error.h"

namespace tovik::artefact::archive {

#define TOVIK_ARCHIVE_FUNCTIONS(X)     \
    X(archive_read_new)                \
    X(archive_read_support_format_tar) \
    X(archive_read_set_options)        \
    X(archive_read_open)               \
    X(archive_read_next_header)        \
    X(archive_read_data_block)         \
    X(archive_read_header_position)    \
    X(archive_read_free)               \
    X(archive_write_disk_new)          \
    X(archive_write_disk_set_options)  \
    X(archive_write_header)            \
    X(archive_write_data_block)        \
    X(archive_write_finish_entry)      \
    X(archive_write_close)             \
    X(archive_write_free)              \
    X(archive_error_string)            \
    X(archive_errno)                   \
    X(archive_set_error)               \
    X(archive_entry_filetype)          \
    X(archive_entry_perm)              \
    X(archive_entry_set_perm)          \
    X(archive_entry_pathname)          \
    X(archive_entry_copy_pathname)     \
    X(archive_entry_hardlink)          \
    X(archive_entry_copy_hardlink)     \
    X(archive_entry_pathname_w)        \
    X(archive_entry_copy_pathname_w)   \
    X(archive_entry_hardlink_w)        \
    X(archive_entry_copy_hardlink_w)

struct Api {
#define TOVIK_ARCHIVE_FIELD(name) decltype(&::name) name = nullptr;
    TOVIK_ARCHIVE_FUNCTIONS(TOVIK_ARCHIVE_FIELD)
#undef TOVIK_ARCHIVE_FIELD
};

// The table, loaded once for the whole process; an error when the library
// or one of its functions is missing.
[[nodiscard]] Result<const Api*> api();

// An entry's names are taken and given in the host's own path encoding, so
// that no conversion can lose a character: the library's wide form where
// paths are wide, its plain bytes elsewhere.
using NativeChar = std::filesystem::path::value_type;
[[nodiscard]] const NativeChar* entry_pathname(const Api& api, archive_entry* entry);
[[nodiscard]] const NativeChar* entry_hardlink(const Api& api, archive_entry* entry);
void set_entry_pathname(const Api& api, archive_entry* entry, const std::filesystem::path& path);
void set_entry_hardlink(const Api& api, archive_entry* entry, const std::filesystem::path& path);

// Where names are taken in wide form, the reader converts them; names
// without a charset of their own (plain tar headers) are UTF-8, as the
// artefacts are made, not text in the user's code page. Where they are
// taken as bytes, those are kept as they are (under the UTF-8 locale) and
// nothing is set. The library's status, ARCHIVE_OK when nothing is set.
[[nodiscard]] int read_plain_names_as_utf8(const Api& api, struct archive* reader);

}  // namespace tovik::artefact::archive
