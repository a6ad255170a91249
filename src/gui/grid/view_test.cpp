#include "gui/grid/view.hpp"

#include "base/marks.hpp"

#include <gtest/gtest.h>

namespace ql::gui::grid {
namespace {

QueryResult column_of(std::vector<std::string> cells) {
    QueryResult r;
    r.columns = {{"v", "text"}};
    for (const auto& c : cells) r.rows.append_row(std::vector<std::string_view>{c});
    return r;
}

TEST(GridOrder, SortKeysPutNullsNumbersThenTexts) {
    const std::string nul(base::NULL_MARK);
    const QueryResult r = column_of({"b", " 10 ", "1e3", nul, "NaN", "999", "-0", "0", "A", "inf"});
    const auto asc = grid_sort_keys(r, 0, true);
    EXPECT_EQ(asc, (std::vector<std::size_t>{3, 6, 7, 1, 5, 2, 9, 8, 0, 4}));
    const auto desc = grid_sort_keys(r, 0, false);
    EXPECT_EQ(desc, (std::vector<std::size_t>{4, 0, 8, 9, 2, 5, 1, 7, 6, 3}));
    // Past a short row's end the key is NULL.
    EXPECT_EQ(grid_sort_keys(r, 3, true), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(GridOrder, FilterFindsDisplayTextsIgnoringCaseAndKeepsSortOrder) {
    QueryResult r;
    r.columns = {{"a", "text"}, {"b", "text"}};
    r.rows = {{"Éclair", "1"}, {"x", std::string_view(base::NULL_MARK)}, {"y", std::string_view(base::ABSENT_MARK)},
              {"ÉCLAT", "2"}};
    GridState s;
    for (const auto& [filter, kept] : std::vector<std::pair<std::string, std::vector<std::size_t>>>{
             {"", {0, 1, 2, 3}}, {"écla", {0, 3}}, {"ÉCLA", {0, 3}}, {"null", {1}}, {"—", {2}}, {"zz", {}}}) {
        s.filter = filter;
        s.order_dirty = true;
        sort_grid_rows(s, r, 1);
        EXPECT_EQ(s.display_order, kept) << filter;
    }
    s.filter = "écla";
    header_click(s, 1);
    header_click(s, 1);
    sort_grid_rows(s, r, 1);
    EXPECT_EQ(s.display_order, (std::vector<std::size_t>{3, 0}));
    header_click(s, 1);
    EXPECT_FALSE(s.sort);
    header_click(s, 0);
    EXPECT_EQ(s.sort, std::make_pair(std::size_t{0}, true));
}

// A new result may sit at the same address with the same row count; its number tells.
TEST(GridOrder, ANewResultGenerationRecomputesTheOrder) {
    GridState s;
    s.filter = "keep";
    QueryResult r = column_of({"keep", "drop"});
    sort_grid_rows(s, r, 1);
    EXPECT_EQ(s.display_order, (std::vector<std::size_t>{0}));
    r = column_of({"drop", "keep"});
    sort_grid_rows(s, r, 1);
    EXPECT_EQ(s.display_order, (std::vector<std::size_t>{0}));  // same result: cached
    sort_grid_rows(s, r, 2);
    EXPECT_EQ(s.display_order, (std::vector<std::size_t>{1}));
    // Edits do not move rows until the order is recomputed.
    set_cell_value(s, r, RowKind::Row, 0, 0, "keep too");
    sort_grid_rows(s, r, 2);
    EXPECT_EQ(s.display_order, (std::vector<std::size_t>{1}));
}

}  // namespace
}  // namespace ql::gui::grid

namespace ql::gui::grid {
namespace {

// A large result is ordered a slice at a time; the result is the one computed at once.
TEST(GridOrder, ALargeOrderComputedInSlicesEqualsTheOneComputedAtOnce) {
    QueryResult r;
    r.columns = {{"n", "int4"}, {"t", "text"}};
    for (std::size_t i = 0; i < 30000; ++i) {
        const std::string n = std::to_string((i * 7919) % 1000);
        const std::string t = i % 3 == 0 ? "Éa" + n : "b" + n;
        r.rows.append_row(std::vector<std::string_view>{n, t});
    }
    GridState at_once;
    at_once.filter = "1";
    at_once.sort = std::make_pair(std::size_t{1}, false);
    ASSERT_TRUE(sort_grid_rows(at_once, r, 1));

    GridState sliced;
    sliced.filter = "zz";
    ASSERT_TRUE(sort_grid_rows(sliced, r, 1));
    EXPECT_TRUE(sliced.display_order.empty());
    sliced.filter = "1";
    sliced.sort = at_once.sort;
    sliced.order_dirty = true;
    int calls = 1;
    while (!sort_grid_rows(sliced, r, 1, std::chrono::microseconds(0))) {
        EXPECT_TRUE(sliced.display_order.empty());  // the previous order until the new one is done
        if (calls == 3) {
            sliced.sort->second = true;  // a change restarts the work
            sliced.order_dirty = true;
        }
        if (calls == 4) sliced.sort->second = false;
        ++calls;
    }
    EXPECT_GT(calls, 10);
    EXPECT_EQ(sliced.display_order, at_once.display_order);
    EXPECT_FALSE(sliced.order_work);

    // A new result shows in result order, never by the old indices, while it is ordered.
    QueryResult small = column_of({"x", "y"});
    EXPECT_FALSE(sort_grid_rows(sliced, small, 2, std::chrono::microseconds(0)));
    EXPECT_EQ(sliced.display_order, (std::vector<std::size_t>{0, 1}));
    while (!sort_grid_rows(sliced, small, 2, std::chrono::microseconds(0))) {
    }
    EXPECT_TRUE(sliced.display_order.empty());  // "1" is in neither row
}

}  // namespace
}  // namespace ql::gui::grid
