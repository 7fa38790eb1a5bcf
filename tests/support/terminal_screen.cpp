/*
 * Plays bytes onto a grid of code points and reads the grid back as text. feed() is a byte-by-byte
 * state machine: it assembles UTF-8 characters for put() and escape sequences for
 * control_sequence(), which move the cursor and change the grid. The parser state lives in
 * members, so a character or sequence may be split between calls. rows() and lines() only read.
 */
#include "support/terminal_screen.h"

#include <algorithm>
#include <cstdlib>

#include "base/utf8.h"

namespace tovik::test {
namespace {

std::string to_utf8(const std::u32string& text) {
    std::string out;
    for (char32_t c : text) append_utf8(out, c);
    return out;
}

std::string trim_right(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace

// At least one column keeps columns_ - 1 a valid index and the bounds given to std::clamp in
// order.
TerminalScreen::TerminalScreen(int columns) : columns_(std::max(1, columns)) {}

// Grows the grid until `index` exists and is full width; rows skipped over stay without cells
// until asked for. The reference holds only until a later call makes rows_ grow.
TerminalScreen::Row& TerminalScreen::row(int index) {
    if (static_cast<int>(rows_.size()) <= index) rows_.resize(static_cast<std::size_t>(index) + 1);
    Row& r = rows_[static_cast<std::size_t>(index)];
    if (static_cast<int>(r.cells.size()) < columns_) r.cells.resize(static_cast<std::size_t>(columns_), U' ');
    return r;
}

void TerminalScreen::put(char32_t c) {
    // With 3 columns, "abcd" puts c in column 2 and sets pending_wrap_; only d marks row 0 as
    // wrapped and lands in row 1, column 0. Text that exactly fills a row leaves it unwrapped.
    if (pending_wrap_) {
        row(row_).wrapped = true;
        ++row_;
        column_ = 0;
        pending_wrap_ = false;
    }
    row(row_).cells[static_cast<std::size_t>(column_)] = c;
    if (column_ + 1 < columns_)
        ++column_;
    else
        pending_wrap_ = true;
}

void TerminalScreen::control_sequence(const std::string& params, char final) {
    // atoi stops at the first non-digit: "2;5" gives 2 and "?25" gives 0. Moves use count, where a
    // missing or zero parameter means 1; erasing uses n, where 0 is its own case.
    const int n = params.empty() ? 0 : std::atoi(params.c_str());
    const int count = std::max(1, n);
    // Colours keep a wrap that is due; moving and erasing cancel it.
    if (final != 'm') pending_wrap_ = false;
    switch (final) {
        case 'A':
            row_ = std::max(0, row_ - count);
            break;
        case 'B':
            row_ += count;
            break;
        case 'C':
            column_ = std::min(columns_ - 1, column_ + count);
            break;
        case 'D':
            column_ = std::max(0, column_ - count);
            break;
        case 'G':
            // The sequence counts columns from 1, column_ from 0: 5 goes to column_ 4.
            column_ = std::clamp(count - 1, 0, columns_ - 1);
            break;
        case 'J':  // erase in display
            if (n == 0) {
                Row& current = row(row_);
                std::fill(current.cells.begin() + column_, current.cells.end(), U' ');
                current.wrapped = false;
                if (static_cast<int>(rows_.size()) > row_ + 1)
                    rows_.resize(static_cast<std::size_t>(row_) + 1);
            } else if (n == 2) {
                for (auto& r : rows_)
                    r = Row{std::u32string(static_cast<std::size_t>(columns_), U' '), false};
            }
            break;
        case 'K': {  // erase in line
            Row& current = row(row_);
            if (n == 0) {
                std::fill(current.cells.begin() + column_, current.cells.end(), U' ');
                current.wrapped = false;
            } else if (n == 1) {
                std::fill(current.cells.begin(), current.cells.begin() + column_ + 1, U' ');
            } else {
                std::fill(current.cells.begin(), current.cells.end(), U' ');
                current.wrapped = false;
            }
            break;
        }
        default:  // colours and modes change nothing on screen
            break;
    }
}

void TerminalScreen::feed(std::string_view bytes) {
    for (char byte : bytes) {
        const auto b = static_cast<unsigned char>(byte);
        if (state_ == State::escape) {
            // Only ESC [ opens a sequence with parameters; any other byte after ESC is swallowed
            // and text resumes.
            state_ = b == '[' ? State::csi : State::text;
            params_.clear();
            continue;
        }
        if (state_ == State::csi) {
            if (b >= 0x40 && b <= 0x7E) {
                control_sequence(params_, static_cast<char>(b));
                state_ = State::text;
            } else {
                params_ += static_cast<char>(b);
            }
            continue;
        }
        if (continuation_bytes_ > 0 && (b & 0xC0) == 0x80) {
            // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29
            // = 0xE9.
            code_point_ = (code_point_ << 6) | (b & 0x3F);
            if (--continuation_bytes_ == 0) put(code_point_);
            continue;
        }
        continuation_bytes_ = 0;
        if (b == 0x1b) {
            state_ = State::escape;
        } else if (b == '\r') {
            column_ = 0;
            pending_wrap_ = false;
        } else if (b == '\n') {
            ++row_;
            pending_wrap_ = false;
            row(row_);
        } else if (b == '\b') {
            column_ = std::max(0, column_ - 1);
            pending_wrap_ = false;
        } else if (b == '\t') {
            // Tab stops stand every 8 columns: 3 goes to 8, and 76 to 79 at width 80.
            column_ = std::min(columns_ - 1, (column_ / 8 + 1) * 8);
        } else if (b >= 0xF0) {
            code_point_ = b & 0x07;
            continuation_bytes_ = 3;
        } else if (b >= 0xE0) {
            code_point_ = b & 0x0F;
            continuation_bytes_ = 2;
        } else if (b >= 0xC0) {
            code_point_ = b & 0x1F;
            continuation_bytes_ = 1;
        } else if (b >= 0x20 && b != 0x7F) {
            put(b);
        }
    }
}

std::vector<std::string> TerminalScreen::rows() const {
    std::vector<std::string> out;
    for (const auto& r : rows_) out.push_back(trim_right(to_utf8(r.cells)));
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

std::vector<std::string> TerminalScreen::lines() const {
    std::vector<std::string> out;
    std::string line;
    for (const auto& r : rows_) {
        if (r.wrapped) {
            // Joined at full width, so that blanks at the wrap survive: at 3 columns "ab cd" is
            // held as "ab " and "cd", and comes back whole.
            line += to_utf8(r.cells);
            continue;
        }
        line = trim_right(line + to_utf8(r.cells));
        if (!line.empty()) out.push_back(line);
        line.clear();
    }
    if (!trim_right(line).empty()) out.push_back(trim_right(line));
    return out;
}

}  // namespace tovik::test
