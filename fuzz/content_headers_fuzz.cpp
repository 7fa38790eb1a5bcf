// "Content-Range" and "Content-Length" of the repository's answers: any
// value gives a range inside its total, or a length that reads back as the
// value, or nothing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "artefact/resume.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto range = tovik::artefact::parse_content_range(text)) {
        if (range->first > range->last || range->last >= range->total) std::abort();
    }
    if (auto length = tovik::artefact::parse_content_length(text)) {
        // Leading zeros aside, the number is the text.
        std::string_view digits = text;
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
        if (std::to_string(*length) != digits) std::abort();
    }
    return 0;
}
