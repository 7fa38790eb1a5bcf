/*
 * Locates the helper programs by name, taking their suffix from the launcher's own path, and reads
 * the noop program's bytes just once.
 */
#include "standins.h"

#include "platform/host.h"

namespace tovik::e2e {

std::filesystem::path standin(const std::string& name) {
    return standin_dir / ("standin_" + name + tovik_exe.extension().string());
}

std::string java_entry() { return "bin/" + std::string(platform::java_executable_name()); }

const std::string& java_that_exits() {
    static const std::string bytes = test::read_file(standin("noop"));
    return bytes;
}

}  // namespace tovik::e2e
