// The log filter: TOVIK_LOG directives, matched by longest target prefix.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace tovik::log {

struct Directive {
    std::optional<std::string> target;  // nothing: applies to every target
    Level level;
};

struct Filter {
    std::vector<Directive> directives;

    // The level of the directive with the longest target that is a prefix
    // of `target`; a directive without a target when none matches; off
    // when nothing matches.
    Level level_for(std::string_view target) const;
    Level max_level() const;
};

struct ParsedFilter {
    Filter filter;
    // One note per rejected piece: "ignoring `PIECE`: REASON".
    std::vector<std::string> notes;
};

// Splits at commas, skips empty pieces; with no directive left the filter
// is "error".
ParsedFilter parse_filter(std::string_view text);

std::optional<Level> parse_level(std::string_view word);

}  // namespace tovik::log
