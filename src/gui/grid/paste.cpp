/*
 * Turns the selected cells into clipboard text, and clipboard text back into cell changes. Copying
 * reads through the pending edits, so unsaved values are copied too. A paste takes two steps:
 * `parse_paste_text` splits the text into a `PastedBlock`, then `paste_rows` lays that block over
 * the selection, or from the cursor when there is none. Both directions address rows by display
 * position, so the order on screen decides which rows a block covers.
 */
#include "gui/grid/paste.hpp"

#include "base/marks.hpp"
#include "engine/files/csv.hpp"

#include <algorithm>

namespace ql::gui::grid {

std::optional<std::string> selection_clipboard_text(const GridState& state, const QueryResult& result) {
    const std::size_t ncols = result.columns.size();
    if (const auto rect = selection_rect(state, ncols)) {
        QueryResult part;
        part.columns.assign(result.columns.begin() + static_cast<std::ptrdiff_t>(rect->col_begin),
                            result.columns.begin() + static_cast<std::ptrdiff_t>(rect->col_end));
        std::vector<std::string_view> cells(rect->cols());
        for (std::size_t p = rect->row_begin; p < rect->row_end; ++p) {
            const RowRef row = row_at_position(state, p);
            for (std::size_t c = rect->col_begin; c < rect->col_end; ++c) {
                const std::string_view text = cell_text_at(state.pending, result, row.kind, row.row, c);
                // The CSV has one form for both marks: an absent value is written like NULL.
                cells[c - rect->col_begin] = text == base::ABSENT_MARK ? base::NULL_MARK : text;
            }
            part.rows.append_row(cells);
        }
        std::string csv = engine::files::write_csv(part, true);
        if (!csv.empty() && csv.back() == '\n') csv.pop_back();
        return csv;
    }
    if (!state.cursor.none()) {
        return std::string(
            cell_display_text(cell_text_at(state.pending, result, state.cursor.kind, state.cursor.row, state.cursor.col)));
    }
    return std::nullopt;
}

namespace {

bool is_header_row(const std::vector<std::string>& fields,
                   const std::vector<engine::records::Column>& columns) {
    if (fields.empty() || fields.size() > columns.size()) return false;
    // Tries each run of neighbouring columns, so a copied part such as `customer_id`, `note`
    // counts as a header too. Names must match exactly and in order.
    for (std::size_t start = 0; start + fields.size() <= columns.size(); ++start) {
        bool all = true;
        for (std::size_t i = 0; i < fields.size() && all; ++i) all = fields[i] == columns[start + i].name;
        if (all) return true;
    }
    return false;
}

}  // namespace

PastedBlock parse_paste_text(std::string_view text, const std::vector<engine::records::Column>& columns) {
    // One line end is dropped, as the final `end_row` closes the last row itself and would
    // otherwise add a row holding a single NULL.
    if (text.ends_with("\r\n")) {
        text.remove_suffix(2);
    } else if (text.ends_with('\n')) {
        text.remove_suffix(1);
    }
    PastedBlock block;
    if (text.empty()) return block;
    // A tab anywhere wins; without tabs, several lines are read as comma-separated. One line
    // without tabs stays a single cell, so `a, b` is not split.
    char separator = 0;
    if (text.find('\t') != std::string_view::npos) {
        separator = '\t';
    } else if (text.find('\n') != std::string_view::npos) {
        separator = ',';
    } else {
        block.push_back({std::string(text)});
        return block;
    }
    // Separators, quotes and line ends are ASCII, so reading bytes keeps every multi-byte
    // character whole.
    std::vector<std::string> row;
    std::string field;
    bool in_quotes = false;
    bool quoted = false;
    auto end_field = [&] {
        // A line `1,,""` gives 1, NULL and an empty string: the quotes tell an empty value from no
        // value.
        row.push_back(!quoted && field.empty() ? std::string(base::NULL_MARK) : std::move(field));
        field.clear();
        quoted = false;
    };
    auto end_row = [&] {
        end_field();
        block.push_back(std::move(row));
        row.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (in_quotes) {
            if (ch == '"') {
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    field.push_back('"');
                    ++i;
                } else {
                    in_quotes = false;
                }
            } else {
                field.push_back(ch);
            }
            continue;
        }
        if (ch == '\n') {
            end_row();
        } else if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            end_row();
            ++i;
        } else if (ch == '"' && field.empty() && !quoted) {
            // A quote opens a quoted part only at the start of a field; in `5" x` it is an
            // ordinary character. A field left open runs to the end of the text.
            in_quotes = true;
            quoted = true;
        } else if (ch == separator) {
            end_field();
        } else {
            field.push_back(ch);
        }
    }
    end_row();
    if (block.size() >= 2 && is_header_row(block.front(), columns)) block.erase(block.begin());
    return block;
}

void paste_rows(GridState& state, const QueryResult& result, const PastedBlock& block) {
    const std::size_t ncols = result.columns.size();
    const std::size_t positions = display_count(state);
    if (block.empty() || ncols == 0 || positions == 0) return;
    const std::size_t h = block.size();
    std::size_t w = 0;
    for (const auto& row : block) w = std::max(w, row.size());
    if (w == 0) return;
    std::size_t start_pos = 0;
    std::size_t start_col = 0;
    std::size_t area_h = h;
    std::size_t area_w = w;
    if (const auto rect = selection_rect(state, ncols)) {
        start_pos = rect->row_begin;
        start_col = rect->col_begin;
        // The block repeats when both sides divide evenly: 1 × 1 over a 3 × 2 selection fills six
        // cells. Otherwise it is pasted once from the top left corner, even past the selection.
        if (rect->rows() % h == 0 && rect->cols() % w == 0) {
            area_h = rect->rows();
            area_w = rect->cols();
        }
    } else {
        if (state.cursor.none()) return;
        const auto at = position_of(state, state.cursor.row_ref());
        if (!at) return;
        start_pos = *at;
        start_col = state.cursor.col;
    }
    // What would pass the last shown row or the last column is dropped; no row is added.
    area_h = std::min(area_h, positions - start_pos);
    area_w = std::min(area_w, ncols - start_col);
    for (std::size_t i = 0; i < area_h; ++i) {
        const auto& source = block[i % h];
        const RowRef target = row_at_position(state, start_pos + i);
        // A deleted row still uses up its source row, so the rows after it stay aligned.
        if (target.kind == RowKind::Row && state.pending.deleted.contains(target.row)) continue;
        for (std::size_t j = 0; j < area_w; ++j) {
            const std::size_t f = j % w;
            // A short source row leaves the cells beyond its end as they are.
            if (f >= source.size()) continue;
            set_cell_value(state, result, target.kind, target.row, start_col + j, source[f]);
        }
    }
    const RowRef first = row_at_position(state, start_pos);
    state.cursor = {first.kind, first.row, start_col};
    // Selects the pasted area, with the anchor at its far corner; a single cell needs no range.
    if (area_h * area_w >= 2) {
        const RowRef last = row_at_position(state, start_pos + area_h - 1);
        state.anchor = {last.kind, last.row, start_col + area_w - 1};
    } else {
        state.anchor = kNoCell;
    }
    state.full_rows = false;
    state.full_columns = false;
}

}  // namespace ql::gui::grid
