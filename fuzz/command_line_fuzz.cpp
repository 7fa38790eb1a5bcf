// The command-line parser: words separated by NUL bytes in the input. Any
// words parse to a run, help, version or error outcome with the right status.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> words(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            words.emplace_back();
        else
            words.back().push_back(static_cast<char>(data[i]));
    }
    auto outcome = tovik::cli::parse_command_line(words);
    using Kind = tovik::cli::ParseOutcome::Kind;
    if (outcome.kind == Kind::error && outcome.exit_code != 2) std::abort();
    if (outcome.kind != Kind::error && outcome.exit_code != 0) std::abort();
    return 0;
}
