/*
 * Finds a likely correction for a mistyped word by filling a table of edit counts against each
 * candidate and keeping the nearest one within a limit set by that candidate's length.
 */
#include "cli/near_name.h"

#include <algorithm>
#include <cstddef>

namespace tovik::cli {
namespace {

// Edits from `a` to `b`: insertions, removals, replacements and swaps of
// neighbouring letters ("strat" is one swap from "start").
std::size_t edit_distance(std::string_view a, std::string_view b) {
    // d[i][j] is the distance between the first i bytes of `a` and the first j of `b`; row and
    // column 0 stand for an empty prefix.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t replace = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + replace});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

std::optional<std::string_view> near_name(std::string_view word,
                                          const std::vector<std::string_view>& candidates) {
    std::optional<std::string_view> best;
    std::size_t best_distance = 0;
    for (std::string_view candidate : candidates) {
        const std::size_t distance = edit_distance(word, candidate);
        // Integer division: "start" allows 5 / 3 = 1 edit, so "strat" passes; a three-letter name
        // also allows 1, a six-letter one 2.
        if (distance > std::max<std::size_t>(1, candidate.size() / 3)) continue;
        if (!best || distance < best_distance) {
            best = candidate;
            best_distance = distance;
        }
    }
    return best;
}

}  // namespace tovik::cli
