// The zstd functions the fetch uses, resolved on first use so that start-up
// does not pay for loading the library.
#pragma once

#include <zstd.h>

#include "base/error.h"

namespace tovik::artefact::zstd {

#define TOVIK_ZSTD_FUNCTIONS(X) \
    X(ZSTD_createDStream)       \
    X(ZSTD_freeDStream)         \
    X(ZSTD_initDStream)         \
    X(ZSTD_decompressStream)    \
    X(ZSTD_DStreamInSize)       \
    X(ZSTD_isError)             \
    X(ZSTD_getErrorName)

struct Api {
#define TOVIK_ZSTD_FIELD(name) decltype(&::name) name = nullptr;
    TOVIK_ZSTD_FUNCTIONS(TOVIK_ZSTD_FIELD)
#undef TOVIK_ZSTD_FIELD
};

// The table, loaded once for the whole process; an error when the library
// or one of its functions is missing.
[[nodiscard]] Result<const Api*> api();

}  // namespace tovik::artefact::zstd
