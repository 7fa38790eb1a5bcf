/*
 * Fills a table of pointers to libzstd functions at run time and hands out one shared copy. The
 * first call of api() does the loading; its outcome, a failure included, is kept, so later calls
 * neither retry nor load again.
 */
#include "artefact/zstd_api.h"

#include <string>

#include "platform/library.h"

namespace tovik::artefact::zstd {
namespace {

std::string found_version(const platform::LibraryLoader& library) {
    auto number = library.find<decltype(&::ZSTD_versionNumber)>("ZSTD_versionNumber");
    if (number == nullptr) return "an unknown version";
    const unsigned v = number();
    // The number packs its three parts as decimal pairs: 10507 gives 1, then 105 % 100 = 5, then
    // 7.
    return "version " + std::to_string(v / 10000) + "." + std::to_string(v / 100 % 100) + "." +
           std::to_string(v % 100);
}

Result<const Api*> load() {
    static Api table;
    auto library = platform::LibraryLoader::open("libzstd.so.1", "Unable to load the zstd library");
    if (!library) return library.error();
    library->set_versions(found_version(*library), "version " ZSTD_VERSION_STRING);
#define TOVIK_ZSTD_BIND(name) TOVIK_TRY(library->bind(table.name, #name, TOVIK_LINKED_FUNCTION(name)));
    TOVIK_ZSTD_FUNCTIONS(TOVIK_ZSTD_BIND)
#undef TOVIK_ZSTD_BIND
    return &table;
}

}  // namespace

Result<const Api*> api() {
    // Initialised once, thread-safely, by the first worker that needs it.
    static const Result<const Api*> loaded = load();
    return loaded;
}

}  // namespace tovik::artefact::zstd
