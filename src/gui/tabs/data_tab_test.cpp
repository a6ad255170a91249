/*
 * Checks the tab's state functions by calling them directly, with no window, database or worker.
 * Each test starts from new_table_data_state, feeds it hand-made pages, counts or submit results,
 * and reads back state, labels and SQL. Steps within a test often build on each other: the page
 * index, applied order or grid edits left by one call are what later expectations rely on.
 */
#include "gui/tabs/data_tab.hpp"

#include <gtest/gtest.h>

namespace ql::gui::tabs {
namespace {

using engine::config::DbType;

// Ids start at 1 while grid rows start at 0: page_of(3) holds {1, n1}, {2, n2} and {3, n3}, so
// grid row 2 is id 3.
engine::records::QueryResult page_of(std::size_t rows, std::uint64_t ms = 3) {
    engine::records::QueryResult result;
    result.columns = {{"id", "int", false, true}, {"Name", "text", true, false}};
    for (std::size_t i = 0; i < rows; ++i) {
        const std::string id = std::to_string(i + 1);
        result.rows.append_row({id, "n" + id});
    }
    result.execution_time_ms = ms;
    return result;
}

// page_size keeps its default of 500. 1001 rows give 3 pages because the odd row needs its own;
// with no count, 500 loaded rows promise a next page and 499 do not.
TEST(TableDataPager, PagesAndNextPageFromTheCountOrAFullPage) {
    const struct {
        std::optional<std::uint64_t> count;
        std::optional<std::size_t> loaded_rows;
        std::uint64_t page;
        std::string label;
        bool next;
    } cases[] = {
        {0, 0, 0, "page 1 / 1", false},
        {1000, 500, 0, "page 1 / 2", true},
        {1000, 500, 1, "page 2 / 2", false},
        {1001, 500, 1, "page 2 / 3", true},
        {std::nullopt, 500, 0, "page 1 / ?", true},
        {std::nullopt, 499, 0, "page 1 / ?", false},
        {std::nullopt, std::nullopt, 0, "page 1 / ?", false},
    };
    for (const auto& c : cases) {
        auto state = new_table_data_state("t", DbType::Postgres);
        state.row_count = c.count;
        state.page = c.page;
        // A case without loaded_rows stands for the tab before its first page.
        if (c.loaded_rows) {
            state.loaded = page_of(*c.loaded_rows);
        }
        EXPECT_EQ(page_label(state), c.label);
        EXPECT_EQ(has_next_page(state), c.next) << c.label;
    }
}

TEST(TableDataChanges, FilterTrimsAndRecountsSortAndPageDoNot) {
    auto state = new_table_data_state("public.items", DbType::Postgres);
    state.page = 4;
    state.where_input = "  n > 10 \n";
    state.order_input = " n DESC ";
    EXPECT_EQ(std::get<Reload>(apply_table_change(state, change::ApplyFilter{})), Reload{true});
    EXPECT_EQ(state.applied_where, "n > 10");
    EXPECT_EQ(state.applied_order, "n DESC");
    EXPECT_EQ(state.where_input, "  n > 10 \n") << "the input keeps what was typed";
    EXPECT_EQ(state.page, 0u);
    // The line break before the closing parenthesis keeps a filter that ends in a -- comment from
    // swallowing it. The COUNT below has the same WHERE but neither order nor limit.
    EXPECT_EQ(page_sql(state), "SELECT * FROM \"public\".\"items\" WHERE (n > 10\n) ORDER BY n DESC\nLIMIT 500 OFFSET 0");
    EXPECT_EQ(count_sql(state), "SELECT COUNT(*) FROM \"public\".\"items\" WHERE (n > 10\n)");

    EXPECT_EQ(std::get<Reload>(apply_table_change(state, change::SetPage{2})), Reload{false});
    EXPECT_EQ(std::get<Reload>(apply_table_change(state, change::SortBy{"\"id\" ASC"})), Reload{false});
    // SetPage had moved to page 2, so 0 shows that the sort went back to the first page.
    EXPECT_EQ(state.page, 0u);
    EXPECT_EQ(state.order_input, "\"id\" ASC");

    // With unsent edits the change waits for the user's answer.
    grid::delete_grid_row(state.grid, {grid::RowKind::Row, 0});
    // No page is loaded here, yet the row marked for deletion is enough to hold the change back.
    EXPECT_TRUE(std::holds_alternative<AskDiscardChanges>(apply_table_change_or_confirm(state, change::SetPage{3})));
    EXPECT_EQ(state.page, 0u);
    EXPECT_EQ(state.pending_change, TableChange{change::SetPage{3}});
}

TEST(TableDataSort, HeaderClicksCycleAndThePageShowsTheIndicator) {
    auto state = new_table_data_state("t", DbType::MySQL);
    // Needed first: sort_by_header takes its names from the loaded page and would answer nullopt
    // without them.
    apply_table_page(state, page_of(2));
    EXPECT_EQ(sort_by_header(state, 1), TableChange{change::SortBy{"`Name` ASC"}});
    // Outer blanks and a lower-case direction still match, so the click moves on to DESC.
    state.applied_order = " `Name` asc ";
    EXPECT_EQ(sort_by_header(state, 1), TableChange{change::SortBy{"`Name` DESC"}});
    state.applied_order = "`Name` DESC";
    EXPECT_EQ(sort_by_header(state, 1), TableChange{change::SortBy{""}});
    EXPECT_EQ(sort_by_header(state, 5), std::nullopt);

    // The indicator is worked out when a page arrives, not when applied_order is set.
    apply_table_page(state, page_of(2));
    EXPECT_EQ(state.sort, (SortIndicator{1, SortDirection::Descending}));
    state.applied_order = "Name DESC";
    apply_table_page(state, page_of(2));
    EXPECT_EQ(state.sort, std::nullopt) << "the name without its quotes is not the column's sort";
}

TEST(TableDataEvents, PagesCountsAndSubmitsUpdateTheTab) {
    auto state = new_table_data_state("t", DbType::SQLite);
    apply_row_count(state, std::unexpected(std::string("boom")));
    EXPECT_EQ(state.count_error, "boom");
    EXPECT_EQ(state.summary, std::nullopt) << "no page yet, no page line";

    apply_table_page(state, page_of(1, 7));
    apply_row_count(state, 1u);
    EXPECT_EQ(state.summary, "page 1/1 · 1 ligne · 7 ms");
    EXPECT_EQ(state.count_error, std::nullopt);

    // A failed page keeps the previous one.
    apply_table_page(state, std::unexpected(std::string("syntax error")));
    EXPECT_EQ(state.error, "syntax error");
    ASSERT_TRUE(state.loaded);
    EXPECT_EQ(state.loaded->rows.size(), 1u);

    grid::set_cell_value(state.grid, *state.loaded, grid::RowKind::Row, 0, 1, "changed");
    // Both follow-ups are armed, to see that the failed submit disarms them.
    state.change_after_submit = change::SetPage{0};
    state.close_after_submit = true;
    auto failed = apply_submit_done(state, std::unexpected(std::string("deadlock")), true);
    EXPECT_EQ(failed.status, "Submit annulé (le reste de la transaction est conservé) : deadlock");
    EXPECT_TRUE(failed.error);
    EXPECT_EQ(state.error, "Submit annulé (transaction annulée) : deadlock");
    EXPECT_TRUE(has_unsent_edits(state)) << "a failed submit keeps the edits";
    EXPECT_FALSE(state.change_after_submit);
    EXPECT_FALSE(state.close_after_submit);

    // Set again, as the failure dropped the earlier one.
    state.change_after_submit = change::SetPage{3};
    auto done = apply_submit_done(state, 2u, true);
    EXPECT_EQ(done.status, "2 modification(s) appliquée(s) (en attente de Commit)");
    EXPECT_EQ(state.page, 3u) << "the change that waited is applied first";
    EXPECT_FALSE(has_unsent_edits(state));
    EXPECT_EQ(done.follow_up, ChangeOutcome{Reload{true}});
    // Outside manual mode nothing waits for a Commit, so the suffix goes.
    EXPECT_EQ(apply_submit_done(state, 2u, false).status, "2 modification(s) appliquée(s)");
}

TEST(TableDataEdits, RowChangesFromTheGridsEdits) {
    auto state = new_table_data_state("t", DbType::Postgres);
    EXPECT_FALSE(build_row_changes(state)) << "no page, nothing to send";
    apply_table_page(state, page_of(3));
    grid::set_cell_value(state.grid, *state.loaded, grid::RowKind::Row, 0, 1, "x");
    grid::set_cell_value(state.grid, *state.loaded, grid::RowKind::Row, 2, 1, "y");
    // Grid row 1 is id 2. Its edit is overruled by the deletion below, which leaves one delete and
    // the updates of ids 1 and 3.
    grid::set_cell_value(state.grid, *state.loaded, grid::RowKind::Row, 1, 1, "ignored: the row is deleted");
    grid::delete_grid_row(state.grid, {grid::RowKind::Row, 1});
    state.grid.pending.inserted.push_back({std::nullopt, "new"});
    const auto changes = build_row_changes(state);
    ASSERT_TRUE(changes);
    EXPECT_EQ(changes->deletes, (std::vector<std::vector<std::string>>{{"2", "n2"}}));
    ASSERT_EQ(changes->updates.size(), 2u);
    // `first` is the row as loaded and `second` the row after the edit, with the cells that were
    // not edited included.
    EXPECT_EQ(changes->updates[0].first, (std::vector<std::string>{"1", "n1"}));
    EXPECT_EQ(changes->updates[0].second, (std::vector<std::string>{"1", "x"}));
    EXPECT_EQ(changes->updates[1].second, (std::vector<std::string>{"3", "y"}));
    EXPECT_EQ(changes->inserts.size(), 1u);
}

}  // namespace
}  // namespace ql::gui::tabs
