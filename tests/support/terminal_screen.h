// A small terminal emulator: what a person sees on a terminal of a given
// width after a program wrote these bytes to it. Enough of a VT100 for the
// launcher's output: printable UTF-8 (one column each), CR, LF, backspace,
// automatic wrap at the right margin (deferred, as xterm does), cursor
// movement and erasing; colours are ignored. The screen is as tall as it
// needs to be, so nothing scrolls away.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovik::test {

class TerminalScreen {
public:
    explicit TerminalScreen(int columns);

    void feed(std::string_view bytes);

    // The rows on screen, trailing blanks cut.
    std::vector<std::string> rows() const;
    // The rows joined where the terminal wrapped a line; empty lines left out.
    std::vector<std::string> lines() const;

private:
    struct Row {
        std::u32string cells;
        bool wrapped = false;  // continued on the next row by an automatic wrap
    };
    Row& row(int index);
    void put(char32_t c);
    void control_sequence(const std::string& params, char final);

    int columns_;
    std::vector<Row> rows_;
    int row_ = 0, column_ = 0;
    bool pending_wrap_ = false;
    enum class State { text, escape, csi } state_ = State::text;
    std::string params_;
    char32_t code_point_ = 0;
    int continuation_bytes_ = 0;
};

}  // namespace tovik::test
