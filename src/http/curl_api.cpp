#include "http/curl_api.h"

#include <mutex>
#include <optional>
#include <string>

#include "platform/platform.h"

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

Result<CurlApi> load() {
    auto library = platform::load_library(library_name);
    if (!library) return library.error().with_context("failed to load the HTTP library");
    CurlApi api;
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
