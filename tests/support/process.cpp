// The parts of running programs that are the same on every host.
#include "support/process.h"

#include <fstream>
#include <thread>

namespace tovik::test {

bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Readable, not only there: on Windows a file just renamed into
        // place can refuse to open for a moment.
        if (std::ifstream(path, std::ios::binary)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace tovik::test
