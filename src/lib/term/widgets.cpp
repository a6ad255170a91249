/*
 * Draws widgets into a cell buffer by layering: each later write replaces or restyles the cells
 * left by the one before. Paragraph, list and table first pass through fill_and_frame, which clips
 * the area to the buffer, paints the base style, draws the optional block and hands back the space
 * inside it. Lists and tables share the caller's ListState, which rendering corrects in place so
 * that the selected row lies in the window; the next frame starts from that corrected offset. The
 * scrollbar draws over the edge of an area, so it has to come after whatever draws the border
 * there.
 */
#include "lib/term/widgets.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/text.hpp"

namespace ql::term {

namespace {

// Keeps the low 16 bits, so the wider sum passed in must already lie within the range of a cell
// coordinate.
std::uint16_t u16(std::uint32_t v) { return static_cast<std::uint16_t>(v); }

}  // namespace

// Flattens the spans into characters, fills each row greedily up to the width, then backs up to
// the last space if text remains. Width 6 turns "  ab cdefghijk" into "  ab ", "cdefgh" and "ijk":
// the first row backs up from "c" to the space, the second has no space and is cut inside the
// word. The space broken at stays on the end of its row. Rows take the line's style but not its
// alignment, which the caller must copy.
std::vector<Line> wrap_line(const Line& line, std::uint16_t width, bool trim) {
    struct Piece {
        std::string text;
        Style style;
        std::size_t cols;
        bool space;
    };
    std::vector<Piece> pieces;  // one per character
    for (const auto& span : line.spans) {
        std::size_t pos = 0;
        while (pos < span.text.size()) {
            char32_t cp = 0;
            bool truncated = false;
            const std::size_t len = base::decode_utf8(span.text, pos, cp, truncated);
            // A negative width counts as zero; converted to size_t as it is, it would become huge
            // and never fit a row.
            pieces.push_back({span.text.substr(pos, len), span.style,
                              static_cast<std::size_t>(std::max(0, base::char_width(cp))), cp == U' '});
            pos += len;
        }
    }
    std::vector<Line> rows;
    std::size_t i = 0;
    // The second condition gives an empty line one empty row, so blank lines keep their height.
    while (i < pieces.size() || rows.empty()) {
        std::size_t cols = 0;
        std::size_t end = i;
        std::size_t last_break = 0;  // index after the last space within the row
        while (end < pieces.size() && cols + pieces[end].cols <= width) {
            cols += pieces[end].cols;
            if (pieces[end].space) {
                last_break = end + 1;
            }
            ++end;
        }
        // Backing up applies only when characters are left over; a tail that fits is taken whole,
        // spaces included. With no space in this row last_break is still 0, which is never above
        // i, so the cut falls inside the word.
        if (end < pieces.size() && last_break > i) {
            end = last_break;
        }
        // Taking one character even though it doesn't fit keeps the loop advancing; otherwise a
        // two-column character at width 1 would repeat forever.
        if (end == i && i < pieces.size()) {
            end = i + 1;  // a character wider than the row
        }
        Line row;
        row.style = line.style;
        for (std::size_t k = i; k < end; ++k) {
            // Neighbours of equal style are joined again, so a row has one span per run of style
            // and not one per character.
            if (!row.spans.empty() && row.spans.back().style == pieces[k].style) {
                row.spans.back().text += pieces[k].text;
            } else {
                row.spans.push_back({pieces[k].text, pieces[k].style});
            }
        }
        rows.push_back(std::move(row));
        i = end;
        // Runs only after a row has been cut, so the indentation of the first row survives
        // trimming.
        if (trim) {
            while (i < pieces.size() && pieces[i].space) {
                ++i;
            }
        }
        if (i >= pieces.size()) {
            break;
        }
    }
    return rows;
}

namespace {

// A selection past the end becomes the last entry; the window moves as little as needed
// to keep it visible.
void keep_selection_visible(ListState& state, std::size_t count, std::size_t height) {
    if (state.selected && *state.selected >= count) {
        state.selected = count - 1;
    }
    state.offset = std::min(state.offset, count - 1);
    if (state.selected) {
        if (*state.selected < state.offset) {
            state.offset = *state.selected;
        } else if (*state.selected >= state.offset + height) {
            state.offset = *state.selected + 1 - height;
        }
    }
}

// The widget's base style over its whole area, then its block; what is left inside.
Rect fill_and_frame(Rect area, Buffer& buf, const Style& style, const std::optional<Block>& block) {
    area = area.intersect(buf.area());
    // Must precede the block, whose own styles are laid over this one.
    buf.set_style(area, style);
    if (block) {
        block->render(area, buf);
        area = block->inner(area);
    }
    return area;
}

void draw_line_aligned(Buffer& buf, Rect area, std::uint16_t y, const Line& line, Align align) {
    const std::size_t w = line.width();
    std::uint16_t x = area.x;
    // A line as wide as the area or wider starts at the left edge whatever its alignment, which
    // also keeps the unsigned subtraction from wrapping. A 3-column line centred in 8 columns
    // starts (8 - 3) / 2 = 2 cells in, the odd cell going to the right.
    if (w < area.width) {
        if (align == Align::Center) {
            x = u16(area.x + (area.width - w) / 2);
        } else if (align == Align::Right) {
            x = u16(area.x + (area.width - w));
        }
    }
    buf.set_line(x, y, line, u16(area.right() - x));
}

}  // namespace

Rect Block::inner(Rect area) const {
    // Each side moves inwards only while space remains, so the far edge never passes the near one
    // and the sizes can't wrap. In an area one column wide the left border uses that column, the
    // right one takes nothing, and the width is 0.
    std::uint32_t x = area.x, y = area.y, r = area.right(), b = area.bottom();
    if ((borders & kLeft) != 0 && r > x) {
        ++x;
    }
    if ((borders & kRight) != 0 && r > x) {
        --r;
    }
    if (((borders & kTop) != 0 || !title.spans.empty()) && b > y) {
        ++y;
    }
    if ((borders & kBottom) != 0 && b > y) {
        --b;
    }
    return Rect{u16(x), u16(y), u16(r - x), u16(b - y)};
}

void Block::render(Rect area, Buffer& buf) const {
    area = area.intersect(buf.area());
    if (area.empty()) {
        return;
    }
    buf.set_style(area, style);
    const Style bstyle = style.patch(border_style);
    // The last column and row are inclusive here, and the empty check above is what allows
    // subtracting 1.
    const std::uint16_t right = u16(area.right() - 1);
    const std::uint16_t bottom = u16(area.bottom() - 1);
    for (std::uint32_t x = area.x; x < area.right(); ++x) {
        if ((borders & kTop) != 0) {
            buf.set_string(u16(x), area.y, set.horizontal, bstyle, 1);
        }
        if ((borders & kBottom) != 0) {
            buf.set_string(u16(x), bottom, set.horizontal, bstyle, 1);
        }
    }
    for (std::uint32_t y = area.y; y < area.bottom(); ++y) {
        if ((borders & kLeft) != 0) {
            buf.set_string(area.x, u16(y), set.vertical, bstyle, 1);
        }
        if ((borders & kRight) != 0) {
            buf.set_string(right, u16(y), set.vertical, bstyle, 1);
        }
    }
    // Drawn after the sides because those run the full length and cover the corner cells. A corner
    // glyph needs both of its borders; with one of them, the straight line runs on to the end.
    const auto corner = [&](std::uint8_t need, std::uint16_t x, std::uint16_t y, std::string_view sym) {
        if ((borders & need) == need) {
            buf.set_string(x, y, sym, bstyle, 1);
        }
    };
    corner(kTop | kLeft, area.x, area.y, set.top_left);
    corner(kTop | kRight, right, area.y, set.top_right);
    corner(kBottom | kLeft, area.x, bottom, set.bottom_left);
    corner(kBottom | kRight, right, bottom, set.bottom_right);
    // Written last, over the top border, and kept off the columns of the side borders. In a
    // 10-column box with all borders it gets columns 1 to 8.
    if (!title.spans.empty()) {
        const std::uint32_t x = area.x + ((borders & kLeft) != 0 ? 1 : 0);
        const std::uint32_t end = area.right() - ((borders & kRight) != 0 ? 1 : 0);
        if (end > x) {
            Line t = title;
            t.style = style.patch(title.style);
            buf.set_line(u16(x), area.y, t, u16(end - x));
        }
    }
}

void Paragraph::render(Rect area, Buffer& buf) const {
    area = fill_and_frame(area, buf, style, block);
    if (area.empty()) {
        return;
    }
    std::vector<Line> rows;
    for (const auto& line : text) {
        if (wrap_trim) {
            for (auto& r : wrap_line(line, area.width, *wrap_trim)) {
                // wrap_line leaves alignment at its default, so each row takes it from its source
                // line here.
                r.align = line.align;
                rows.push_back(std::move(r));
            }
        } else {
            rows.push_back(line);
        }
    }
    for (std::size_t i = 0; i < rows.size() && i < area.height; ++i) {
        Line row = rows[i];
        row.style = style.patch(row.style);
        // Left on a line counts as unset and falls back to the paragraph's alignment; Center or
        // Right on the line wins.
        draw_line_aligned(buf, area, u16(area.y + i), row, rows[i].align != Align::Left ? rows[i].align : align);
    }
}

void List::render(Rect area, Buffer& buf, ListState& state) const {
    area = fill_and_frame(area, buf, style, block);
    if (area.empty() || items.empty()) {
        // With nothing to show the window returns to the top, while the selection is left as it
        // was.
        state.offset = 0;
        return;
    }
    const std::size_t height = area.height;
    keep_selection_visible(state, items.size(), height);
    for (std::size_t i = 0; i < height && state.offset + i < items.size(); ++i) {
        const std::size_t index = state.offset + i;
        const Rect row{area.x, u16(area.y + i), area.width, 1};
        Style row_style = style.patch(items[index].style);
        buf.set_style(row, row_style);
        Line line = items[index].line;
        // Styles stack from list to item to line, each patched over the one before; the highlight
        // goes on last, after the text, and covers the full row width.
        line.style = row_style.patch(line.style);
        if (line.width() > area.width && area.width > 1) {
            // A row wider than the list ends in an ellipsis, so a cut name never reads as whole.
            buf.set_line(area.x, row.y, line, u16(area.width - 1));
            buf.set_string(u16(area.right() - 1), row.y, "…", line.style, 1);
        } else {
            buf.set_line(area.x, row.y, line, area.width);
        }
        if (state.selected == index) {
            buf.set_style(row, highlight);
        }
    }
}

void Table::render(Rect area, Buffer& buf, ListState& state) const {
    area = fill_and_frame(area, buf, style, block);
    if (area.empty()) {
        return;
    }
    // Paints the whole row first so that the gaps between columns carry the row's style too, then
    // the cells, then the extra style over everything. Cells without a matching width are not
    // drawn, and the last column is cut at the area's edge: widths 2 and 6 with spacing 1 start at
    // 0 and 3.
    const auto draw_row = [&](const Row& row, std::uint16_t y, const Style& extra) {
        const Rect r{area.x, y, area.width, 1};
        buf.set_style(r, style.patch(row.style));
        std::uint32_t x = area.x;
        for (std::size_t c = 0; c < row.cells.size() && c < widths.size() && x < area.right(); ++c) {
            const std::uint32_t w = std::min<std::uint32_t>(widths[c], area.right() - x);
            // A copy, because the text is shortened below and the row itself must stay intact.
            Line cell = row.cells[c];
            cell.style = style.patch(row.style).patch(cell.style);
            // A multi-line value shows its first line.
            for (auto& span : cell.spans) {
                if (const auto nl = span.text.find('\n'); nl != std::string::npos) {
                    span.text.resize(nl);
                }
            }
            buf.set_line(u16(x), y, cell, u16(w));
            x += widths[c] + spacing;
        }
        buf.set_style(r, extra);
    };
    std::uint16_t y = area.y;
    if (header) {
        draw_row(*header, y, {});
        ++y;
    }
    // Returns before the state is touched when the header has used the only line, as
    // keep_selection_visible needs a height of at least 1.
    if (y >= area.bottom() || rows.empty()) {
        return;
    }
    const std::size_t height = area.bottom() - y;
    keep_selection_visible(state, rows.size(), height);
    for (std::size_t i = 0; i < height && state.offset + i < rows.size(); ++i) {
        const std::size_t index = state.offset + i;
        draw_row(rows[index], u16(y + i), state.selected == index ? highlight : Style{});
    }
}

void Scrollbar::render(Rect area, Buffer& buf, ScrollbarState state) const {
    area = area.intersect(buf.area());
    if (area.empty()) {
        return;
    }
    // Between the border corners: the first and last cells of the side stay the box's.
    const std::uint32_t length = vertical ? area.height : area.width;
    if (length < 4) {
        return;
    }
    const std::uint32_t start = (vertical ? area.y : area.x) + 1;
    const std::uint32_t cells = length - 2;
    // Maps an index along the bar to a cell on the right column or bottom row; index 0 is the cell
    // after the first corner.
    const auto put = [&](std::uint32_t i, std::string_view sym) {
        const std::uint32_t p = start + i;
        if (vertical) {
            buf.set_string(u16(area.right() - 1), u16(p), sym, style, 1);
        } else {
            buf.set_string(u16(p), u16(area.bottom() - 1), sym, style, 1);
        }
    };
    put(0, begin);
    put(cells - 1, end);
    // The two arrows take the first and last of the cells, and the thumb moves in what is left.
    const std::uint32_t track_len = cells - 2;
    const double t = track_len;
    const double m = state.content > 0 ? static_cast<double>(state.content) - 1 : 0;
    // A position past the end counts as the last one. For content 4 and a track of 4 cells, m is
    // 3: position 0 gives a thumb from 0 to lround(16 / 7) = 2, and position 3 gives one from
    // lround(12 / 7) = 2 to 4.
    const double p = std::clamp(static_cast<double>(state.position), 0.0, m);
    auto thumb_start = static_cast<std::uint32_t>(std::lround(p * t / (m + t)));
    auto thumb_end = static_cast<std::uint32_t>(std::lround((p + t) * t / (m + t)));
    // For content 100, position 50 and 4 track cells, both ends round to 2, and the clamp moves
    // the end to 3 so that one cell shows.
    thumb_end = std::clamp(thumb_end, thumb_start + 1, track_len);
    thumb_start = std::min(thumb_start, thumb_end - 1);
    for (std::uint32_t i = 0; i < track_len; ++i) {
        put(1 + i, i >= thumb_start && i < thumb_end ? thumb : track);
    }
}

}  // namespace ql::term
