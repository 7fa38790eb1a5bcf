// Stand-in that reports how it was started: writes the JSON array of its
// command-line words (as the platform layer reads them, after the first,
// which names the output file) to that file, and exits with status 7.
// Used to check that started commands arrive intact.
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/console.h"
#include "platform/host.h"
#include "platform/path.h"

int main(int argc, char** argv) {
    tovik::platform::init_process();
    auto words = tovik::platform::command_line_args(argc, argv);
    if (!words || words->empty()) return 3;
    nlohmann::json report = nlohmann::json::array();
    for (size_t i = 1; i < words->size(); ++i) report.push_back((*words)[i]);
    std::ofstream out(tovik::platform::path_from_utf8(words->front()), std::ios::binary);
    out << report.dump();
    return out ? 7 : 4;
}
