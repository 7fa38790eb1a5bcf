// The dock's answer naming a ship's workspace: any body gives a host and a
// port or one of the named errors.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dock/requests.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto address = tovik::dock::decode_workspace_address(text);
    if (address && address->host.size() > size) std::abort();
    return 0;
}
