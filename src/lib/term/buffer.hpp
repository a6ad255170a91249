// The cell grid a frame is drawn into. Every text reaches it through `set_string`, which
// turns control characters into U+FFFD so that no drawn text can act on the terminal.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/term/layout.hpp"
#include "lib/term/style.hpp"

namespace ql::term {

struct Cell {
    // One grapheme: a base character and what joins it, cut at the inline capacity.
    std::array<char, 14> bytes{' '};
    std::uint8_t len = 1;
    // The right half of a wide character: drawn by the cell to its left.
    bool skip = false;
    Color fg, bg;
    std::uint8_t mods = 0;

    [[nodiscard]] std::string_view symbol() const { return {bytes.data(), len}; }
    void set_symbol(std::string_view s);
    void apply(const Style& style);
    void reset() { *this = Cell{}; }
    bool operator==(const Cell& o) const {
        return symbol() == o.symbol() && skip == o.skip && fg == o.fg && bg == o.bg && mods == o.mods;
    }
};

// True for what must never reach the terminal from drawn text: C0, DEL, C1 and the
// bidirectional controls.
[[nodiscard]] bool is_unsafe_char(char32_t cp) noexcept;

class Buffer {
public:
    Buffer() = default;
    explicit Buffer(Rect area);
    [[nodiscard]] Rect area() const { return area_; }
    void resize(Rect area);
    Cell* at(std::uint16_t x, std::uint16_t y);
    [[nodiscard]] const Cell* at(std::uint16_t x, std::uint16_t y) const;
    void set_style(Rect r, const Style& style);
    // Blank cells in the default style.
    void reset(Rect r);
    // Writes text from (x, y) over at most `max_cols` columns; returns the columns used.
    // TAB becomes a space, other control characters U+FFFD; a wide character that does not
    // fit is left out.
    std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text, const Style& style,
                             std::uint16_t max_cols);
    std::uint16_t set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::uint16_t max_cols);
    // Each row's symbols, wide characters once (for tests and captures).
    [[nodiscard]] std::vector<std::string> rows() const;

private:
    Rect area_;
    std::vector<Cell> cells_;
};

}  // namespace ql::term
