// The name a misspelt word was most likely meant to be, for the tips of
// the command line's errors.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace tovik::cli {

// The candidate nearest to `word` by edits (a letter inserted, removed,
// replaced, or two neighbours swapped), when it is near enough to be a
// slip of the keyboard: at most one edit for every three letters of the
// candidate, and at least one. Ties go to the earlier candidate.
std::optional<std::string_view> near_name(std::string_view word,
                                          const std::vector<std::string_view>& candidates);

}  // namespace tovik::cli
