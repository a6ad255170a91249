/*
 * Turns a drawn cell buffer into terminal bytes and sends them as one write. Screen::draw lets the
 * caller fill current_, has encode_diff compare it with previous_, and swaps the two once the
 * write succeeded. encode_diff walks the cells row by row and tracks where the cursor stands and
 * which style is active, so that moves and style sequences are sent only where needed. previous_
 * must match what the terminal shows; whenever that is in doubt, full_ forces a clear and a
 * repaint.
 */
#include "lib/term/screen.hpp"

#include <string>

namespace ql::term {

namespace {

void append_num(std::string& out, std::uint32_t v) {
    // Ten digits hold the largest 32-bit value. They come out lowest first and are copied
    // backwards; the do loop makes 0 give one digit.
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) {
        out += digits[--n];
    }
}

// The sequence takes the row first and counts from 1: x 100, y 30 becomes "31;101".
void move_to(std::string& out, std::uint32_t x, std::uint32_t y) {
    out += "\x1b[";
    append_num(out, y + 1);
    out += ';';
    append_num(out, x + 1);
    out += 'H';
}

bool is_ascii(std::string_view s) {
    for (const char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string encode_diff(const Buffer& before, const Buffer& after, bool full) {
    std::string out;
    const Rect area = after.area();
    const bool comparable = !full && before.area() == area;
    if (!comparable) {
        // The style is reset before the clear because many terminals erase with the current
        // background colour.
        out += "\x1b[0m\x1b[2J";
    }
    bool cursor_known = false;
    std::uint32_t cx = 0, cy = 0;
    bool style_set = !comparable;  // after a clear the terminal is in the default look
    Color cur_fg, cur_bg;
    std::uint8_t cur_mods = 0;
    bool wrote_style = false;
    for (std::uint32_t y = area.y; y < area.bottom(); ++y) {
        for (std::uint32_t x = area.x; x < area.right(); ++x) {
            const auto ux = static_cast<std::uint16_t>(x);
            const auto uy = static_cast<std::uint16_t>(y);
            const Cell& cell = *after.at(ux, uy);
            if (cell.skip) {
                continue;  // drawn by the wide character to its left
            }
            if (comparable) {
                const Cell& old = *before.at(ux, uy);
                // A wide character covers two columns, so it is skipped only if both cells match
                // the old frame. If just the skip flag of the right cell changed, the left one is
                // sent again.
                const bool wide = x + 1 < area.right() && after.at(static_cast<std::uint16_t>(x + 1), uy)->skip;
                const bool old_wide =
                    x + 1 < area.right() && before.at(static_cast<std::uint16_t>(x + 1), uy)->skip;
                if (cell == old && wide == old_wide &&
                    (!wide || *after.at(static_cast<std::uint16_t>(x + 1), uy) ==
                                  *before.at(static_cast<std::uint16_t>(x + 1), uy))) {
                    continue;
                }
            } else if (cell == Cell{}) {
                continue;  // the clear already left a blank
            }
            // After an ASCII cell the cursor already stands on the next column, so a run of
            // changed cells needs a single move.
            if (!cursor_known || cx != x || cy != y) {
                move_to(out, x, y);
            }
            if (!style_set || cell.fg != cur_fg || cell.bg != cur_bg || cell.mods != cur_mods) {
                out += "\x1b[";
                append_sgr(out, cell.fg, cell.bg, cell.mods);
                out += 'm';
                cur_fg = cell.fg;
                cur_bg = cell.bg;
                cur_mods = cell.mods;
                style_set = true;
                wrote_style = true;
            }
            const std::string_view sym = cell.symbol();
            // A cell without a symbol is sent as a space, since something must overwrite the old
            // character.
            out += sym.empty() ? std::string_view(" ") : sym;
            const bool wide = x + 1 < area.right() && after.at(static_cast<std::uint16_t>(x + 1), uy)->skip;
            cx = x + (wide ? 2 : 1);
            cy = y;
            // Terminals may disagree on the width of anything beyond ASCII: place the next
            // cell explicitly.
            cursor_known = is_ascii(sym) && cx < area.right();
        }
    }
    // Leaves the terminal in the default look between frames.
    if (wrote_style) {
        out += "\x1b[0m";
    }
    return out;
}

std::expected<void, std::string> Screen::draw(const std::function<void(Frame&)>& fn) {
    auto size = backend_->size();
    if (!size) {
        return std::unexpected(size.error());
    }
    const Rect area{0, 0, size->width, size->height};
    if (area != previous_.area()) {
        full_ = true;
    }
    current_.resize(area);
    Frame frame{current_};
    fn(frame);
    std::string body = encode_diff(previous_, current_, full_);
    // Set to zero first, so an unchanged or failed frame reports no bytes.
    last_write_ = 0;
    if (!body.empty()) {
        std::string out;
        // The two marks take 8 bytes each.
        out.reserve(body.size() + 16);
        out += "\x1b[?2026h";
        out += body;
        out += "\x1b[?2026l";
        if (auto w = backend_->write(out); !w) {
            // The terminal holds an unknown mix of both frames now.
            full_ = true;
            return w;
        }
        last_write_ = out.size();
    }
    // Reached only if the write succeeded or was not needed. After a failure previous_ stays the
    // last frame that was sent in full.
    std::swap(previous_, current_);
    full_ = false;
    return {};
}

}  // namespace ql::term
