#include "progress/bar_render.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace tovik::progress {
namespace {

constexpr std::string_view green = "\x1b[32m";
constexpr std::string_view cyan = "\x1b[36m";
constexpr std::string_view blue = "\x1b[34m";
constexpr std::string_view reset = "\x1b[0m";

std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

std::string pad_left(std::string text, std::size_t width) {
    if (text.size() < width) text.insert(0, width - text.size(), ' ');
    return text;
}

std::string pad_right(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

// Columns a UTF-8 text takes, one per character.
std::size_t columns_of(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

// `text` in at most `room` columns: cut short with "…" where it is longer.
std::string fit(std::string_view text, std::size_t room) {
    if (columns_of(text) <= room) return std::string(text);
    if (room == 0) return {};
    std::size_t kept = 0, at = 0;
    while (at < text.size()) {
        std::size_t next = at + 1;
        while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
        if (kept + 1 == room) break;
        ++kept;
        at = next;
    }
    return std::string(text.substr(0, at)) + "…";
}

// A waiting download: the notice where the bar and the sizes would stand,
// after the name and the elapsed time while the terminal has room for them.
std::string render_notice_line(const BarState& bar, const std::string& spinner, int columns) {
    const std::string elapsed = "[" + format_elapsed(bar.elapsed) + "]";
    const auto width = static_cast<std::size_t>(std::max(bar.prefix_width, 0));
    const std::string head = " " + pad_right(bar.prefix, width) + " " + elapsed + " ";
    constexpr std::size_t least_of_notice = 24;
    const auto cols = static_cast<std::size_t>(columns);
    if (cols >= 1 + columns_of(head) + least_of_notice)
        return spinner + head + fit(bar.notice, cols - 1 - columns_of(head));
    if (cols <= 2) return spinner;
    return spinner + " " + fit(bar.notice, cols - 2);
}

}  // namespace

int prefix_width(std::span<const std::string_view> names) {
    std::size_t longest = 0;
    for (auto name : names) longest = std::max(longest, name.size());
    return static_cast<int>(std::string_view("Downloading ").size() + longest);
}

std::string format_bytes(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    static constexpr std::array<const char*, 6> units = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < units.size()) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.2f %s", value, units[unit]);
    return text;
}

std::string format_elapsed(std::chrono::seconds elapsed) {
    long long total = std::max<long long>(0, elapsed.count());
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    return text;
}

std::u32string_view spinner_frames() { return U"⠁⠁⠉⠙⠚⠒⠂⠂⠒⠲⠴⠤⠄⠄⠤⠠⠠⠤⠦⠖⠒⠐⠐⠒⠓⠋⠉⠈⠈"; }

std::string render_bar_line(const BarState& bar, int columns, bool colours) {
    auto paint = [&](std::string_view colour, const std::string& text) {
        return colours && !text.empty() ? std::string(colour) + text + std::string(reset) : text;
    };
    if (columns < 1) return {};
    const std::string spinner =
        paint(green, utf8(spinner_frames()[bar.spinner_frame % spinner_frames().size()]));
    if (!bar.notice.empty()) return render_notice_line(bar, spinner, columns);
    const int width = bar.prefix_width;
    const std::string elapsed = "[" + format_elapsed(bar.elapsed) + "]";
    const std::string position = format_bytes(bar.position);
    const std::string total = bar.total ? format_bytes(*bar.total) : std::string("?");
    const std::string sizes = pad_left(position, 10) + "/" + pad_left(total, 10);

    // The whole template: spinner, prefix, elapsed time, bar and sizes; the
    // bar takes what the other parts leave.
    const int fixed =
        1 + 1 + width + 1 + static_cast<int>(elapsed.size()) + 1 + 2 + 1 + static_cast<int>(sizes.size());
    if (columns - fixed >= 1) {
        const auto bar_width = static_cast<std::size_t>(columns - fixed);
        std::string done, rest;
        if (bar.total && *bar.total > 0) {
            std::uint64_t at = std::min(bar.position, *bar.total);
            auto filled = static_cast<std::size_t>(static_cast<long double>(at) / *bar.total * bar_width);
            if (filled >= bar_width) {
                done.assign(bar_width, '#');
            } else {
                done.assign(filled, '#');
                done += '>';
                rest.assign(bar_width - filled - 1, '-');
            }
        } else if (bar.total) {
            done.assign(bar_width, '#');  // an empty download is complete at once
        } else {
            rest.assign(bar_width, '-');  // no length: nothing to measure against
        }
        return spinner + " " + pad_right(bar.prefix, static_cast<std::size_t>(width)) + " " + elapsed + " [" +
               paint(cyan, done) + paint(blue, rest) + "] " + sizes;
    }

    // Narrower terminals: no bar, then a shorter name, then fewer parts; a
    // line wider than the terminal would wrap and leave rows behind on
    // every redraw. All parts are ASCII but the spinner and the ellipsis,
    // one column each.
    struct Tail {
        std::string text;
        int min_prefix;
    };
    const Tail tails[] = {
        {" " + elapsed + " " + sizes, 8},
        {" " + sizes, 8},
        {" " + position + "/" + total, 8},
        {" " + position, 8},
        {"", 2},
    };
    for (const auto& tail : tails) {
        const int room = columns - 2 - static_cast<int>(tail.text.size());
        if (room < tail.min_prefix) continue;
        std::string prefix = bar.prefix;
        if (static_cast<int>(prefix.size()) > room) {
            // The end tells the downloads apart ("Downloading kvx").
            prefix = "…" + prefix.substr(prefix.size() - static_cast<std::size_t>(room - 1));
        } else {
            prefix = pad_right(prefix, static_cast<std::size_t>(std::min(room, width)));
        }
        return spinner + " " + prefix + tail.text;
    }
    return spinner;
}

}  // namespace tovik::progress
