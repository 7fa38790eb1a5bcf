// libcurl, reached through a table of function pointers. On hosts where it
// is a shared library it is loaded on the first request, so that commands
// which never touch the network do not pay for loading it at start-up.
#pragma once

#include <curl/curl.h>

#include <string>

#include "base/error.h"

namespace tovik::http {

#define TOVIK_CURL_FUNCTIONS(X) \
    X(curl_global_init)         \
    X(curl_version_info)        \
    X(curl_easy_init)           \
    X(curl_easy_cleanup)        \
    X(curl_easy_setopt)         \
    X(curl_easy_getinfo)        \
    X(curl_easy_pause)          \
    X(curl_easy_strerror)       \
    X(curl_multi_init)          \
    X(curl_multi_cleanup)       \
    X(curl_multi_add_handle)    \
    X(curl_multi_remove_handle) \
    X(curl_multi_perform)       \
    X(curl_multi_poll)          \
    X(curl_multi_info_read)     \
    X(curl_multi_strerror)      \
    X(curl_slist_append)        \
    X(curl_slist_free_all)

struct CurlApi {
#define TOVIK_CURL_FIELD(name) decltype(&::name) name = nullptr;
    TOVIK_CURL_FUNCTIONS(TOVIK_CURL_FIELD)
#undef TOVIK_CURL_FIELD
};

// The oldest libcurl with every option the requests use (the protocol
// lists as text came last, in 7.85.0).
inline constexpr unsigned required_curl_version = 0x075500;

// The table, loaded and globally initialised once (thread-safe); an error
// naming the library file and the loader's reason when it cannot be loaded,
// and the version found and the version needed when it is too old.
Result<const CurlApi*> curl_api();

// The library's file name ("libcurl.so.4"), or "libcurl" where it is linked in.
std::string curl_library_name();
// The version of the loaded library, as "7.88.1".
std::string loaded_curl_version(const CurlApi& api);
// A version number of the form 0xXXYYZZ as "X.Y.Z".
std::string version_text(unsigned number);

}  // namespace tovik::http
