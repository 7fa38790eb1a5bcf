// The content of a pid file, written by whatever process owns the proc
// directory: any bytes either parse to a port in the 32-bit range and a
// secret, or are refused.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "open/pid_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto record = tovik::open::parse_proc_data(text);
    // The secret is a substring's decoding, never longer than the file.
    if (record && record->secret.size() > size) std::abort();
    (void)tovik::open::parse_pid_file_name(text);
    return 0;
}
