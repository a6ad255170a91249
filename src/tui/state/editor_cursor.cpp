/*
 * Moves the console's cursor and maps screen positions to text, with each cursor kept as a byte
 * offset. The line moves find the column by counting characters from the line's start, then walk
 * as many characters along the target line. The mapping from a wrapped row and column instead
 * replays the layout cluster by cluster from the start of the text. The functions that take the
 * state need active_tab to be a valid index.
 */
#include "tui/state/editor_cursor.hpp"

#include <algorithm>
#include <cstdint>

#include "base/text.hpp"
#include "lib/term/grapheme.hpp"
#include "tui/state/text_edit.hpp"

namespace ql::tui {

namespace {

// The byte offset after `chars` characters of the line starting at `start`, at most its end.
std::size_t advance_in_line(std::string_view text, std::size_t start, std::size_t chars) {
    std::size_t pos = start;
    for (std::size_t n = 0; n < chars && pos < text.size() && text[pos] != '\n'; ++n) {
        pos = next_boundary(text, pos);
    }
    return pos;
}

}  // namespace

std::size_t active_cursor(const AppState& state) {
    const auto& tab = state.query_tabs[state.active_tab];
    // The comparison is done in 64 bits, so a stored position past the end is cut down before it
    // is narrowed.
    return static_cast<std::size_t>(std::min<std::uint64_t>(tab.cursor_position, tab.query.size()));
}

// Only bytes before p are searched, so a cursor standing on a newline still belongs to the line
// that newline ends.
std::size_t line_start(std::string_view text, std::size_t p) {
    const auto nl = text.substr(0, p).rfind('\n');
    return nl == std::string_view::npos ? 0 : nl + 1;
}

std::size_t line_end(std::string_view text, std::size_t p) {
    const auto nl = text.find('\n', p);
    return nl == std::string_view::npos ? text.size() : nl;
}

void cursor_line_up(AppState& state) {
    auto& tab = state.query_tabs[state.active_tab];
    const std::string_view text = tab.query;
    const std::size_t p = static_cast<std::size_t>(std::min<std::uint64_t>(tab.cursor_position, text.size()));
    const std::size_t start = line_start(text, p);
    if (start == 0) {
        tab.cursor_position = 0;
        return;
    }
    const std::size_t col = base::char_count(text.substr(start, p - start));
    // start - 1 is the newline that ends the previous line. In "ab\ncd" with the cursor at 4,
    // start is 3 and the column 1, so the cursor lands at 1.
    const std::size_t prev_start = line_start(text, start - 1);
    tab.cursor_position = advance_in_line(text, prev_start, col);
}

void cursor_line_down(AppState& state) {
    auto& tab = state.query_tabs[state.active_tab];
    const std::string_view text = tab.query;
    const std::size_t p = static_cast<std::size_t>(std::min<std::uint64_t>(tab.cursor_position, text.size()));
    const std::size_t nl = text.find('\n', p);
    if (nl == std::string_view::npos) {
        tab.cursor_position = text.size();
        return;
    }
    const std::size_t start = line_start(text, p);
    const std::size_t col = base::char_count(text.substr(start, p - start));
    // A shorter line stops the cursor at its end, and the wider column is not remembered for the
    // next move.
    tab.cursor_position = advance_in_line(text, nl + 1, col);
}

// With wrap 4, "abcdef" fills row 0 with "abcd", so row 1, column 1 gives offset 5. A position
// below the last row gives the end of the text.
std::size_t offset_at_visual_position(std::string_view text, std::size_t row, std::size_t col, std::size_t wrap) {
    // The editor's rows: clusters by the columns they take, a wide one that does not fit
    // starting the next row.
    std::size_t r = 0, c = 0, pos = 0;
    while (pos < text.size()) {
        if (text[pos] == '\n') {
            if (r == row) {
                return pos;
            }
            ++r;
            c = 0;
            ++pos;
            continue;
        }
        const std::size_t end = term::cluster_end(text, pos);
        const std::size_t width = term::cluster_width(text.substr(pos, end - pos));
        // The c > 0 test lets a cluster wider than the whole row stay at the row's start instead
        // of leaving an empty row before it.
        if (c > 0 && c + width > wrap) {
            if (r == row) {
                return pos;  // right of a row's end: that end
            }
            ++r;
            c = 0;
        }
        // A cluster of no width counts as one column here, so it can still be hit; a column inside
        // a wide cluster gives the cluster's start.
        if (r == row && col < c + std::max<std::size_t>(width, 1)) {
            return pos;
        }
        c += width;
        pos = end;
        if (c >= wrap) {
            // The column lies right of a full row, so the offset after its last cluster is
            // returned.
            if (r == row) {
                return pos;
            }
            ++r;
            c = 0;
        }
    }
    return text.size();
}

}  // namespace ql::tui
