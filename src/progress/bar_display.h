// The block of progress bars at the bottom of the terminal, one line per
// active download in the order they started.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log/log.h"

namespace tovik::progress {

class Bar {
public:
    Bar(std::string prefix, std::optional<std::uint64_t> total);
    void advance(std::uint64_t bytes);
    // Back to nothing received: the download starts again.
    void rewind();

private:
    friend class BarDisplay;
    std::mutex lock_;  // guards the state below; a read only touches its own bar
    std::string prefix_;
    std::uint64_t position_ = 0;
    std::optional<std::uint64_t> total_;
    std::chrono::steady_clock::time_point started_;
    std::size_t spinner_frame_ = 0;
    std::uint64_t drawn_position_ = 0;
    // A wait before the next attempt: shown instead of the bar while set.
    std::string notice_;
    // Made for a notice, before the download had a bar of its own.
    bool notice_only_ = false;
};

class BarDisplay final : public log::LineWriter {
public:
    // `enabled` false: nothing is ever drawn or printed. A terminal that
    // cannot move the cursor (TERM=dumb) gets the started and finished
    // lines only.
    // `prefix_width`: the width of the bars' name column.
    BarDisplay(bool enabled, int prefix_width);
    ~BarDisplay();
    BarDisplay(const BarDisplay&) = delete;
    BarDisplay& operator=(const BarDisplay&) = delete;

    std::shared_ptr<Bar> add(std::string prefix, std::optional<std::uint64_t> total);
    // Prints `message` above the block and drops the bar's line.
    void finish(const std::shared_ptr<Bar>& bar, const std::string& message);
    // Redraws, unless the last redraw was less than 1/20 s ago.
    void tick();

    // A wait of the download whose bar has `prefix`: its line shows `notice`
    // (a line of its own where the download has no bar yet) until
    // end_notice. Nothing is shown, and nullptr returned, when bars are not
    // drawn: the caller then writes the notice as a plain line.
    std::shared_ptr<Bar> show_notice(const std::string& prefix, const std::string& notice);
    void end_notice(const std::shared_ptr<Bar>& bar);
    // The wait goes on with another notice (a growing count).
    void update_notice(const std::shared_ptr<Bar>& bar, const std::string& notice);

    // A log line while bars are shown: the bars are cleared, the line is
    // written and the bars are drawn again, so that neither garbles the other.
    void write_line(const std::string& line) override;

private:
    enum class Mode { off, lines, bars };
    void draw_locked(const std::string& above);
    std::string clear_locked();

    const Mode mode_;
    const bool colours_;
    const int prefix_width_;
    std::mutex lock_;
    std::vector<std::shared_ptr<Bar>> bars_;
    int drawn_lines_ = 0;
    std::atomic<std::int64_t> last_draw_{0};  // steady-clock nanoseconds
};

}  // namespace tovik::progress
