// Splitting a process command line by the C runtime rules, and composing
// one. Input: 16-bit code units, little-endian. Any line splits without
// fault into a program path and words; a program and arguments separated by
// NUL units in the input, once composed, split back to themselves.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/windows_rules.h"

namespace rules = tovik::platform::windows_rules;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::wstring units;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        units.push_back(static_cast<wchar_t>(data[i] | (data[i + 1] << 8)));

    const auto words = rules::split_command_line(units);
    if (words.empty()) std::abort();

    std::vector<std::wstring> pieces(1);
    for (wchar_t c : units) {
        if (c == 0)
            pieces.emplace_back();
        else
            pieces.back().push_back(c);
    }
    std::wstring program = pieces.front();
    // A program path cannot hold a double quote: it is written inside one
    // pair of quotes and takes no escapes.
    std::erase(program, L'"');
    const std::vector<std::wstring> args(pieces.begin() + 1, pieces.end());

    const auto again = rules::split_command_line(rules::compose_command_line(program, args));
    if (again.size() != args.size() + 1 || again.front() != program) std::abort();
    for (std::size_t i = 0; i < args.size(); ++i)
        if (again[i + 1] != args[i]) std::abort();
    return 0;
}
