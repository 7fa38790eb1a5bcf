// POSIX implementation of loading shared libraries.
#include <dlfcn.h>

#include <string>

#include "platform/library.h"

namespace tovik::platform {

Result<void*> load_library(std::string_view name) {
    // dlopen needs a terminated string, which a view does not promise. RTLD_NOW makes unresolved
    // functions fail here, not at a later call.
    void* handle = ::dlopen(std::string(name).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // Reading dlerror clears it, so the one answer is kept.
        const char* detail = ::dlerror();
        return ChainedError("failed to load " + std::string(name) + ": " +
                            (detail ? detail : "unknown error"));
    }
    return handle;
}

void* library_symbol(void* library, const char* name) { return ::dlsym(library, name); }

}  // namespace tovik::platform
