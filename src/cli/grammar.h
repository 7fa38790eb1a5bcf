// The command grammar as data: commands, their options and positionals,
// with the help texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovik::cli {

struct OptionSpec {
    std::string_view id;
    char short_name = 0;         // 0: none
    std::string_view long_name;  // empty: none
    bool takes_value = false;    // false: a flag
    bool required = false;
    std::vector<std::string_view> possible_values;  // empty: any text
    std::string_view help;
};

struct PositionalSpec {
    std::string_view id;
    std::string_view help;
    // From the first value on, every remaining word is a value unchanged.
    bool trailing = false;
};

struct CommandSpec {
    std::string_view name;
    std::string_view about;
    std::vector<OptionSpec> options;
    std::vector<PositionalSpec> positionals;  // zero or one, taking several values
    std::vector<CommandSpec> subcommands;
    bool has_version_flag = false;  // -V/--version of the parser
};

// The whole grammar of the launcher, top-level command "Tovik".
const CommandSpec& grammar();

inline constexpr std::string_view program_name = "Tovik";
// The project version, set once in the build.
inline constexpr std::string_view program_version = TOVIK_VERSION;

}  // namespace tovik::cli
