// Stand-in that reports the console it shares with its caller: writes
// "cp=N mode=M" (the output code page and output mode) or "none" to the
// file named by its first argument. Run before and after the launcher in
// one console, it shows whether the launcher left the console as it was.
#include <fstream>

#include "common/process_facts.h"
#include "platform/path.h"

int main(int argc, char** argv) {
    const auto words = tovik::standin::arguments(argc, argv);
    if (words.empty()) return 3;
    std::ofstream out(tovik::platform::path_from_utf8(words.front()), std::ios::binary);
    out << tovik::standin::console_state() << "\n";
    return out ? 0 : 4;
}
