/*
 * Holds a rectangle of terminal cells, stored row by row, and writes styled text into it. set_line
 * passes its spans to set_string, which splits text into grapheme clusters and finds cells through
 * at. Coordinates are absolute, so the area's origin is subtracted on lookup. A two-column
 * character keeps its text in the left cell and marks the right one with skip, a pairing that
 * later writes must preserve and that rows relies on.
 */
#include "lib/term/buffer.hpp"

#include <algorithm>
#include <cstring>

#include "base/text.hpp"
#include "lib/term/grapheme.hpp"

namespace ql::term {

// Cuts at the byte capacity without regard to character borders, so set_string trims long clusters
// first.
void Cell::set_symbol(std::string_view s) {
    len = static_cast<std::uint8_t>(std::min(s.size(), bytes.size()));
    std::memcpy(bytes.data(), s.data(), len);
}

void Cell::apply(const Style& style) {
    if (style.fg) {
        fg = *style.fg;
    }
    if (style.bg) {
        bg = *style.bg;
    }
    // sub is applied after add, so a modifier present in both ends up off.
    mods = static_cast<std::uint8_t>((mods | style.add) & ~style.sub);
}

// Covers control characters and the marks that change text direction. Tab falls in the first
// range, so set_string must test for it earlier.
bool is_unsafe_char(char32_t cp) noexcept {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

Buffer::Buffer(Rect area) { resize(area); }

void Buffer::resize(Rect area) {
    area_ = area;
    // Overwrites the whole grid, so earlier content is lost and pointers obtained from at must not
    // be kept.
    cells_.assign(static_cast<std::size_t>(area.width) * area.height, Cell{});
}

Cell* Buffer::at(std::uint16_t x, std::uint16_t y) {
    if (!area_.contains(x, y)) {
        return nullptr;
    }
    // With an area at x 10, y 5 and width 80, the cell (12, 6) is at index 1 * 80 + 2 = 82.
    return &cells_[static_cast<std::size_t>(y - area_.y) * area_.width + (x - area_.x)];
}

const Cell* Buffer::at(std::uint16_t x, std::uint16_t y) const {
    // Casting const away is sound because the other overload changes nothing itself.
    return const_cast<Buffer*>(this)->at(x, y);
}

void Buffer::set_style(Rect r, const Style& style) {
    // Clipping first means at cannot return null in the loop, so its result is used unchecked.
    const Rect c = r.intersect(area_);
    for (std::uint32_t y = c.y; y < c.bottom(); ++y) {
        for (std::uint32_t x = c.x; x < c.right(); ++x) {
            at(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y))->apply(style);
        }
    }
}

void Buffer::reset(Rect r) {
    const Rect c = r.intersect(area_);
    for (std::uint32_t y = c.y; y < c.bottom(); ++y) {
        for (std::uint32_t x = c.x; x < c.right(); ++x) {
            at(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y))->reset();
        }
    }
}

