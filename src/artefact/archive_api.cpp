/*
 * Fills one process-wide table of libarchive function pointers at run time and hides whether names
 * are plain or wide. The first call to api() opens the library, notes its version and binds each
 * listed function; later calls get the stored result. The entry helpers take that table and choose
 * the matching form at compile time.
 */
#include "artefact/archive_api.h"

#include <string>
#include <type_traits>

#include "platform/library.h"

namespace tovik::artefact::archive {
namespace {

std::string found_version(const platform::LibraryLoader& library) {
    auto version = library.find<decltype(&::archive_version_string)>("archive_version_string");
    const char* text = version != nullptr ? version() : nullptr;
    return text != nullptr ? std::string(text) : std::string("an unknown version");
}

// Versions are recorded before the binds, so they are already known if a function turns out to be
// missing.
Result<const Api*> load() {
    static Api table;
    auto library = platform::LibraryLoader::open("libarchive.so.13", "Unable to load the archive library");
    if (!library) return library.error();
    library->set_versions(found_version(*library), ARCHIVE_VERSION_STRING);
// Field and symbol name come from the same token, so archive_errno fills table.archive_errno and
// the two cannot drift apart.
#define TOVIK_ARCHIVE_BIND(name) TOVIK_TRY(library->bind(table.name, #name, TOVIK_LINKED_FUNCTION(name)));
    TOVIK_ARCHIVE_FUNCTIONS(TOVIK_ARCHIVE_BIND)
#undef TOVIK_ARCHIVE_BIND
    return &table;
}

constexpr bool wide_names = std::is_same_v<NativeChar, wchar_t>;

// Of a library function's plain and wide forms, the one in the host's path
// encoding.
template <typename Plain, typename Wide>
auto native_form(Plain plain, Wide wide) {
    // The two forms differ in type, so the unused branch must be discarded at compile time for the
    // return type to be deduced.
    if constexpr (wide_names)
        return wide;
    else
        return plain;
}

}  // namespace

Result<const Api*> api() {
    // Initialised once, thread-safely, by the first worker that needs it.
    static const Result<const Api*> loaded = load();
    // A failure is kept as well: after one failed load, every later call returns the same error
    // without trying again.
    return loaded;
}

const NativeChar* entry_pathname(const Api& api, archive_entry* entry) {
    return native_form(api.archive_entry_pathname, api.archive_entry_pathname_w)(entry);
}

const NativeChar* entry_hardlink(const Api& api, archive_entry* entry) {
    return native_form(api.archive_entry_hardlink, api.archive_entry_hardlink_w)(entry);
}

void set_entry_pathname(const Api& api, archive_entry* entry, const std::filesystem::path& path) {
    native_form(api.archive_entry_copy_pathname, api.archive_entry_copy_pathname_w)(entry, path.c_str());
}

void set_entry_hardlink(const Api& api, archive_entry* entry, const std::filesystem::path& path) {
    native_form(api.archive_entry_copy_hardlink, api.archive_entry_copy_hardlink_w)(entry, path.c_str());
}

int read_plain_names_as_utf8(const Api& api, struct archive* reader) {
    if constexpr (wide_names)
        return api.archive_read_set_options(reader, "tar:hdrcharset=UTF-8");
    else
        return ARCHIVE_OK;
}

}  // namespace tovik::artefact::archive
