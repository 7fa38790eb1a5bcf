#include "artefact/archive_api.h"

#include <string>

#include "platform/library.h"

namespace tovik::artefact::archive {
namespace {

std::string found_version(const platform::LibraryLoader& library) {
    auto version = library.find<decltype(&::archive_version_string)>("archive_version_string");
    const char* text = version != nullptr ? version() : nullptr;
    return text != nullptr ? std::string(text) : std::string("an unknown version");
}

Result<const Api*> load() {
    static Api table;
    auto library = platform::LibraryLoader::open("libarchive.so.13", "Unable to load the archive library");
    if (!library) return library.error();
    library->set_versions(found_version(*library), ARCHIVE_VERSION_STRING);
#define TOVIK_ARCHIVE_BIND(name) TOVIK_TRY(library->bind(table.name, #name, TOVIK_LINKED_FUNCTION(name)));
    TOVIK_ARCHIVE_FUNCTIONS(TOVIK_ARCHIVE_BIND)
#undef TOVIK_ARCHIVE_BIND
    return &table;
}

}  // namespace

Result<const Api*> api() {
    // Initialised once, thread-safely, by the first worker that needs it.
    static const Result<const Api*> loaded = load();
    return loaded;
}

}  // namespace tovik::artefact::archive
