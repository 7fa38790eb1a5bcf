#include <gtest/gtest.h>

#include "artefact/kind.h"
#include "progress/bar_render.h"
#include "progress/json_lines.h"

namespace tovik::progress {
namespace {

using artefact::ArtefactKind;

TEST(ProgressJson, LinesAreExact) {
    EXPECT_EQ(started_line(ArtefactKind::workspace, 123),
              "{\"type\": \"download_started\", \"artifact\": \"workspace\", \"size\": 123}\n");
    EXPECT_EQ(started_line(ArtefactKind::kvx, std::nullopt),
              "{\"type\": \"download_started\", \"artifact\": \"kvx\"}\n");
    EXPECT_EQ(progress_line(ArtefactKind::fsdaemon, 18446744073709551615ull),
              "{\"type\": \"download_progress\", \"artifact\": \"fsdaemon\", \"downloaded\": "
              "18446744073709551615}\n");
    EXPECT_EQ(progress_line(ArtefactKind::kvx, 0),
              "{\"type\": \"download_progress\", \"artifact\": \"kvx\", \"downloaded\": 0}\n");
    EXPECT_EQ(finished_line(ArtefactKind::kvx), "{\"type\": \"download_finished\", \"artifact\": \"kvx\"}\n");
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
    EXPECT_EQ(prefix_width(), 21);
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
        // Narrower than the fixed parts: no bar, nothing cut.
        {1, 2, 40, "⠁ Downloading kvx       [00:01:05] []        1 B/       2 B"},
    };
    for (const auto& c : cases) {
        BarState bar{"Downloading kvx", c.position, c.total, std::chrono::seconds(65), 0};
        EXPECT_EQ(render_bar_line(bar, c.columns, false), c.line) << c.position << "/" << c.columns;
    }
}

TEST(ProgressBars, ColoursWrapTheSpinnerAndBothBarParts) {
    BarState bar{"Downloading workspace", 1, 2, std::chrono::seconds(0), 3};
    EXPECT_EQ(render_bar_line(bar, 66, true),
              "\x1b[32m⠙\x1b[0m Downloading workspace [00:00:00] [\x1b[36m###>\x1b[0m\x1b[34m---\x1b[0m]     "
              "   1 B/       2 B");
}

}  // namespace
}  // namespace tovik::progress
