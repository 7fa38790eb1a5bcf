/*
 * Keeps a block of bar lines at the bottom of the terminal by moving the cursor up over the last
 * block and writing a new one. Downloads change their own Bar under its lock; the display's lock
 * guards the list, the count of drawn rows and the order of the writes. Where both are held, the
 * display's is taken first, so a thread must not call into the display while holding a bar's lock.
 * While bars are shown, log lines come through write_line.
 */
#include "progress/bar_display.h"

#include <algorithm>

#include "platform/console.h"
#include "platform/host.h"
#include "progress/bar_render.h"

namespace tovik::progress {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int64_t redraw_interval_ns = 1'000'000'000 / 20;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

bool term_is_dumb() {
    auto term = platform::get_env("TERM");
    return term.present && term.text == "dumb";
}

}  // namespace

Bar::Bar(std::string prefix, std::optional<std::uint64_t> total)
    : prefix_(std::move(prefix)), total_(total), started_(Clock::now()) {}

void Bar::advance(std::uint64_t bytes) {
    std::lock_guard guard(lock_);
    position_ += bytes;
}

void Bar::rewind() {
    std::lock_guard guard(lock_);
    // started_ is left alone, so the elapsed time runs on across attempts.
    position_ = 0;
}

BarDisplay::BarDisplay(bool enabled, int prefix_width)
    : mode_(!enabled                                             ? Mode::off
            : term_is_dumb() || !platform::stderr_moves_cursor() ? Mode::lines
                                                                 : Mode::bars),
      colours_(mode_ == Mode::bars),
      prefix_width_(prefix_width) {
    if (mode_ == Mode::bars) log::set_line_writer(this);
}

BarDisplay::~BarDisplay() {
    if (mode_ == Mode::bars) log::remove_line_writer(this);
}

std::shared_ptr<Bar> BarDisplay::add(std::string prefix, std::optional<std::uint64_t> total) {
    auto bar = std::make_shared<Bar>(std::move(prefix), total);
    // The caller gets a working bar even here, so it can advance it without asking about the mode.
    if (mode_ == Mode::off) return bar;
    std::lock_guard guard(lock_);
    if (mode_ == Mode::lines) {
        (void)platform::write_stderr(bar->prefix_ + "\n");
        return bar;
    }
    bars_.push_back(bar);
    draw_locked({});
    return bar;
}

void BarDisplay::finish(const std::shared_ptr<Bar>& bar, const std::string& message) {
    if (mode_ == Mode::off) return;
    std::lock_guard guard(lock_);
    if (mode_ == Mode::lines) {
        (void)platform::write_stderr(message + "\n");
        return;
    }
    bars_.erase(std::remove(bars_.begin(), bars_.end(), bar), bars_.end());
    draw_locked(message + "\n");
}

void BarDisplay::tick() {
    if (mode_ != Mode::bars) return;
    // Cheap test first: most reads come far more often than redraws.
    if (now_ns() - last_draw_.load(std::memory_order_relaxed) < redraw_interval_ns) return;
    // A reading thread does not wait for a redraw; its bytes are already counted and show in a
    // later one.
    std::unique_lock guard(lock_, std::try_to_lock);
    if (!guard.owns_lock()) return;  // another thread is drawing right now
    // Another thread may have redrawn between the first test and taking the lock.
    if (now_ns() - last_draw_.load(std::memory_order_relaxed) < redraw_interval_ns) return;
    draw_locked({});
}

std::shared_ptr<Bar> BarDisplay::show_notice(const std::string& prefix, const std::string& notice) {
    if (mode_ != Mode::bars) return nullptr;
    std::lock_guard guard(lock_);
    std::shared_ptr<Bar> shown;
    for (const auto& bar : bars_)
        if (bar->prefix_ == prefix) shown = bar;
    if (!shown) {
        shown = std::make_shared<Bar>(prefix, std::nullopt);
        shown->notice_only_ = true;
        bars_.push_back(shown);
    }
    {
        std::lock_guard bar_guard(shown->lock_);
        shown->notice_ = notice;
    }
    draw_locked({});
    return shown;
}

void BarDisplay::update_notice(const std::shared_ptr<Bar>& bar, const std::string& notice) {
    // Needs a bar that show_notice returned, not null; it redraws at once, without tick's
    // interval.
    std::lock_guard guard(lock_);
    {
        std::lock_guard bar_guard(bar->lock_);
        bar->notice_ = notice;
    }
    draw_locked({});
}

void BarDisplay::end_notice(const std::shared_ptr<Bar>& bar) {
    std::lock_guard guard(lock_);
    bool notice_only = false;
    {
        std::lock_guard bar_guard(bar->lock_);
        bar->notice_.clear();
        notice_only = bar->notice_only_;
    }
    // A real download's bar stays and, with its notice empty, is shown as a bar again.
    if (notice_only) bars_.erase(std::remove(bars_.begin(), bars_.end(), bar), bars_.end());
    draw_locked({});
}

void BarDisplay::write_line(const std::string& line) {
    std::lock_guard guard(lock_);
    if (drawn_lines_ == 0) {
        (void)platform::write_stdout(line);  // a failed log write is ignored
        return;
    }
    (void)platform::write_stderr(clear_locked());
    (void)platform::write_stdout(line);
    // clear_locked has set drawn_lines_ to 0, so this redraw does not move up over the line just
    // written. It does wipe the current row, so `line` has to end in a line feed.
    draw_locked({});
}

// Back to the first line of the block drawn last time, and clear it all.
std::string BarDisplay::clear_locked() {
    std::string out;
    // The cursor rests on the row below the block, so three bars need "\x1b[3A". Zero must be
    // skipped: terminals commonly take a count of 0 as 1.
    if (drawn_lines_ > 0) out += "\x1b[" + std::to_string(drawn_lines_) + "A";
    out += "\r\x1b[J";
    drawn_lines_ = 0;
    return out;
}

void BarDisplay::draw_locked(const std::string& above) {
    // Read on every redraw: the terminal may have been resized.
    const int columns = platform::stderr_columns().value_or(80);
    std::string out = clear_locked();
    out += above;
    for (const auto& bar : bars_) {
        BarState state;
        {
            std::lock_guard guard(bar->lock_);
            // The spinner turns only when the position has changed since the last redraw, so it
            // stands still for a stalled download.
            if (bar->position_ != bar->drawn_position_) {
                ++bar->spinner_frame_;
                bar->drawn_position_ = bar->position_;
            }
            state.prefix = bar->prefix_;
            state.prefix_width = prefix_width_;
            state.position = bar->position_;
            state.total = bar->total_;
            state.spinner_frame = bar->spinner_frame_;
            state.notice = bar->notice_;
            state.elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - bar->started_);
        }
        out += render_bar_line(state, columns, colours_);
        out += "\n";
    }
    // One row per bar holds only while render_bar_line keeps within `columns`; a wrapped line
    // would make the next clear start too low.
    drawn_lines_ = static_cast<int>(bars_.size());
    (void)platform::write_stderr(out);
    last_draw_.store(now_ns(), std::memory_order_relaxed);
}

}  // namespace tovik::progress
