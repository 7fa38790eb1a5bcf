// How one progress bar line looks; pure functions, so the layout can be
// checked without a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovik::progress {

// Width of the prefix column: "Downloading " and the longest of `names`.
int prefix_width(std::span<const std::string_view> names);

// Sizes with power-of-1024 units: "512 B", "1.50 KiB", "3.00 GiB".
std::string format_bytes(std::uint64_t bytes);

// HH:MM:SS (hours grow beyond two digits when they must).
std::string format_elapsed(std::chrono::seconds elapsed);

// The spinner's frames, one character each.
std::u32string_view spinner_frames();

struct BarState {
    std::string prefix;
    int prefix_width = 0;  // the column's width; a longer prefix overflows it
    std::uint64_t position = 0;
    std::optional<std::uint64_t> total;
    std::chrono::seconds elapsed{0};
    std::size_t spinner_frame = 0;
    // While the download waits to try again: shown in place of the bar and
    // the sizes.
    std::string notice{};
};

// One line of the display, `columns` wide (the bar takes what the other
// parts leave), without a line end; colours as ANSI sequences when asked.
// It is never wider than `columns`: below the full template the bar goes
// first, then the name is shortened, then the elapsed time and the sizes go.
// A notice is cut short (with "…") where it does not fit.
std::string render_bar_line(const BarState& bar, int columns, bool colours);

}  // namespace tovik::progress
