// The release service's answer: any body decodes to an answer or to the
// "Failed to read JSON: " error, and choosing a release from a decoded
// answer never fails in any other way than by its own errors.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "release/answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto answer = tovik::release::decode_answer(text);
    if (!answer) {
        if (!answer.error().message().starts_with("Failed to read JSON: ")) std::abort();
        return 0;
    }
    for (const auto& [code, releases] : *answer) {
        auto latest = tovik::release::select_latest(*answer, code, "http://127.0.0.1/");
        if (latest && releases.empty()) std::abort();
    }
    (void)tovik::release::select_latest(*answer, "TVK", "http://127.0.0.1/");
    return 0;
}
