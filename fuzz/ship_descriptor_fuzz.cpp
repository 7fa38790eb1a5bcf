// The dock's ship descriptor, read from its HTTP answer and embedded in
// the launch request from a WSL directory: any body is refused or ends up
// in a request that parses, with the descriptor member equal to what was
// read.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dock/wsl_request.h"
#include "json/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto descriptor = tovik::read_json(text);
    if (!descriptor) return 0;
    auto request = tovik::dock::wsl_launch_request(*descriptor, "Ubuntu",
                                                   "0b8f3c1e-5d2a-4c6b-9e7f-1a2b3c4d5e6f", "workspace-1");
    if (!request) return 0;
    auto parsed = tovik::read_json(*request);
    if (!parsed || !parsed->is_object()) std::abort();
    if (parsed->at("descriptor") != *descriptor) std::abort();
    if (parsed->at("shipId") != "0b8f3c1e-5d2a-4c6b-9e7f-1a2b3c4d5e6f") std::abort();
    return 0;
}
