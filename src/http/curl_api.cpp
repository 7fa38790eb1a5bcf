#include "http/curl_api.h"

#include <mutex>
#include <optional>
#include <string>

#include "platform/library.h"

namespace tovik::http {
namespace {

#ifdef TOVIK_STATIC_DEPS
Result<CurlApi> load() {
    CurlApi api;
#define TOVIK_CURL_ADDRESS(name) api.name = &::name;
    TOVIK_CURL_FUNCTIONS(TOVIK_CURL_ADDRESS)
#undef TOVIK_CURL_ADDRESS
    return api;
}
#else
constexpr const char* library_name = "libcurl.so.4";

// A library that lacks what the requests need is named with the version
// found and the version needed, not with the first option it refuses.
Status check_version(const CurlApi& api) {
    const curl_version_info_data* info = api.curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || info->version_num >= required_curl_version) return success();
    return ChainedError(curl_library_name() + " is version " + version_text(info->version_num) +
                        ", but version " + version_text(required_curl_version) + " or newer is needed")
        .with_context("failed to load the HTTP library");
}

Result<CurlApi> load() {
    auto library = platform::load_library(library_name);
    if (!library) return library.error().with_context("failed to load the HTTP library");
    CurlApi api;
    // The version first: in a library too old, later functions are missing.
    api.curl_version_info = reinterpret_cast<decltype(&::curl_version_info)>(
        platform::library_symbol(*library, "curl_version_info"));
    if (api.curl_version_info != nullptr) TOVIK_TRY(check_version(api));
#define TOVIK_CURL_SYMBOL(name)                                                                \
    api.name = reinterpret_cast<decltype(&::name)>(platform::library_symbol(*library, #name)); \
    if (api.name == nullptr)                                                                   \
        return ChainedError(std::string("failed to load the HTTP library: ") + library_name +  \
                            " has no " #name);
    TOVIK_CURL_FUNCTIONS(TOVIK_CURL_SYMBOL)
#undef TOVIK_CURL_SYMBOL
    return api;
}
#endif

}  // namespace

std::string curl_library_name() {
#ifdef TOVIK_STATIC_DEPS
    return "libcurl";
#else
    return library_name;
#endif
}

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
        loaded.emplace(load());
        if (loaded->ok()) {
            const CURLcode code = (*loaded)->curl_global_init(CURL_GLOBAL_DEFAULT);
            if (code != CURLE_OK)
                loaded.emplace(ChainedError("failed to initialise the HTTP library: " +
                                            std::string((*loaded)->curl_easy_strerror(code))));
        }
    });
    if (!loaded->ok()) return loaded->error();
    return &loaded->value();
}

}  // namespace tovik::http
