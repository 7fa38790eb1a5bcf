#include "artefact/archive_api.h"

#include <string>

#include "platform/library.h"

namespace tovik::artefact::archive {
namespace {

Result<const Api*> load() {
    static Api table;
#ifdef TOVIK_STATIC_DEPS
#define TOVIK_ARCHIVE_BIND(name) table.name = &::name;
    TOVIK_ARCHIVE_FUNCTIONS(TOVIK_ARCHIVE_BIND)
#undef TOVIK_ARCHIVE_BIND
#else
    constexpr const char* library_name = "libarchive.so.13";
    auto library = platform::load_library(library_name);
    if (!library) return library.error().with_context("Unable to load the archive library");
    // A function missing is a library older than the one built against.
    const std::string found = [&] {
        auto version = reinterpret_cast<decltype(&::archive_version_string)>(
            platform::library_symbol(*library, "archive_version_string"));
        const char* text = version != nullptr ? version() : nullptr;
        return text != nullptr ? std::string(text) : std::string("an unknown version");
    }();
#define TOVIK_ARCHIVE_BIND(name)                                                                 \
    table.name = reinterpret_cast<decltype(&::name)>(platform::library_symbol(*library, #name)); \
    if (table.name == nullptr)                                                                   \
        return ChainedError(std::string(library_name) + " (" + found +                           \
                            ") has no " #name ", which " ARCHIVE_VERSION_STRING " has")          \
            .with_context("Unable to load the archive library");
    TOVIK_ARCHIVE_FUNCTIONS(TOVIK_ARCHIVE_BIND)
#undef TOVIK_ARCHIVE_BIND
#endif
    return &table;
}

}  // namespace

Result<const Api*> api() {
    // Initialised once, thread-safely, by the first worker that needs it.
    static const Result<const Api*> loaded = load();
    return loaded;
}

}  // namespace tovik::artefact::archive
