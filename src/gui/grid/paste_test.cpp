/*
 * Checks the clipboard round trip at three points: text to block, block into pending edits,
 * selection back to text. The tests build a small `QueryResult`, set cursor and anchor directly on
 * a `GridState`, then read results through `cell_text_at` and the edit map. The last test joins
 * both directions by parsing what the copy produced.
 */
#include "gui/grid/paste.hpp"

#include "base/marks.hpp"
#include "gui/grid/test_support.hpp"

#include <gtest/gtest.h>

namespace ql::gui::grid {
namespace {

using testing::ready;

const std::string NUL(base::NULL_MARK);

// Ids are the row index plus one, so the row at index 2 holds "3", the text the later tests expect
// where nothing was pasted.
QueryResult table(std::size_t rows) {
    QueryResult r;
    r.columns = {{"id", "int4", false, true}, {"name", "text"}, {"flag", "bit"}};
    for (std::size_t i = 0; i < rows; ++i) {
        const std::string id = std::to_string(i + 1);
        r.rows.append_row(std::vector<std::string_view>{id, "v", i == 0 ? "true" : "false"});
    }
    return r;
}

TEST(GridPaste, ParsesSpreadsheetCsvAndSingleValues) {
    const auto cols = table(0).columns;
    struct Case {
        std::string text;
        PastedBlock block;
    } cases[] = {
        {"a,\"b\"\tc", {{"a,\"b\"", "c"}}},  // has a tab: tab-separated, commas and late quotes kept
        {"one, \"two\"", {{"one, \"two\""}}},  // one line without tab: one value, verbatim
        {"1\t2\t3\n4\t5\t6\n", {{"1", "2", "3"}, {"4", "5", "6"}}},
        {"a\t\tc\r\n\"\"\tx", {{"a", NUL, "c"}, {"", "x"}}},
        {"\"a,b\",\"say \"\"hi\"\"\"\n\"ab\"c,\"multi\nline\"", {{"a,b", "say \"hi\""}, {"abc", "multi\nline"}}},
        {"\n", {}},
        {"é\tü\n", {{"é", "ü"}}},
        // Header rows: only the names of consecutive columns, in their order.
        {"id\tname\n7\tx", {{"7", "x"}}},
        {"name\tflag\n7\tx", {{"7", "x"}}},
        {"name\tid\n7\tx", {{"name", "id"}, {"7", "x"}}},
        {"id\tid\n7\tx", {{"id", "id"}, {"7", "x"}}},
        {"id\tname", {{"id", "name"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_paste_text(c.text, cols), c.block) << c.text;
}

// A single cursor takes the block once, cut at the last row and column. A selection whose size is
// a multiple of the block's repeats it.
TEST(GridPaste, FillsFromCursorRepeatsOverSelectionAndSkipsDeletedRows) {
    const QueryResult r = table(6);
    GridState s = ready(r);
    // Rows 4 and 5 and columns 1 and 2 remain, so a 3 by 3 block leaves 2 * 2 = 4 edits.
    s.cursor = {RowKind::Row, 4, 1};
    paste_rows(s, r, {{"a", "b", "c"}, {"d", "e", "f"}, {"g", "h", "i"}});
    EXPECT_EQ(cell_text_at(s.pending, r, RowKind::Row, 4, 1), "a");
    EXPECT_EQ(cell_text_at(s.pending, r, RowKind::Row, 5, 2), "e");
    EXPECT_EQ(s.pending.edits.size(), 4U);  // cut at the grid's edges, no rows added
    EXPECT_TRUE(s.pending.inserted.empty());
    EXPECT_EQ(s.anchor, (CellPos{RowKind::Row, 5, 2}));

    GridState t = ready(r);
    t.cursor = {RowKind::Row, 0, 0};
    t.anchor = {RowKind::Row, 5, 2};
    delete_grid_row(t, {RowKind::Row, 2});
    // Six selected rows take the two-row block three times, so row 4 gets block row 0 and row 5
    // gets block row 1.
    paste_rows(t, r, {{"x1", "y1", "z1"}, {"x2", "y2", NUL}});
    EXPECT_EQ(cell_text_at(t.pending, r, RowKind::Row, 4, 0), "x1");
    EXPECT_EQ(cell_text_at(t.pending, r, RowKind::Row, 5, 2), NUL);
    EXPECT_EQ(cell_text_at(t.pending, r, RowKind::Row, 2, 0), "3");  // deleted: unchanged

    GridState u = ready(r);
    u.cursor = {RowKind::Row, 0, 0};
    u.anchor = {RowKind::Row, 4, 2};  // five rows: not a multiple of two
    // The block is written once from the top left corner, so row 1 gets "t" and row 2 keeps its
    // id.
    paste_rows(u, r, {{"p", "q"}, {"s", "t"}});
    EXPECT_EQ(cell_text_at(u.pending, r, RowKind::Row, 1, 1), "t");
    EXPECT_EQ(cell_text_at(u.pending, r, RowKind::Row, 2, 0), "3");

    // A pasted loaded text removes the edit of that cell.
    GridState v = ready(r);
    set_cell_value(v, r, RowKind::Row, 0, 1, "changed");
    v.cursor = {RowKind::Row, 0, 1};
    paste_rows(v, r, {{"v"}});
    EXPECT_TRUE(v.pending.edits.empty());
}

// NULL and absent cells become bare empty fields while an empty text is quoted, which keeps them
// apart in the CSV. The bit value "true" is written as 1.
TEST(GridCopy, SelectionAsCsvAndOneCellAsShown) {
    QueryResult r = table(2);
    r.rows = {{"1", "", "true"}, {"2", std::string_view(base::ABSENT_MARK), std::string_view(base::NULL_MARK)}};
    GridState s = ready(r);
    EXPECT_FALSE(selection_clipboard_text(s, r));
    s.cursor = {RowKind::Row, 1, 1};
    EXPECT_EQ(selection_clipboard_text(s, r), "—");
    s.cursor = {RowKind::Row, 1, 2};
    EXPECT_EQ(selection_clipboard_text(s, r), "NULL");
    s.anchor = {RowKind::Row, 0, 1};
    EXPECT_EQ(selection_clipboard_text(s, r), "name,flag\n\"\",1\n,");

    // What the grid copies pastes back with its header dropped.
    const auto text = selection_clipboard_text(s, r);
    GridState t = ready(r);
    t.cursor = {RowKind::Row, 0, 1};
    // "name,flag" names columns 1 and 2 in order, so it is dropped and two data rows remain.
    const PastedBlock block = parse_paste_text(*text, r.columns);
    ASSERT_EQ(block.size(), 2U);
    EXPECT_EQ(block[0], (std::vector<std::string>{"", "1"}));
}

}  // namespace
}  // namespace ql::gui::grid
