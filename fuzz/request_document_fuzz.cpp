// A dock start request from a file or standard input, and the compact
// sorted form the dock receives: whatever parses is written, the writing
// parses again to the same value, and writing that gives the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json_reader.h"
#include "json/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = tovik::read_json(text);
    if (!value) return 0;
    auto written = tovik::compact_json(*value);
    if (!written) return 0;  // a number the form cannot carry is refused, not mangled
    auto again = tovik::read_json(*written);
    if (!again) std::abort();
    if (*again != *value) std::abort();
    auto rewritten = tovik::compact_json(*again);
    if (!rewritten || *rewritten != *written) std::abort();
    return 0;
}
