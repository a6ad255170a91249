// The model of one result grid: cursor, selection, the cell being edited, the edits not
// yet submitted and the row order. Draws nothing and reads no input; the grid widget,
// the clipboard, the row order and the value panel drive it.
#pragma once

#include "engine/records/result.hpp"
#include "engine/ops/rows.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ql::gui::grid {

using engine::records::QueryResult;
using engine::records::RowChanges;

enum class RowKind : std::uint8_t { Row = 0, Inserted = 1, None = 2 };

struct RowRef {
    RowKind kind = RowKind::Row;
    std::size_t row = 0;
    bool operator==(const RowRef&) const = default;
};

struct CellPos {
    RowKind kind = RowKind::None;
    std::size_t row = 0;
    std::size_t col = 0;

    [[nodiscard]] bool none() const { return kind == RowKind::None; }
    [[nodiscard]] RowRef row_ref() const { return {kind, row}; }
    // Two `None` positions are the same whatever their indices hold.
    bool operator==(const CellPos& other) const {
        return kind == other.kind && (kind == RowKind::None || (row == other.row && col == other.col));
    }
};

inline constexpr CellPos kNoCell{};

struct PendingChanges {
    // Rows added in the grid; an unset cell leaves its column to the server's default.
    std::vector<std::vector<std::optional<std::string>>> inserted;
    // New texts of result cells by (row, column); never the loaded text itself.
    std::map<std::pair<std::size_t, std::size_t>, std::string> edits;
    std::set<std::size_t> deleted;

    [[nodiscard]] bool any() const { return !inserted.empty() || !edits.empty() || !deleted.empty(); }
};

enum class DragMode : std::uint8_t { Cells, Rows };

// What `display_order` was computed from. The owner numbers each result it hands over
// (a new result may reuse the old one's memory and row count), so the number decides.
struct OrderSource {
    std::uint64_t generation = 0;
    std::size_t count = 0;
    bool set = false;
    bool operator==(const OrderSource&) const = default;
};

struct OrderWork;

struct GridState {
    CellPos cursor;
    CellPos anchor;
    bool full_rows = false;
    bool full_columns = false;
    CellPos editing;
    std::string edit_buffer;
    PendingChanges pending;
    std::vector<std::size_t> display_order;
    std::string filter;
    std::optional<std::pair<std::size_t, bool>> sort;
    OrderSource order_source;
    std::uint64_t revision = 0;
    bool edit_from_marker = false;
    bool order_dirty = true;
    bool edit_focus_pending = false;
    bool scroll_to_cursor = false;
    std::optional<DragMode> drag;
    // Raised on every change of a cell's current text (edits, NULL, paste, rows added or
    // removed, discards), so a viewer of one cell notices a new value even when it has the
    // same length as the old one.
    std::uint64_t edit_counter = 0;
    // The last cell clicked and when: two presses on one cell close together edit it even
    // when slow frames kept the toolkit from seeing a double click.
    std::optional<std::pair<CellPos, double>> last_click;
    [[nodiscard]] bool has_pending_changes() const { return pending.any(); }

    // The order of a large result while it is being computed over several frames.
    std::shared_ptr<OrderWork> order_work;
};

// The half-open rectangle of a selection, in display positions and columns.
struct SelectionRect {
    std::size_t row_begin = 0;
    std::size_t row_end = 0;
    std::size_t col_begin = 0;
    std::size_t col_end = 0;
    [[nodiscard]] std::size_t rows() const { return row_end - row_begin; }
    [[nodiscard]] std::size_t cols() const { return col_end - col_begin; }
    bool operator==(const SelectionRect&) const = default;
};

// A number no other result of this run carries, for `result_generation`: a new result
// may sit where the old one did with as many rows, so only the number tells them apart.
[[nodiscard]] std::uint64_t next_result_generation();

// "NULL" for NULL_MARK, "—" for ABSENT_MARK, any other text unchanged.
[[nodiscard]] std::string_view cell_display_text(std::string_view text);

// The current text of a cell: a pending edit first, then the loaded cell; empty for an
// unset inserted cell or a position outside the result.
[[nodiscard]] std::string_view cell_text_at(const PendingChanges& pending, const QueryResult& result, RowKind kind,
                                            std::size_t row, std::size_t col);
// Whether an inserted cell was never given a value.
[[nodiscard]] bool cell_unset(const PendingChanges& pending, RowKind kind, std::size_t row, std::size_t col);
// Records a new text; writing the loaded text back removes the edit.
void set_cell_value(PendingChanges& pending, const QueryResult& result, RowKind kind, std::size_t row,
                    std::size_t col, std::string text);
// The same through the state, which counts the change for viewers of the cell.
void set_cell_value(GridState& state, const QueryResult& result, RowKind kind, std::size_t row, std::size_t col,
                    std::string text);

// Display positions: the rows of `display_order`, then every inserted row.
[[nodiscard]] std::size_t display_count(const GridState& state);
[[nodiscard]] RowRef row_at_position(const GridState& state, std::size_t position);
[[nodiscard]] std::optional<std::size_t> position_of(const GridState& state, RowRef row);

void start_cell_edit(GridState& state, const QueryResult& result, RowKind kind, std::size_t row, std::size_t col);
void commit_cell_edit(GridState& state, const QueryResult& result);
void cancel_cell_edit(GridState& state);
void move_grid_cursor(GridState& state, std::size_t ncols, long drow, long dcol, bool wrap);
void select_grid_row(GridState& state, RowRef row, bool extend);
void set_cursor_keep_anchor(GridState& state, CellPos cell);
void select_all_cells(GridState& state);
void select_grid_column(GridState& state, std::size_t col);
[[nodiscard]] std::optional<SelectionRect> selection_rect(const GridState& state, std::size_t ncols);
void set_selection_null(GridState& state, const QueryResult& result);
void add_inserted_row(GridState& state, const QueryResult& result);
void remove_grid_row(PendingChanges& pending, RowRef row);
void delete_grid_row(GridState& state, RowRef row);
void clamp_grid_state(GridState& state, std::size_t row_count, std::size_t ncols);
void clear_pending_changes(PendingChanges& pending);
void discard_pending_changes(GridState& state);
void reset_grid_state(GridState& state);
[[nodiscard]] std::set<std::size_t> edited_rows(const PendingChanges& pending);
// The count the status bar shows: edited rows, deleted rows and inserted rows.
[[nodiscard]] std::size_t pending_change_count(const PendingChanges& pending);
// Updates carry whole rows over every column of the result (a short loaded row is padded
// with empty texts), so no edit is lost; an edit outside the result cannot be expressed
// and is refused rather than dropped.
[[nodiscard]] std::expected<RowChanges, std::string> build_row_changes(const PendingChanges& pending,
                                                                       const QueryResult& result);

}  // namespace ql::gui::grid
