/*
 * Turns directive text into an ordered list of levels, each global or tied to a target, and
 * answers which level holds for a given target. Parsing never fails as a whole: a piece that
 * cannot be read becomes a note and the rest still count. The order of the list matters
 * afterwards, because lookup settles ties in favour of the later directive.
 */
#include "log/filter.h"

#include <algorithm>

#include "base/ascii.h"
#include "log/log.h"

namespace tovik::log {
namespace {

// Bytes from 0x80 up pass, so non-ASCII names are accepted; the cast is needed where char is
// signed.
bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    return std::all_of(target.begin(), target.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == ':' || c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
    });
}

}  // namespace

// Ignores ASCII case but trims nothing: "WARN" and "2" both give warn, while " warn", "6" and "02"
// give nothing.
std::optional<Level> parse_level(std::string_view word) {
    static constexpr std::pair<std::string_view, Level> names[] = {
        {"off", Level::off},   {"error", Level::error}, {"warn", Level::warn},
        {"info", Level::info}, {"debug", Level::debug}, {"trace", Level::trace},
    };
    const std::string w = ascii_lower(word);
    for (const auto& [name, level] : names)
        if (w == name) return level;
    // Relies on Level numbering off to trace as 0 to 5 without gaps.
    if (w.size() == 1 && w[0] >= '0' && w[0] <= '5') return static_cast<Level>(w[0] - '0');
    return std::nullopt;
}

ParsedFilter parse_filter(std::string_view text) {
    ParsedFilter parsed;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string_view piece =
            text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
        // After a trailing comma start equals the size, which substr still accepts and which
        // yields one empty piece; size + 1 ends the loop.
        start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
        if (piece.empty()) continue;

        auto reject = [&](std::string_view reason) {
            parsed.notes.push_back("ignoring `" + escape_controls(piece) + "`: " + std::string(reason));
        };
        size_t eq = piece.find('=');
        // Levels are tried first, so a bare "info" is a global level; "info=debug" can still name
        // a target info.
        if (eq == std::string_view::npos) {
            // A level alone, or a target alone (every level for it).
            if (auto level = parse_level(piece)) {
                parsed.filter.directives.push_back({std::nullopt, *level});
            } else if (valid_target(piece)) {
                parsed.filter.directives.push_back({std::string(piece), Level::trace});
            } else {
                reject("invalid target");
            }
            continue;
        }
        std::string_view target = piece.substr(0, eq);
        std::string_view level_text = piece.substr(eq + 1);
        if (level_text.find('=') != std::string_view::npos) {
            reject("too many '=' in filter directive");
            continue;
        }
        auto level = parse_level(level_text);
        if (!level) {
            reject("invalid level filter");
            continue;
        }
        // "=warn" counts as a bare "warn".
        if (target.empty()) {
            parsed.filter.directives.push_back({std::nullopt, *level});
        } else if (valid_target(target)) {
            parsed.filter.directives.push_back({std::string(target), *level});
        } else {
            reject("invalid target");
        }
    }
    // Also reached when every piece was rejected; an empty list would make level_for answer off
    // and silence errors.
    if (parsed.filter.directives.empty()) parsed.filter.directives.push_back({std::nullopt, Level::error});
    return parsed;
}

// With "info,net=warn,net::tls=trace", target "net::tls::io" gets trace, "net" gets warn and
// "disk" gets info. Prefixes are compared as plain text, so "network" gets warn too.
Level Filter::level_for(std::string_view target) const {
    const Directive* best = nullptr;
    const Directive* global = nullptr;
    for (const auto& d : directives) {
        if (!d.target) {
            global = &d;  // a later global directive overrides an earlier one
            continue;
        }
        if (!target.starts_with(*d.target)) continue;
        // Two matching targets of equal length are the same text, so >= lets the later one win.
        if (best == nullptr || d.target->size() >= best->target->size()) best = &d;
    }
    if (best != nullptr) return best->level;
    if (global != nullptr) return global->level;
    return Level::off;
}

// An upper bound over all directives: enabled() uses it to turn down events before searching the
// list.
Level Filter::max_level() const {
    Level max = Level::off;
    for (const auto& d : directives) max = std::max(max, d.level);
    return max;
}

}  // namespace tovik::log
