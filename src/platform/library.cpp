// The part of the library loader that is the same on every host.
#include "platform/library.h"

#include <utility>

namespace tovik::platform {

// Where the libraries are linked in, nothing is loaded and the loader keeps a null handle, which
// makes find_symbol answer null and leaves bind to the linked function it is given. Otherwise a
// failed load returns with `failure` as its context.
Result<LibraryLoader> LibraryLoader::open(std::string file, std::string failure) {
    if (libraries_linked_in) return LibraryLoader(std::move(file), std::move(failure), nullptr);
    auto handle = load_library(file);
    if (!handle) return handle.error().with_context(failure);
    return LibraryLoader(std::move(file), std::move(failure), *handle);
}

LibraryLoader::LibraryLoader(std::string file, std::string failure, void* handle)
    : file_(std::move(file)), failure_(std::move(failure)), handle_(handle) {}

void LibraryLoader::set_versions(std::string found, std::string built_against) {
    found_ = std::move(found);
    built_against_ = std::move(built_against);
}

void* LibraryLoader::find_symbol(const char* name) const {
    return handle_ != nullptr ? library_symbol(handle_, name) : nullptr;
}

// The text uses what set_versions stored; before that call the found version reads "an unknown
// version" and the other is empty.
ChainedError LibraryLoader::missing(const char* name) const {
    return ChainedError(file_ + " (" + found_ + ") has no " + name + ", which " + built_against_ + " has")
        .with_context(failure_);
}

}  // namespace tovik::platform
