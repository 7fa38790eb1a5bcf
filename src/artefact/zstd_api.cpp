#include "artefact/zstd_api.h"

#include "platform/platform.h"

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
#define TOVIK_ZSTD_BIND(name)                                                                    \
    table.name = reinterpret_cast<decltype(&::name)>(platform::library_symbol(*library, #name)); \
    if (table.name == nullptr)                                                                   \
        return ChainedError(std::string("Unable to load the zstd library: ") + library_name +    \
                            " has no " #name);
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
