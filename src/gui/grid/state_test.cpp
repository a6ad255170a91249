/*
 * Exercises the grid model without drawing: cell edits, deletion and restoring, cursor movement,
 * selection rectangles, and conversion to row changes. The tests act as the widget would, placing
 * `cursor`, `anchor` and `edit_buffer` directly and then calling the state functions. Several
 * steps build on the state left by the previous ones, so their order within a test matters.
 */
#include "gui/grid/state.hpp"

#include "base/marks.hpp"
#include "gui/grid/test_support.hpp"

#include <gtest/gtest.h>

namespace ql::gui::grid {
namespace {

using testing::ready;

using base::NULL_MARK;

// Three rows with a key column and one NULL city, in row 1 column 2, which the marker tests rely
// on.
QueryResult people() {
    QueryResult r;
    r.columns = {{"id", "int4", false, true}, {"name", "text"}, {"city", "text"}};
    r.rows = {{"1", "Ann", "Oslo"}, {"2", "Bob", std::string_view(NULL_MARK)}, {"3", "Cy", "Rome"}};
    return r;
}

TEST(GridCells, NullAndUnsetEditsKeepTheirMarkUnlessTyped) {
    const QueryResult r = people();
    GridState s = ready(r);
    start_cell_edit(s, r, RowKind::Row, 1, 2);
    EXPECT_EQ(s.edit_buffer, "");
    EXPECT_TRUE(s.edit_from_marker);
    // Nothing was typed, so the commit must not record an empty text over the NULL.
    commit_cell_edit(s, r);
    EXPECT_TRUE(s.pending.edits.empty());
    EXPECT_EQ(cell_text_at(s.pending, r, RowKind::Row, 1, 2), NULL_MARK);

    start_cell_edit(s, r, RowKind::Row, 1, 2);
    s.edit_buffer = "Paris";
    commit_cell_edit(s, r);
    EXPECT_EQ(cell_text_at(s.pending, r, RowKind::Row, 1, 2), "Paris");

    // Typing the loaded text back removes the edit.
    start_cell_edit(s, r, RowKind::Row, 0, 1);
    s.edit_buffer = "Zed";
    commit_cell_edit(s, r);
    start_cell_edit(s, r, RowKind::Row, 0, 1);
    s.edit_buffer = "Ann";
    commit_cell_edit(s, r);
    EXPECT_FALSE(s.pending.edits.contains({0, 1}));

    add_inserted_row(s, r);
    EXPECT_EQ(s.editing, (CellPos{RowKind::Inserted, 0, 1}));  // id is a key: skipped
    commit_cell_edit(s, r);
    EXPECT_TRUE(cell_unset(s.pending, RowKind::Inserted, 0, 1));
    s.cursor = {RowKind::Inserted, 0, 1};
    // Without an anchor there is no rectangle, so `set_selection_null` acts on the cursor cell
    // alone. An explicit NULL is a value, which is why the cell stops being unset.
    s.anchor = kNoCell;
    set_selection_null(s, r);
    EXPECT_FALSE(cell_unset(s.pending, RowKind::Inserted, 0, 1));
    EXPECT_EQ(cell_text_at(s.pending, r, RowKind::Inserted, 0, 1), NULL_MARK);
}

// Deleting a row drops its edits, and the second delete only lifts the mark: "X" is gone and "Ann"
// is shown again.
TEST(GridCells, DeletedRowsAreNotEditedAndDeleteTwiceRestoresWithoutEdits) {
    const QueryResult r = people();
    GridState s = ready(r);
    set_cell_value(s, r, RowKind::Row, 0, 1, "X");
    delete_grid_row(s, {RowKind::Row, 0});
    EXPECT_TRUE(s.pending.edits.empty());
    start_cell_edit(s, r, RowKind::Row, 0, 1);
    EXPECT_TRUE(s.editing.none());
    // The selection covers rows 0 and 1 and columns 0 and 1. Row 0 is still deleted at this point,
    // so only row 1 receives NULL.
    s.cursor = {RowKind::Row, 0, 0};
    s.anchor = {RowKind::Row, 1, 1};
    set_selection_null(s, r);
    EXPECT_FALSE(s.pending.edits.contains({0, 0}));
    EXPECT_TRUE(s.pending.edits.contains({1, 0}));
    delete_grid_row(s, {RowKind::Row, 0});
    EXPECT_FALSE(s.pending.deleted.contains(0));
    EXPECT_EQ(cell_text_at(s.pending, r, RowKind::Row, 0, 1), "Ann");
}

TEST(GridCells, RemovingAnInsertedRowMovesLaterCursorAndDropsItsEdit) {
    const QueryResult r = people();
    GridState s = ready(r);
    // Each call commits the edit opened by the one before; with nothing typed the three rows stay
    // unset.
    for (int i = 0; i < 3; ++i) add_inserted_row(s, r);
    commit_cell_edit(s, r);
    // The cursor sits after the removed row and must follow its row from index 2 to 1, while the
    // edit sits on the removed row and must be cancelled.
    s.cursor = {RowKind::Inserted, 2, 1};
    s.editing = {RowKind::Inserted, 1, 1};
    const auto before = s.revision;
    delete_grid_row(s, {RowKind::Inserted, 1});
    EXPECT_EQ(s.pending.inserted.size(), 2U);
    EXPECT_EQ(s.cursor, (CellPos{RowKind::Inserted, 1, 1}));
    EXPECT_TRUE(s.editing.none());
    EXPECT_EQ(s.revision, before + 1);
}

TEST(GridCursor, MovesWrapsAndRecoversFromHiddenRows) {
    const QueryResult r = people();
    GridState s = ready(r);
    s.cursor = {RowKind::Row, 2, 2};
    // Column 3 wraps to 0 and row 3 is clamped back to 2, so the cursor lands at the start of the
    // same last row.
    move_grid_cursor(s, 3, 0, 1, true);  // Tab on the very last cell
    EXPECT_EQ(s.cursor, (CellPos{RowKind::Row, 2, 0}));
    s.cursor = {RowKind::Row, 0, 0};
    // Column -1 wraps to 2 and row -1 is clamped to 0, the mirror case.
    move_grid_cursor(s, 3, 0, -1, true);  // Shift+Tab on the first cell
    EXPECT_EQ(s.cursor, (CellPos{RowKind::Row, 0, 2}));
    s.cursor = {RowKind::Row, 0, 2};
    move_grid_cursor(s, 3, 0, 1, true);
    EXPECT_EQ(s.cursor, (CellPos{RowKind::Row, 1, 0}));
    // 1 + 20 = 21 is clamped to the last position, 2, and the column does not change.
    move_grid_cursor(s, 3, 20, 0, false);
    EXPECT_EQ(s.cursor, (CellPos{RowKind::Row, 2, 0}));

    s.filter = "rome";
    s.order_dirty = true;
    sort_grid_rows(s, r, 1);
    s.cursor = {RowKind::Row, 0, 1};  // hidden
    // The filter leaves row 2 as the only one shown. The cursor's row has no position, so the move
    // lands on the first shown row at column 0 and the step of 1 and 1 is not applied.
    move_grid_cursor(s, 3, 1, 1, false);
    EXPECT_EQ(s.cursor, (CellPos{RowKind::Row, 2, 0}));
}

TEST(GridSelection, RectanglesOfRangesRowsColumnsAndAll) {
    // With no loaded rows, display position 0 belongs to the first inserted row.
    QueryResult empty;
    empty.columns = people().columns;
    GridState e = ready(empty);
    add_inserted_row(e, empty);
    EXPECT_EQ(row_at_position(e, 0), (RowRef{RowKind::Inserted, 0}));

    const QueryResult r = people();
    GridState s = ready(r);
    s.cursor = {RowKind::Row, 1, 1};
    s.anchor = s.cursor;
    EXPECT_FALSE(selection_rect(s, 3));  // one cell is no selection
    // The anchor stays at row 1, column 1, and the ends are exclusive, giving rows 1 to 3 and
    // columns 1 to 3.
    set_cursor_keep_anchor(s, {RowKind::Row, 2, 2});
    EXPECT_EQ(selection_rect(s, 3), (SelectionRect{1, 3, 1, 3}));
    select_grid_row(s, {RowKind::Row, 0}, false);
    select_grid_row(s, {RowKind::Row, 1}, true);
    EXPECT_EQ(selection_rect(s, 3), (SelectionRect{0, 2, 0, 3}));
    // Clearing the anchor ends the row selection, so the first column call starts afresh and
    // clears `full_rows`; otherwise the rectangle would span all columns regardless of the clicks.
    s.anchor = kNoCell;
    select_grid_column(s, 0);
    select_grid_column(s, 2);  // a second Shift+click extends
    EXPECT_EQ(selection_rect(s, 3), (SelectionRect{0, 3, 0, 3}));
    s.anchor = kNoCell;
    s.full_columns = false;
    select_all_cells(s);
    EXPECT_EQ(selection_rect(s, 3), (SelectionRect{0, 3, 0, 3}));
}

TEST(GridChanges, CountsAndRowChangesLeaveDeletedRowsOutOfUpdates) {
    const QueryResult r = people();
    GridState s = ready(r);
    set_cell_value(s, r, RowKind::Row, 0, 1, "A");
    set_cell_value(s, r, RowKind::Row, 0, 2, "B");
    set_cell_value(s, r, RowKind::Row, 1, 1, "gone");
    delete_grid_row(s, {RowKind::Row, 2});
    // Deleting the row already removed its edits, so this one is put in afterwards to check that
    // the counts and updates skip it.
    s.pending.edits[{2, 1}] = "edit of a deleted row";
    add_inserted_row(s, r);
    commit_cell_edit(s, r);
    // Rows 0 and 1 edited, row 2 deleted and one row inserted make 2 + 1 + 1 = 4. Two edits in row
    // 0 count once.
    EXPECT_EQ(pending_change_count(s.pending), 4U);
    delete_grid_row(s, {RowKind::Row, 1});
    // Row 1 moves from edited to deleted, 1 + 2 + 1, so the total is unchanged.
    EXPECT_EQ(pending_change_count(s.pending), 4U);

    const auto changes = build_row_changes(s.pending, r);
    ASSERT_TRUE(changes);
    ASSERT_EQ(changes->updates.size(), 1U);
    EXPECT_EQ(changes->updates[0].second, (std::vector<std::string>{"1", "A", "B"}));
    EXPECT_EQ(changes->deletes.size(), 2U);
    ASSERT_EQ(changes->inserts.size(), 1U);
    // The untouched cell stays unset through the conversion, distinct from an empty text.
    EXPECT_FALSE(changes->inserts[0][1]);
}

// A row shorter than the result's columns: an edit past its end must reach the statement.
TEST(GridChanges, EditBeyondAShortRowIsSubmittedNotDropped) {
    QueryResult r;
    r.columns = {{"id", "int4", false, true}, {"a", "text"}, {"b", "text"}};
    // The row holds two cells under three columns, so column `b` has no loaded cell. The loaded
    // side is padded with an empty text, which makes "new" a visible difference.
    r.rows.append_row(std::vector<std::string_view>{"1", "x"});
    GridState s = ready(r);
    set_cell_value(s, r, RowKind::Row, 0, 2, "new");
    const auto changes = build_row_changes(s.pending, r);
    ASSERT_TRUE(changes);
    ASSERT_EQ(changes->updates.size(), 1U);
    EXPECT_EQ(changes->updates[0].first, (std::vector<std::string>{"1", "x", ""}));
    EXPECT_EQ(changes->updates[0].second, (std::vector<std::string>{"1", "x", "new"}));
    const auto statements = engine::ops::build_change_statements(engine::config::DbType::Postgres, "\"t\"",
                                                                 r.columns, *changes);
    ASSERT_TRUE(statements);
    ASSERT_EQ(statements->statements.size(), 1U);
    const auto& bound = std::get<engine::sql::BoundStatement>(statements->statements[0]);
    // The column name must appear in the generated SQL, which proves the edit went past the row
    // changes into the statement.
    EXPECT_NE(bound.sql.find("\"b\""), std::string::npos) << bound.sql;

    // An edit outside the result is refused, never silently left out.
    s.pending.edits[{5, 0}] = "lost";
    const auto refused = build_row_changes(s.pending, r);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("ligne 6"), std::string::npos);
}

TEST(GridState, ClampResetAndDiscard) {
    const QueryResult r = people();
    GridState s = ready(r);
    // Column 5 is outside the three columns. The anchor is valid by itself but must go along with
    // the cursor.
    s.cursor = {RowKind::Row, 1, 5};
    s.anchor = {RowKind::Row, 0, 0};
    clamp_grid_state(s, 3, 3);
    EXPECT_TRUE(s.cursor.none());
    EXPECT_TRUE(s.anchor.none());

    s.cursor = {RowKind::Row, 1, 1};
    set_cell_value(s, r, RowKind::Row, 1, 1, "x");
    const auto rev = s.revision;
    // Discarding drops the edit but leaves the cursor where it was, and raises the revision once.
    discard_pending_changes(s);
    EXPECT_FALSE(s.pending.any());
    EXPECT_EQ(s.cursor, (CellPos{RowKind::Row, 1, 1}));
    EXPECT_EQ(s.revision, rev + 1);
    s.filter = "a";
    // A reset clears the cursor too and marks the order for recomputing, while the filter text
    // survives.
    reset_grid_state(s);
    EXPECT_TRUE(s.cursor.none());
    EXPECT_TRUE(s.order_dirty);
    EXPECT_EQ(s.filter, "a");
}

}  // namespace
}  // namespace ql::gui::grid
