#include <gtest/gtest.h>

#include "progress/bar_render.h"
#include "progress/json_lines.h"

namespace tovik::progress {
namespace {

TEST(ProgressJson, LinesAreExact) {
    EXPECT_EQ(started_line("workspace", 123),
              "{\"type\": \"download_started\", \"artifact\": \"workspace\", \"size\": 123}\n");
    EXPECT_EQ(started_line("kvx", std::nullopt), "{\"type\": \"download_started\", \"artifact\": \"kvx\"}\n");
    EXPECT_EQ(progress_line("fsdaemon", 18446744073709551615ull),
              "{\"type\": \"download_progress\", \"artifact\": \"fsdaemon\", \"downloaded\": "
              "18446744073709551615}\n");
    EXPECT_EQ(progress_line("kvx", 0),
              "{\"type\": \"download_progress\", \"artifact\": \"kvx\", \"downloaded\": 0}\n");
    EXPECT_EQ(finished_line("kvx"), "{\"type\": \"download_finished\", \"artifact\": \"kvx\"}\n");
}

TEST(ProgressBars, SizesUsePowersOf1024) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.00 KiB"},
        {1536, "1.50 KiB"},
        {1048575, "1024.00 KiB"},
        {1048576, "1.00 MiB"},
        {3ull << 30, "3.00 GiB"},
        {5ull << 40, "5.00 TiB"},
        {18446744073709551615ull, "16.00 EiB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(format_bytes(bytes), text) << bytes;
}

TEST(ProgressBars, ElapsedTimeIsHoursMinutesSeconds) {
    EXPECT_EQ(format_elapsed(std::chrono::seconds(0)), "00:00:00");
    EXPECT_EQ(format_elapsed(std::chrono::seconds(3 * 3600 + 25 * 60 + 7)), "03:25:07");
    EXPECT_EQ(format_elapsed(std::chrono::seconds(120 * 3600)), "120:00:00");
}

TEST(ProgressBars, LineLayout) {
    const std::string_view names[] = {"fsdaemon", "workspace", "kvx"};
    EXPECT_EQ(prefix_width(names), 21);
    EXPECT_EQ(spinner_frames().size(), 29u);
    struct Case {
        std::uint64_t position;
        std::optional<std::uint64_t> total;
        int columns;
        const char* line;
    };
    // 59 columns of fixed parts; the bar takes the rest.
    const Case cases[] = {
        {0, 4096, 70, "⠁ Downloading kvx       [00:01:05] [>----------]        0 B/  4.00 KiB"},
        {2048, 4096, 70, "⠁ Downloading kvx       [00:01:05] [#####>-----]   2.00 KiB/  4.00 KiB"},
        {4096, 4096, 70, "⠁ Downloading kvx       [00:01:05] [###########]   4.00 KiB/  4.00 KiB"},
        {9000, 4096, 70, "⠁ Downloading kvx       [00:01:05] [###########]   8.79 KiB/  4.00 KiB"},
        {2048, std::nullopt, 70, "⠁ Downloading kvx       [00:01:05] [-----------]   2.00 KiB/         ?"},
        {0, 0, 64, "⠁ Downloading kvx       [00:01:05] [#####]        0 B/       0 B"},
    };
    for (const auto& c : cases) {
        BarState bar{"Downloading kvx", 21, c.position, c.total, std::chrono::seconds(65), 0};
        EXPECT_EQ(render_bar_line(bar, c.columns, false), c.line) << c.position << "/" << c.columns;
    }
}

// Columns a line takes on a terminal: escape sequences take none, every
// character one.
int visible_width(const std::string& line) {
    int width = 0;
    bool escape = false;
    for (unsigned char c : line) {
        if (c == 0x1b)
            escape = true;
        else if (escape)
            escape = c != 'm';
        else if ((c & 0xC0) != 0x80)
            ++width;
    }
    return width;
}

// A line wider than the terminal wraps, and every redraw leaves a row
// behind: below the full template the bar goes first, then the name is
// shortened from its start, then the elapsed time and the sizes go.
TEST(ProgressBars, NarrowTerminalsDropTheBarThenShortenTheNameThenDrawLess) {
    const std::pair<int, const char*> cases[] = {
        {60, "⠁ Downloading workspace [00:01:05] [>]   1.50 KiB/  3.00 MiB"},
        {59, "⠁ Downloading workspace [00:01:05]   1.50 KiB/  3.00 MiB"},
        {50, "⠁ …ding workspace [00:01:05]   1.50 KiB/  3.00 MiB"},
        {42, "⠁ …loading workspace   1.50 KiB/  3.00 MiB"},
        {30, "⠁ …workspace 1.50 KiB/3.00 MiB"},
        {20, "⠁ …orkspace 1.50 KiB"},
        {10, "⠁ …rkspace"},
        {3, "⠁"},
        {0, ""},
    };
    const BarState bar{"Downloading workspace", 21, 1536, 3u << 20, std::chrono::seconds(65), 0};
    for (const auto& [columns, line] : cases)
        EXPECT_EQ(render_bar_line(bar, columns, false), line) << columns;

    // Whatever the state, no line is wider than the terminal.
    const BarState states[] = {
        bar,
        {"Downloading kvx", 21, 0, std::nullopt, std::chrono::seconds(0), 5},
        {"Downloading fsdaemon", 21, 18446744073709551615ull, 1, std::chrono::seconds(500 * 3600), 28},
    };
    for (const auto& state : states)
        for (int columns = 0; columns <= 130; ++columns)
            for (bool colours : {false, true})
                EXPECT_LE(visible_width(render_bar_line(state, columns, colours)), columns)
                    << state.prefix << " at " << columns;
}

// A download that waits to try again shows why instead of a frozen bar:
// after the name and the elapsed time where there is room, else alone, cut
// short to the terminal's width.
TEST(ProgressBars, AWaitingDownloadShowsItsNoticeInPlaceOfTheBar) {
    BarState bar{"Downloading kvx", 21, 100, 200, std::chrono::seconds(7), 0};
    // What matters comes first: a narrow line loses the origin, then the
    // answer, and keeps the wait.
    bar.notice =
        "retrying in 3 s (attempt 2 of 5) after 503 Service Unavailable from https://artefacts.example.com";
    const std::pair<int, std::string> cases[] = {
        {200,
         "⠁ Downloading kvx       [00:00:07] retrying in 3 s (attempt 2 of 5) after 503 Service Unavailable "
         "from https://artefacts.example.com"},
        {80, "⠁ Downloading kvx       [00:00:07] retrying in 3 s (attempt 2 of 5) after 503 S…"},
        {60, "⠁ Downloading kvx       [00:00:07] retrying in 3 s (attempt…"},
        {40, "⠁ retrying in 3 s (attempt 2 of 5) afte…"},
        {3, "⠁ …"},
        {1, "⠁"},
    };
    for (const auto& [columns, line] : cases)
        EXPECT_EQ(render_bar_line(bar, columns, false), line) << columns;
    for (int columns = 0; columns <= 130; ++columns)
        for (bool colours : {false, true})
            EXPECT_LE(visible_width(render_bar_line(bar, columns, colours)), columns) << columns;
}

TEST(ProgressBars, ColoursWrapTheSpinnerAndBothBarParts) {
    BarState bar{"Downloading workspace", 21, 1, 2, std::chrono::seconds(0), 3};
    EXPECT_EQ(render_bar_line(bar, 66, true),
              "\x1b[32m⠙\x1b[0m Downloading workspace [00:00:00] [\x1b[36m###>\x1b[0m\x1b[34m---\x1b[0m]     "
              "   1 B/       2 B");
}

}  // namespace
}  // namespace tovik::progress
