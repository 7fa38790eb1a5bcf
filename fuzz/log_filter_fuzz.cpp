// Log filter directives from TOVIK_LOG: any text parses to a filter whose
// decisions are consistent with its maximum level.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "log/filter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = tovik::log::parse_filter(text);
    if (parsed.filter.directives.empty()) std::abort();
    for (std::string_view target : {"tovik", "tovik::artefact", "tovik::http", "", "x"}) {
        if (parsed.filter.level_for(target) > parsed.filter.max_level()) std::abort();
    }
    return 0;
}
