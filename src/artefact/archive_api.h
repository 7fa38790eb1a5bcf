// The libarchive functions the unpacking uses, resolved on first use so
// that start-up does not pay for loading the library.
#pragma once

#include <archive.h>
#include <archive_entry.h>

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

}  // namespace tovik::artefact::archive
