#include "artefact/zstd_api.h"

#include <string>

#include "platform/library.h"

namespace tovik::artefact::zstd {
namespace {

Result<const Api*> load() {
    static Api table;
#ifdef TOVIK_STATIC_DEPS
#define TOVIK_ZSTD_BIND(name) table.name = &::name;
    TOVIK_ZSTD_FUNCTIONS(TOVIK_ZSTD_BIND)
#undef TOVIK_ZSTD_BIND
#else
    constexpr const char* library_name = "libzstd.so.1";
    auto library = platform::load_library(library_name);
    if (!library) return library.error().with_context("Unable to load the zstd library");
    // A function missing is a library older than the one built against.
    const std::string found = [&] {
        auto number = reinterpret_cast<decltype(&::ZSTD_versionNumber)>(
            platform::library_symbol(*library, "ZSTD_versionNumber"));
        if (number == nullptr) return std::string("an unknown version");
        const unsigned v = number();
        return "version " + std::to_string(v / 10000) + "." + std::to_string(v / 100 % 100) + "." +
               std::to_string(v % 100);
    }();
#define TOVIK_ZSTD_BIND(name)                                                                    \
    table.name = reinterpret_cast<decltype(&::name)>(platform::library_symbol(*library, #name)); \
    if (table.name == nullptr)                                                                   \
        return ChainedError(std::string(library_name) + " (" + found +                           \
                            ") has no " #name ", which version " ZSTD_VERSION_STRING " has")     \
            .with_context("Unable to load the zstd library");
    TOVIK_ZSTD_FUNCTIONS(TOVIK_ZSTD_BIND)
#undef TOVIK_ZSTD_BIND
#endif
    return &table;
}

}  // namespace

Result<const Api*> api() {
    // Initialised once, thread-safely, by the first worker that needs it.
    static const Result<const Api*> loaded = load();
    return loaded;
}

}  // namespace tovik::artefact::zstd
