/*
 * Loads libcurl on first use and fills the table of its functions that curl_api hands out by
 * pointer. load checks the library's version before it binds the full list; curl_api runs it once,
 * follows it with curl_global_init and keeps the outcome for the rest of the process.
 */
#include "http/curl_api.h"

#include <mutex>
#include <optional>
#include <string>

#include "platform/library.h"

namespace tovik::http {
namespace {

constexpr const char* library_name = "libcurl.so.4";
constexpr const char* failure = "failed to load the HTTP library";

// A library that lacks what the requests need is named with the version
// found and the version needed, not with the first option it refuses.
Status check_version(const CurlApi& api) {
    const curl_version_info_data* info = api.curl_version_info(CURLVERSION_NOW);
    // The packed form orders versions as plain numbers: 7.84.0 is 0x075400, below 0x075500. A
    // library that gives no version data passes.
    if (info == nullptr || info->version_num >= required_curl_version) return success();
    return ChainedError(curl_library_name() + " is version " + version_text(info->version_num) +
                        ", but version " + version_text(required_curl_version) + " or newer is needed")
        .with_context(failure);
}

Result<CurlApi> load() {
    auto library = platform::LibraryLoader::open(library_name, failure);
    if (!library) return library.error();
    CurlApi api;
    // The version first: in a library too old, later functions are missing.
    TOVIK_TRY(
        library->bind(api.curl_version_info, "curl_version_info", TOVIK_LINKED_FUNCTION(curl_version_info)));
    TOVIK_TRY(check_version(api));
    library->set_versions("version " + loaded_curl_version(api), "version " LIBCURL_VERSION);
#define TOVIK_CURL_BIND(name) TOVIK_TRY(library->bind(api.name, #name, TOVIK_LINKED_FUNCTION(name)));
    // The list names curl_version_info too, so it is bound a second time here.
    TOVIK_CURL_FUNCTIONS(TOVIK_CURL_BIND)
#undef TOVIK_CURL_BIND
    return api;
}

}  // namespace

std::string curl_library_name() { return platform::libraries_linked_in ? "libcurl" : library_name; }

// 0x075500 gives 7, 0x55 = 85 and 0, hence "7.85.0".
std::string version_text(unsigned number) {
    return std::to_string(number >> 16 & 0xff) + "." + std::to_string(number >> 8 & 0xff) + "." +
           std::to_string(number & 0xff);
}

std::string loaded_curl_version(const CurlApi& api) {
    const curl_version_info_data* info = api.curl_version_info(CURLVERSION_NOW);
    return info != nullptr ? version_text(info->version_num) : "(unknown version)";
}

Result<const CurlApi*> curl_api() {
    static std::once_flag once;
    static std::optional<Result<CurlApi>> loaded;
    std::call_once(once, [] {
        // A failure is stored like a success: later calls return the same error without trying
        // again.
        loaded.emplace(load());
        if (loaded->ok()) {
            const CURLcode code = (*loaded)->curl_global_init(CURL_GLOBAL_DEFAULT);
            // The message is complete before emplace destroys the table that curl_easy_strerror is
            // called through.
            if (code != CURLE_OK)
                loaded.emplace(ChainedError("failed to initialise the HTTP library: " +
                                            std::string((*loaded)->curl_easy_strerror(code))));
        }
    });
    if (!loaded->ok()) return loaded->error();
    return &loaded->value();
}

}  // namespace tovik::http
