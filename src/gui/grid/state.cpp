/*
 * Keeps a grid's loaded rows untouched and layers the user's changes over them. Reads go through
 * `cell_text_at`, which looks at the pending changes before the result, and writes go through
 * `set_cell_value`. Cursor and selection store row identities, while movement and rectangles work
 * on display positions, and `row_at_position` and `position_of` convert between the two. An edit
 * runs from `start_cell_edit` through the buffer to `commit_cell_edit` or `cancel_cell_edit`. At
 * submission `build_row_changes` turns the pending layer into updates, inserts and deletes.
 */
#include "gui/grid/state.hpp"

#include "base/marks.hpp"
#include "engine/records/result.hpp"

#include <algorithm>
#include <atomic>
#include <fmt/format.h>

namespace ql::gui::grid {

namespace {

// The return value tells a missing cell from one holding an empty text; on false `out` is left as
// it was. Rows may be shorter than the column list, hence the second check.
bool loaded_cell(const QueryResult& result, std::size_t row, std::size_t col, std::string_view& out) {
    if (row >= result.rows.size()) return false;
    const auto cells = result.rows[row];
    if (col >= cells.size()) return false;
    out = cells[col];
    return true;
}

}  // namespace

std::string_view cell_display_text(std::string_view text) {
    if (text == base::NULL_MARK) return "NULL";
    if (text == base::ABSENT_MARK) return "—";
    return text;
}

// The view points into the pending changes or the result, so it must not be kept across a write to
// that cell. An empty return is ambiguous for an inserted cell; `cell_unset` tells unset from
// empty.
std::string_view cell_text_at(const PendingChanges& pending, const QueryResult& result, RowKind kind,
                              std::size_t row, std::size_t col) {
    if (kind == RowKind::Row) {
        if (auto it = pending.edits.find({row, col}); it != pending.edits.end()) return it->second;
        std::string_view cell;
        return loaded_cell(result, row, col, cell) ? cell : std::string_view{};
    }
    if (kind == RowKind::Inserted && row < pending.inserted.size() && col < pending.inserted[row].size() &&
        pending.inserted[row][col]) {
        return *pending.inserted[row][col];
    }
    return {};
}

bool cell_unset(const PendingChanges& pending, RowKind kind, std::size_t row, std::size_t col) {
    return kind == RowKind::Inserted && row < pending.inserted.size() && col < pending.inserted[row].size() &&
           !pending.inserted[row][col];
}

// Writes to an inserted cell outside its row or the list are ignored. A result cell is not range
// checked here: an edit outside the result is stored and `build_row_changes` refuses it later.
void set_cell_value(PendingChanges& pending, const QueryResult& result, RowKind kind, std::size_t row,
                    std::size_t col, std::string text) {
    if (kind == RowKind::Inserted) {
        if (row < pending.inserted.size() && col < pending.inserted[row].size()) {
            pending.inserted[row][col] = std::move(text);
        }
        return;
    }
    if (kind != RowKind::Row) return;
    std::string_view loaded;
    // With "Ann" loaded, an edit "Zed" followed by "Ann" leaves no entry. A column past the end of
    // a short row has no loaded text to match, so even an empty text is recorded there.
    if (loaded_cell(result, row, col, loaded) && loaded == text) {
        pending.edits.erase({row, col});
        return;
    }
    pending.edits[{row, col}] = std::move(text);
}

// The counter rises on every call, even when the text turns out equal to the loaded one.
void set_cell_value(GridState& state, const QueryResult& result, RowKind kind, std::size_t row, std::size_t col,
                    std::string text) {
    set_cell_value(state.pending, result, kind, row, col, std::move(text));
    ++state.edit_counter;
}

std::size_t display_count(const GridState& state) {
    return state.display_order.size() + state.pending.inserted.size();
}

// There is no upper check: with 3 ordered rows and 1 inserted row, position 4 gives inserted row
// 1, which does not exist. Callers keep the position below `display_count`.
RowRef row_at_position(const GridState& state, std::size_t position) {
    if (position < state.display_order.size()) return {RowKind::Row, state.display_order[position]};
    return {RowKind::Inserted, position - state.display_order.size()};
}

// The inverse of `row_at_position`. A result row hidden by the filter is not in `display_order`
// and gives nothing; the search is linear in the displayed rows.
std::optional<std::size_t> position_of(const GridState& state, RowRef row) {
    if (row.kind == RowKind::Inserted) {
        if (row.row >= state.pending.inserted.size()) return std::nullopt;
        return state.display_order.size() + row.row;
    }
    if (row.kind != RowKind::Row) return std::nullopt;
    const auto it = std::find(state.display_order.begin(), state.display_order.end(), row.row);
    if (it == state.display_order.end()) return std::nullopt;
    return static_cast<std::size_t>(it - state.display_order.begin());
}

// An edit already open is overwritten, not committed, so callers that want to keep it commit
// first, as `add_inserted_row` does. Deleted rows refuse editing.
void start_cell_edit(GridState& state, const QueryResult& result, RowKind kind, std::size_t row, std::size_t col) {
    if (kind == RowKind::Row && state.pending.deleted.contains(row)) return;
    if (kind == RowKind::None) return;
    const std::string_view text = cell_text_at(state.pending, result, kind, row, col);
    // The marks are never shown as editable text. The flag remembers that the empty buffer stands
    // for NULL, absent or unset, which `commit_cell_edit` needs to tell "nothing typed" from a
    // real empty text.
    if (text == base::NULL_MARK || text == base::ABSENT_MARK) {
        state.edit_buffer.clear();
        state.edit_from_marker = true;
    } else {
        state.edit_buffer.assign(text);
        state.edit_from_marker = cell_unset(state.pending, kind, row, col);
    }
    state.editing = {kind, row, col};
    state.cursor = state.editing;
    state.anchor = kNoCell;
    state.edit_focus_pending = true;
    state.scroll_to_cursor = true;
}

// Does nothing when no cell is being edited, so it can be called before any action that changes
// the grid.
void commit_cell_edit(GridState& state, const QueryResult& result) {
    const CellPos cell = state.editing;
    state.editing = kNoCell;
    if (cell.none()) return;
    std::string buffer = std::move(state.edit_buffer);
    state.edit_buffer.clear();
    // Leaving a NULL or unset cell without typing keeps its state instead of turning it into an
    // empty text.
    if (state.edit_from_marker && buffer.empty()) return;
    set_cell_value(state, result, cell.kind, cell.row, cell.col, std::move(buffer));
}

void cancel_cell_edit(GridState& state) {
    state.editing = kNoCell;
    state.edit_buffer.clear();
}

// Steps are counted in display positions, so moving down goes to the next visible row and on into
// the inserted rows.
void move_grid_cursor(GridState& state, std::size_t ncols, long drow, long dcol, bool wrap) {
    const std::size_t positions = display_count(state);
    if (ncols == 0 || positions == 0) return;
    std::optional<std::size_t> at;
    if (!state.cursor.none()) at = position_of(state, state.cursor.row_ref());
    // Without a cursor, or with one on a hidden row, there is no place to step from: the cursor
    // goes to the first displayed cell and the requested step is dropped.
    if (!at) {
        const RowRef first = row_at_position(state, 0);
        state.cursor = {first.kind, first.row, 0};
        state.scroll_to_cursor = true;
        return;
    }
    // Signed arithmetic lets a step left of column 0 or above row 0 become negative and be caught
    // below.
    long c = static_cast<long>(state.cursor.col) + dcol;
    long p = static_cast<long>(*at) + drow;
    if (wrap) {
        if (c >= static_cast<long>(ncols)) {
            c = 0;
            ++p;
        } else if (c < 0) {
            c = static_cast<long>(ncols) - 1;
            --p;
        }
    }
    // Clamping follows the wrap. With 3 columns, a step right from column 2 of the last row gives
    // column 0 of a row past the end, which is brought back to column 0 of the last row.
    p = std::clamp(p, 0L, static_cast<long>(positions) - 1);
    c = std::clamp(c, 0L, static_cast<long>(ncols) - 1);
    const RowRef target = row_at_position(state, static_cast<std::size_t>(p));
    state.cursor = {target.kind, target.row, static_cast<std::size_t>(c)};
    state.scroll_to_cursor = true;
}

// Extending keeps an existing anchor or turns the cursor into one. The column is carried along so
// later cursor moves stay in it, although `full_rows` makes the rectangle span all columns.
void select_grid_row(GridState& state, RowRef row, bool extend) {
    const std::size_t col = state.cursor.none() ? 0 : state.cursor.col;
    if (extend && !state.cursor.none()) {
        if (state.anchor.none()) state.anchor = state.cursor;
    } else {
        state.anchor = {row.kind, row.row, col};
    }
    state.full_rows = true;
    state.full_columns = false;
    state.cursor = {row.kind, row.row, col};
}

// The flags are reset only when a new selection starts, so extending a whole-row or whole-column
// selection keeps it whole.
void set_cursor_keep_anchor(GridState& state, CellPos cell) {
    if (state.anchor.none()) {
        state.anchor = state.cursor.none() ? cell : state.cursor;
        state.full_rows = false;
        state.full_columns = false;
    }
    state.cursor = cell;
}

// Anchor and cursor may be the same cell here, since the two flags alone stretch the rectangle
// over the whole grid.
void select_all_cells(GridState& state) {
    if (display_count(state) == 0) return;
    if (state.cursor.none()) {
        const RowRef first = row_at_position(state, 0);
        state.cursor = {first.kind, first.row, 0};
    }
    state.anchor = state.cursor;
    state.full_rows = true;
    state.full_columns = true;
}

void select_grid_column(GridState& state, std::size_t col) {
    if (display_count(state) == 0) return;
    RowRef row = row_at_position(state, 0);
    if (!state.cursor.none()) row = state.cursor.row_ref();
    // A column selection in progress keeps its anchor, so a second call extends from the first
    // column; any other selection is replaced.
    const bool ongoing = !state.anchor.none() && state.full_columns && !state.full_rows;
    if (!ongoing) {
        state.anchor = {row.kind, row.row, col};
        state.full_columns = true;
        state.full_rows = false;
    }
    state.cursor = {row.kind, row.row, col};
}

// Both ends must be displayed, even when a flag overrides their row or column. Ends may come in
// either order: anchor at position 2 and cursor at 0 give rows 0 to 3, end excluded.
std::optional<SelectionRect> selection_rect(const GridState& state, std::size_t ncols) {
    if (state.anchor.none() || state.cursor.none()) return std::nullopt;
    const auto a = position_of(state, state.anchor.row_ref());
    const auto c = position_of(state, state.cursor.row_ref());
    if (!a || !c) return std::nullopt;
    SelectionRect rect;
    if (state.full_columns) {
        rect.row_begin = 0;
        rect.row_end = display_count(state);
    } else {
        rect.row_begin = std::min(*a, *c);
        rect.row_end = std::max(*a, *c) + 1;
    }
    if (state.full_rows) {
        rect.col_begin = 0;
        rect.col_end = ncols;
    } else {
        rect.col_begin = std::min(state.anchor.col, state.cursor.col);
        rect.col_end = std::max(state.anchor.col, state.cursor.col) + 1;
    }
    // A single cell counts as no selection, which lets callers fall back to the cursor.
    if (rect.rows() * rect.cols() < 2) return std::nullopt;
    return rect;
}

// Writing NULL does not alter the display order, so positions stay valid through the loop. Deleted
// rows are skipped because their edits would not be submitted.
void set_selection_null(GridState& state, const QueryResult& result) {
    const std::size_t ncols = result.columns.size();
    auto set_null = [&](RowRef row, std::size_t col) {
        if (row.kind == RowKind::Row && state.pending.deleted.contains(row.row)) return;
        set_cell_value(state, result, row.kind, row.row, col, std::string(base::NULL_MARK));
    };
    if (const auto rect = selection_rect(state, ncols)) {
        for (std::size_t p = rect->row_begin; p < rect->row_end; ++p) {
            const RowRef row = row_at_position(state, p);
            for (std::size_t c = rect->col_begin; c < rect->col_end; ++c) set_null(row, c);
        }
    } else if (!state.cursor.none()) {
        set_null(state.cursor.row_ref(), state.cursor.col);
    }
}

void add_inserted_row(GridState& state, const QueryResult& result) {
    // The open edit must be stored before `start_cell_edit` below replaces the buffer.
    commit_cell_edit(state, result);
    const std::size_t ncols = result.columns.size();
    // Creates one unset cell per column.
    state.pending.inserted.emplace_back(ncols);
    ++state.edit_counter;
    const std::vector<std::size_t> automatic = engine::ops::auto_managed_columns(result.columns);
    auto is_auto = [&](std::size_t c) { return std::find(automatic.begin(), automatic.end(), c) != automatic.end(); };
    std::optional<std::size_t> col;
    // Editing starts where the user most likely has to type: first a column neither automatic nor
    // key, then any that is not automatic, else column 0. With a key `id` followed by `name`, it
    // opens on `name`.
    for (std::size_t c = 0; c < ncols && !col; ++c) {
        if (!is_auto(c) && !result.columns[c].is_primary_key) col = c;
    }
    for (std::size_t c = 0; c < ncols && !col; ++c) {
        if (!is_auto(c)) col = c;
    }
    start_cell_edit(state, result, RowKind::Inserted, state.pending.inserted.size() - 1, col.value_or(0));
}

// Removing an inserted row shifts the later ones down by one index. For a result row the call is a
// toggle: a second one restores the row.
void remove_grid_row(PendingChanges& pending, RowRef row) {
    if (row.kind == RowKind::Inserted) {
        if (row.row < pending.inserted.size()) {
            pending.inserted.erase(pending.inserted.begin() + static_cast<std::ptrdiff_t>(row.row));
        }
        return;
    }
    if (row.kind != RowKind::Row) return;
    if (pending.deleted.erase(row.row) > 0) return;
    pending.deleted.insert(row.row);
    // The map is ordered by row, then column, so the row's edits are adjacent from this point.
    // They are dropped for good; restoring the row shows the loaded texts.
    auto it = pending.edits.lower_bound({row.row, 0});
    while (it != pending.edits.end() && it->first.first == row.row) it = pending.edits.erase(it);
}

// Result rows keep their indices when marked deleted, so only an inserted row needs the positions
// corrected afterwards.
void delete_grid_row(GridState& state, RowRef row) {
    remove_grid_row(state.pending, row);
    ++state.edit_counter;
    if (row.kind != RowKind::Inserted) return;
    ++state.revision;
    state.anchor = kNoCell;
    // Removing inserted row 1 moves a cell on row 2 to row 1, and leaves cells on row 0 or on
    // result rows alone.
    auto shift = [&](CellPos& cell) -> bool {  // false: the cell was on the removed row
        if (cell.kind != RowKind::Inserted) return true;
        if (cell.row == row.row) return false;
        if (cell.row > row.row) --cell.row;
        return true;
    };
    if (!shift(state.cursor)) state.cursor = kNoCell;
    if (!shift(state.editing)) cancel_cell_edit(state);
}

// Invalid positions are cleared, not moved to the nearest cell. Losing the cursor also clears the
// anchor, since a selection needs both; the edited cell is judged on its own.
void clamp_grid_state(GridState& state, std::size_t row_count, std::size_t ncols) {
    auto valid = [&](const CellPos& cell) {
        if (cell.none()) return false;
        const std::size_t rows = cell.kind == RowKind::Inserted ? state.pending.inserted.size() : row_count;
        return cell.col < ncols && cell.row < rows;
    };
    if (!valid(state.cursor)) {
        state.cursor = kNoCell;
        state.anchor = kNoCell;
    } else if (!state.anchor.none() && !valid(state.anchor)) {
        state.anchor = kNoCell;
    }
    if (!state.editing.none() && !valid(state.editing)) cancel_cell_edit(state);
}

void clear_pending_changes(PendingChanges& pending) {
    pending.inserted.clear();
    pending.edits.clear();
    pending.deleted.clear();
}

// The first number is 1, so the 0 of a default `OrderSource` matches no result. The atomic keeps
// numbers distinct across threads.
std::uint64_t next_result_generation() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

// Cursor, anchor and sorting stay; only the edits and the open buffer go.
void discard_pending_changes(GridState& state) {
    cancel_cell_edit(state);
    clear_pending_changes(state.pending);
    ++state.revision;
    ++state.edit_counter;
}

// Filter and sort are kept, and `order_dirty` asks for the order to be computed again.
void reset_grid_state(GridState& state) {
    state.cursor = kNoCell;
    state.anchor = kNoCell;
    state.drag.reset();
    cancel_cell_edit(state);
    clear_pending_changes(state.pending);
    state.order_dirty = true;
    ++state.revision;
    ++state.edit_counter;
}

// A set counts a row once however many of its cells changed. Deleted rows are left out, so
// `pending_change_count` does not count them twice.
std::set<std::size_t> edited_rows(const PendingChanges& pending) {
    std::set<std::size_t> rows;
    for (const auto& [key, text] : pending.edits) {
        if (!pending.deleted.contains(key.first)) rows.insert(key.first);
    }
    return rows;
}

std::size_t pending_change_count(const PendingChanges& pending) {
    return edited_rows(pending).size() + pending.deleted.size() + pending.inserted.size();
}

std::expected<RowChanges, std::string> build_row_changes(const PendingChanges& pending, const QueryResult& result) {
    RowChanges out;
    const std::size_t ncols = result.columns.size();
    const std::size_t row_count = result.rows.size();
    // All edits are checked before any output is built, which also makes the row index in the next
    // loop valid. The message numbers rows and columns from 1.
    for (const auto& [key, text] : pending.edits) {
        if (pending.deleted.contains(key.first)) continue;
        if (key.first >= row_count || key.second >= ncols) {
            return std::unexpected(fmt::format(
                "Modification hors du résultat (ligne {}, colonne {}) : rechargez la grille", key.first + 1,
                key.second + 1));
        }
    }
    // Each update pairs the loaded row with its current texts, both as wide as the column list.
    for (const std::size_t r : edited_rows(pending)) {
        std::vector<std::string> loaded(ncols);
        std::vector<std::string> current(ncols);
        const auto cells = result.rows[r];
        for (std::size_t j = 0; j < ncols; ++j) {
            if (j < cells.size()) loaded[j].assign(cells[j]);
            current[j].assign(cell_text_at(pending, result, RowKind::Row, r, j));
        }
        out.updates.emplace_back(std::move(loaded), std::move(current));
    }
    out.inserts = pending.inserted;
    for (const std::size_t r : pending.deleted) {
        // A deleted index beyond the result is skipped, unlike an edit there, which is an error.
        if (r >= row_count) continue;
        const auto cells = result.rows[r];
        out.deletes.emplace_back(cells.begin(), cells.end());
    }
    return out;
}

}  // namespace ql::gui::grid