std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text, const Style& style,
                                 std::uint16_t max_cols) {
    if (!area_.contains(x, y)) {
        return 0;
    }
    // The sum is taken in 32 bits, since x + max_cols can exceed 65535.
    const std::uint32_t limit = std::min<std::uint32_t>(std::uint32_t{x} + max_cols, area_.right());
    std::uint32_t col = x;
    Cell* last = nullptr;  // the cell that zero-width characters join
    std::size_t pos = 0;
    while (pos < text.size()) {
        // One grapheme cluster at a time: a character with its marks, an emoji with its
        // skin tone or joined emoji, a flag; it takes the columns the terminal gives it.
        const std::size_t end = cluster_end(text, pos);
        std::string_view bytes = text.substr(pos, end - pos);
        pos = end;
        char32_t cp = 0;
        bool truncated = false;
        (void)base::decode_utf8(bytes, 0, cp, truncated);
        int w = 0;
        if (cp == U'\t') {
            bytes = " ";
            w = 1;
        } else if (is_unsafe_char(cp) || cp == U'\uFFFD') {
            // Shown as one replacement character in one column, so the layout holds.
            bytes = "\xEF\xBF\xBD";
            w = 1;
        } else {
            w = static_cast<int>(cluster_width(bytes));
        }
        // A cell keeps whole characters only: a cluster too long for it keeps its start.
        if (bytes.size() > Cell{}.bytes.size()) {
            std::size_t fit = 0;
            while (fit < bytes.size()) {
                char32_t c = 0;
                // At least one byte is consumed, so the loop advances even if decoding reports
                // zero.
                const std::size_t n = std::max<std::size_t>(1, base::decode_utf8(bytes, fit, c, truncated));
                if (fit + n > Cell{}.bytes.size()) {
                    break;
                }
                fit += n;
            }
            bytes = bytes.substr(0, fit);
            if (bytes.ends_with("\xE2\x80\x8D")) {
                bytes.remove_suffix(3);  // a joiner with nothing left to join
            }
        }
        // Zero-width text is added to the last written cell if the bytes fit, and is otherwise
        // dropped, as it is before a first cell exists.
        if (w == 0) {
            if (last != nullptr && last->len + bytes.size() <= last->bytes.size()) {
                std::memcpy(last->bytes.data() + last->len, bytes.data(), bytes.size());
                last->len = static_cast<std::uint8_t>(last->len + bytes.size());
            }
            continue;
        }
        if (col + static_cast<std::uint32_t>(w) > limit) {
            if (w == 2 && col < limit) {
                // A wide character that does not fit is skipped; narrower ones may follow.
                continue;
            }
            break;
        }
        Cell* cell = at(static_cast<std::uint16_t>(col), y);
        // Overwriting half of a wide character blanks its other half.
        if (cell->skip && col > area_.x) {
            at(static_cast<std::uint16_t>(col - 1), y)->set_symbol(" ");
        }
        const std::uint32_t after = col + static_cast<std::uint32_t>(w);
        // A skip cell just after the new text has lost its left half and becomes a blank. The
        // bound is the area's edge, not limit, because that half may lie beyond max_cols.
        if (after < area_.right()) {
            Cell* next = at(static_cast<std::uint16_t>(after), y);
            if (next->skip) {
                next->skip = false;
                next->set_symbol(" ");
            }
        }
        cell->set_symbol(bytes);
        cell->skip = false;
        cell->apply(style);
        last = cell;
        if (w == 2) {
            Cell* right = at(static_cast<std::uint16_t>(col + 1), y);
            right->set_symbol("");
            right->skip = true;
            // The right half copies the colours and modifiers so both columns look alike.
            right->fg = cell->fg;
            right->bg = cell->bg;
            right->mods = cell->mods;
        }
        col += static_cast<std::uint32_t>(w);
    }
    // Counts columns, not bytes or characters; set_line uses it to place the next span.
    return static_cast<std::uint16_t>(col - x);
}

std::uint16_t Buffer::set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::uint16_t max_cols) {
    std::uint16_t used = 0;
    for (const auto& span : line.spans) {
        if (used >= max_cols) {
            break;
        }
        // Spans share one column budget: with max_cols 10, a first span of 4 columns leaves the
        // next one 6, starting at x + 4.
        used = static_cast<std::uint16_t>(
            used + set_string(static_cast<std::uint16_t>(x + used), y, span.text, line.style.patch(span.style),
                              static_cast<std::uint16_t>(max_cols - used)));
    }
    return used;
}

std::vector<std::string> Buffer::rows() const {
    std::vector<std::string> out;
    for (std::uint32_t y = area_.y; y < area_.bottom(); ++y) {
        std::string row;
        for (std::uint32_t x = area_.x; x < area_.right(); ++x) {
            const Cell* c = at(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y));
            // Leaving out right halves makes a wide character appear once, so a row may hold fewer
            // characters than columns.
            if (!c->skip) {
                row += c->symbol();
            }
        }
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace ql::term
