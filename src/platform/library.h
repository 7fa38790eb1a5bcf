// Shared libraries loaded on first use (on hosts where the heavy libraries
// are shared objects), so the open path does not pay for them at start-up.
// load_library and library_symbol are implemented by library_posix.cpp and
// library_windows.cpp; LibraryLoader, which fills a binding's table of
// functions the same way on every host, by library.cpp.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tovik::platform {

[[nodiscard]] Result<void*> load_library(std::string_view name);
void* library_symbol(void* library, const char* name);

// Set by the build: the Windows executable links the heavy libraries in;
// elsewhere they are loaded on first use.
inline constexpr bool libraries_linked_in = TOVIK_LIBRARIES_LINKED_IN != 0;

// Fills the table of functions of one library: with the functions linked
// in, or from the shared library `file`, loaded by `open`. Every error has
// `failure` as its context ("Unable to load the archive library"), and a
// missing function is worded alike for every library.
class LibraryLoader {
public:
    [[nodiscard]] static Result<LibraryLoader> open(std::string file, std::string failure);

    // The function `name` of the loaded library; null where it lacks it, and
    // where the library is linked in.
    template <typename Function>
    Function find(const char* name) const {
        return reinterpret_cast<Function>(find_symbol(name));
    }

    // The versions the error for a missing function names: the one found
    // and the one built against ("version 1.5.4").
    void set_versions(std::string found, std::string built_against);

    // `slot` becomes `linked` where the library is linked in (see
    // TOVIK_LINKED_FUNCTION), otherwise the loaded library's function
    // `name`; an error where the library lacks it, as one older than the
    // one built against does.
    template <typename Function>
    [[nodiscard]] Status bind(Function& slot, const char* name, Function linked) const {
        slot = linked != nullptr ? linked : find<Function>(name);
        if (slot == nullptr) return missing(name);
        return success();
    }

private:
    LibraryLoader(std::string file, std::string failure, void* handle);
    void* find_symbol(const char* name) const;
    ChainedError missing(const char* name) const;

    std::string file_;
    std::string failure_;
    void* handle_ = nullptr;
    std::string found_ = "an unknown version";
    std::string built_against_;
};

}  // namespace tovik::platform

// The library function `name` where the libraries are linked in; null where
// they are loaded, and then `name` is not linked at all (the branch not
// taken is discarded at compile time).
#define TOVIK_LINKED_FUNCTION(name)                           \
    [] {                                                      \
        if constexpr (::tovik::platform::libraries_linked_in) \
            return &::name;                                   \
        else                                                  \
            return static_cast<decltype(&::name)>(nullptr);   \
    }()
