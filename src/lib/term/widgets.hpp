// The widgets screens are built from: bordered blocks, paragraphs, lists, tables,
// scrollbars and clearing a rectangle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/term/buffer.hpp"

namespace ql::term {

enum Borders : std::uint8_t { kTop = 1, kRight = 2, kBottom = 4, kLeft = 8, kAll = 15 };

struct BorderSet {
    std::string_view top_left = "┌", top_right = "┐", bottom_left = "└", bottom_right = "┘";
    std::string_view vertical = "│", horizontal = "─";
};

struct Block {
    std::uint8_t borders = kAll;
    BorderSet set{};
    Style style, border_style;
    Line title;

    // Without a top border the title still takes the first row.
    [[nodiscard]] Rect inner(Rect area) const;
    void render(Rect area, Buffer& buf) const;
};

// Splits a styled line into rows of at most `width` columns, breaking at spaces where it
// can and inside a word where it must. Leading spaces of wrapped rows stay unless `trim`.
[[nodiscard]] std::vector<Line> wrap_line(const Line& line, std::uint16_t width, bool trim);

struct Paragraph {
    Text text;
    Style style;
    std::optional<Block> block;
    Align align = Align::Left;
    // Word wrap; the flag says whether leading spaces of wrapped rows are trimmed.
    std::optional<bool> wrap_trim;

    void render(Rect area, Buffer& buf) const;
};

struct ListState {
    std::optional<std::size_t> selected;
    std::size_t offset = 0;
};

struct ListItem {
    Line line;
    Style style;
};

struct List {
    std::vector<ListItem> items;
    std::optional<Block> block;
    Style style, highlight;

    void render(Rect area, Buffer& buf, ListState& state) const;
};

struct Row {
    std::vector<Line> cells;
    Style style;
};

struct Table {
    std::vector<Row> rows;
    std::optional<Row> header;
    std::vector<std::uint16_t> widths;
    std::uint16_t spacing = 1;
    std::optional<Block> block;
    Style style, highlight;

    void render(Rect area, Buffer& buf, ListState& state) const;
};

struct ScrollbarState {
    std::size_t content = 0;   // positions the first visible row can take, minus one
    std::size_t position = 0;  // the first visible row
};

struct Scrollbar {
    bool vertical = true;
    std::string_view begin = "↑", end = "↓", thumb = "█", track = "│";
    Style style;

    // Over the right column (vertical) or bottom row of `area`, between its corners.
    void render(Rect area, Buffer& buf, ScrollbarState state) const;
};

// Every cell back to a blank in the default style.
inline void clear(Rect area, Buffer& buf) { buf.reset(area); }

}  // namespace ql::term
