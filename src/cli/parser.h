// Parsing the command line against the grammar.
#pragma once

#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/grammar.h"

namespace tovik::cli {

struct ParseOutcome {
    enum class Kind { run, help, version, error };
    Kind kind = Kind::run;
    Args args;          // for run
    std::string text;   // help or version text (standard output), or the error with usage (standard error)
    int exit_code = 0;  // 0, or 2 for a command-line error
};

// `words` are the command-line words after the program name.
ParseOutcome parse_command_line(const std::vector<std::string>& words);

}  // namespace tovik::cli
