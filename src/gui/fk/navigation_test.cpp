/*
 * Exercises the foreign-key model with hand-built rows and structures, with no connection and no
 * window. The tests cover name lookup and labels, the SQL and parameters of requests, the life of
 * preview steps, and the plan chosen for a cell or a step. The preview test runs as one sequence
 * on a single object, so its expectations depend on the calls before them.
 */
#include "gui/fk/navigation.hpp"

#include "base/marks.hpp"

#include <gtest/gtest.h>

namespace ql::gui::fk {
namespace {

// Both keys have a column that reads "cust" when case is ignored, which is what separates an exact
// match from a loose one.
TEST(FkTargets, ExactNamesFirstThenAsciiCase) {
    const std::vector<ForeignKey> keys{
        {"a", {"Cust", "region"}, "shop.customers", {"id", ""}},
        {"b", {"cust"}, "\"shop\".\"people\"", {"pid"}},
    };
    // The result is a key index, then a column index within that key. `cust` is exact only in the
    // second key, giving (1, 0) although the first key comes earlier; `CUST` is exact in neither,
    // so the first key wins with (0, 0).
    EXPECT_EQ(find_fk_column(keys, "cust"), std::make_pair(std::size_t{1}, std::size_t{0}));
    EXPECT_EQ(find_fk_column(keys, "CUST"), std::make_pair(std::size_t{0}, std::size_t{0}));
    EXPECT_FALSE(find_fk_column(keys, "other"));
    // The loose match reaches the second column of the first key, which is composite because it
    // has two columns.
    const auto region = foreign_key_for_column(keys, "Region");
    ASSERT_TRUE(region);
    EXPECT_EQ(region->label, "shop.customers");  // empty referenced name: the table alone
    EXPECT_TRUE(region->composite);
    EXPECT_EQ(fk_target_label(*region), "Clé étrangère → shop.customers (clé composée)");
    // The quotes of the stored table name are dropped and the referenced column is appended.
    EXPECT_EQ(foreign_key_for_column(keys, "cust")->label, "shop.people.pid");

    // Two columns that differ only in case show the same rule for cells: exact first, else the
    // first loose match.
    const std::vector<engine::records::Column> columns{{"Name", "text"}, {"name", "text"}};
    const std::vector<std::string_view> values{"upper", "lower"};
    EXPECT_EQ(find_name_ci(columns, values, "name"), "lower");
    EXPECT_EQ(find_name_ci(columns, values, "NAME"), "upper");
    EXPECT_FALSE(find_name_ci(columns, values, "nom"));
    EXPECT_EQ(fk_reference_label({"k", "shop.lines", {"a", "b"}, {"x", "y"}}), "shop.lines (a, b)");
    EXPECT_EQ(ctrl_click_label(), "Ctrl+clic");
}

TEST(FkRequests, ValuesTravelAsParametersAndNullKeysOpenNothing) {
    const ForeignKey key{"fk", {"cid", "region"}, "shop.Customers", {"id", "Region"}};
    // The row has its own `id` of 1, while the target's `id` must receive the 42 of `CID`. Mixing
    // up source and target names would show here.
    const std::vector<engine::records::Column> columns{{"id", "int4"}, {"CID", "int4"}, {"region", "text"}};
    const std::vector<std::string_view> row{"1", "42", "it's"};
    const SchemaTables schemas[] = {{"shop", {"Customers"}}};
    const auto request = referenced_row_request(DbType::Postgres, schemas, "shop.orders", key, columns, row);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->table, "\"shop\".\"Customers\"");
    EXPECT_EQ(request->label, "shop.Customers");
    EXPECT_EQ(request->filter, "\"id\" = $1 AND \"Region\" = $2");
    EXPECT_EQ(request->params, (std::vector<std::optional<std::string>>{"42", "it's"}));
    // The quote in `it's` is doubled only in the displayed text; the parameter above keeps it as
    // it is.
    EXPECT_EQ(request->shown_filter, "\"id\" = '42' AND \"Region\" = 'it''s'");
    const auto page = fk_page_statement(*request, DbType::Postgres);
    // The filter sits in parentheses, with the closing one on a new line, and the page size of two
    // becomes the limit.
    EXPECT_EQ(page.sql, "SELECT * FROM \"shop\".\"Customers\" WHERE (\"id\" = $1 AND \"Region\" = $2\n) LIMIT 2 OFFSET 0");

    // One NULL among the two key columns is enough to refuse the request, even though `region` has
    // a value.
    const std::vector<std::string_view> null_row{"1", std::string_view(base::NULL_MARK), "x"};
    EXPECT_EQ(referenced_row_request(DbType::Postgres, schemas, "shop.orders", key, columns, null_row),
              std::unexpected(std::string("Clé NULL : aucune ligne liée")));
    const ReferencingKey back{"fk", "shop.orders", {"cid"}, {"id"}};
    // The same row works in the other direction, because only its `id` is read and that is 1. With
    // no schema list, the table name is split and quoted with MySQL's backticks.
    EXPECT_EQ(referencing_rows_request(DbType::MySQL, {}, "shop.Customers", back, columns, null_row).value().table,
              "`shop`.`orders`");
    // A column absent from the row counts like a NULL one.
    EXPECT_EQ(referencing_rows_request(DbType::MySQL, {}, "x", back, {}, {}),
              std::unexpected(std::string("Clé NULL : aucun enregistrement lié")));
    // Without a schema the source table's is used.
    EXPECT_EQ(table_select_text({}, {'[', ']'}, "dbo.orders", "customers"), "[dbo].[customers]");
}

TEST(FkPreviewModel, StepsGrowCutAndAnswersLandOnTheirStep) {
    std::optional<FkPreview> p;
    const ValueCellKey cell{0, 3, 1, 7, 0};
    // A default step is Loading, so only the job id has to be set for answers to find it.
    auto step = [](std::uint64_t job) {
        FkStep s;
        s.job_id = job;
        return s;
    };
    // The first step comes from a cell and creates the preview; the next two come from the preview
    // and extend it to three.
    add_preview_step(p, cell, "c", "orders", step(1));
    add_preview_step(p, PreviewItself{}, "c", "", step(2));
    add_preview_step(p, PreviewItself{}, "c", "", step(3));
    ASSERT_EQ(p->steps.size(), 3U);
    EXPECT_TRUE(apply_preview_navigation(p, preview_command::GoTo{0}));
    add_preview_step(p, PreviewItself{}, "c", "", step(4));  // from step 1: steps 2 and 3 go
    ASSERT_EQ(p->steps.size(), 2U);
    EXPECT_EQ(p->steps[1].job_id, 4U);
    EXPECT_EQ(p->current, 1U);
    // The origin is still the first cell, although later steps were added from the preview itself.
    EXPECT_EQ(std::get<ValueCellKey>(p->origin), cell);

    engine::records::QueryResult two;
    two.columns = {{"id", "int4"}};
    two.rows = {{"1"}, {"2"}};
    apply_fk_rows(p, "other", 4, two);  // another connection: dropped
    EXPECT_TRUE(std::holds_alternative<step::Loading>(p->steps[1].state));
    // Two rows set `several`, hence the message about several matches. The result is passed by
    // copy, so `two` could be used twice.
    apply_fk_rows(p, "c", 4, two);
    EXPECT_EQ(fk_preview_status(p->steps[1]), "Plusieurs lignes correspondent : la première est affichée");
    // Job 1 belongs to step 0 while step 1 is current: an answer settles its own step, not the one
    // on display.
    apply_fk_rows(p, "c", 1, engine::records::QueryResult{});
    EXPECT_EQ(fk_preview_status(p->steps[0]), "Aucune ligne liée (clé orpheline)");
    apply_fk_rows(p, "c", 1, std::unexpected(std::string("late")));  // no longer loading
    EXPECT_EQ(fk_preview_status(p->steps[0]), "Aucune ligne liée (clé orpheline)");

    EXPECT_FALSE(apply_preview_navigation(p, preview_command::OpenStepInTab{}));
    // Already on the last step, so `current` stays at 1. The first Previous then goes to 0 and the
    // second clears the preview.
    apply_preview_navigation(p, preview_command::Next{});
    EXPECT_EQ(p->current, 1U);
    apply_preview_navigation(p, preview_command::Previous{});
    apply_preview_navigation(p, preview_command::Previous{});  // at the first step: closes
    EXPECT_FALSE(p);

    add_preview_step(p, cell, "c", "orders", step(5));
    add_preview_step(p, cell, "c", "orders", step(6));  // from a cell: a new preview
    EXPECT_EQ(p->steps.size(), 1U);
}

}  // namespace
}  // namespace ql::gui::fk

namespace ql::gui::fk {
namespace {

// One outgoing composite key and one incoming key cover each kind of plan, including the refusals.
TEST(FkFollow, CellsAndStepsPlanPreviewsTabsOrNothing) {
    engine::db::TableStructure structure;
    structure.foreign_keys = {{"fk", {"cid", "region"}, "shop.customers", {"id", "region"}}};
    structure.referenced_by = {{"back", "shop.lines", {"order_id"}, {"id"}}};
    engine::records::QueryResult orders;
    orders.columns = {{"id", "int4", false, true}, {"CID", "int4"}, {"region", "text"}};
    orders.rows = {{"5", "42", "eu"}, {"6", std::string_view(base::NULL_MARK), "eu"}};
    const SchemaTables schemas[] = {{"shop", {"customers", "lines", "orders"}}};
    // `index` is a column for ForeignKey and a key number for Referencing, so the same number
    // means different things in the calls below.
    auto plan = [&](std::uint8_t kind, std::size_t row, FollowWhich which, bool tab, std::size_t index) {
        return plan_cell_reference(DbType::Postgres, schemas, "shop.orders", structure, orders, kind, row, which, tab,
                                   index, 7);
    };
    const auto preview = plan(0, 0, FollowWhich::ForeignKey, false, 1);
    ASSERT_TRUE(std::holds_alternative<follow::Preview>(preview));
    const auto& p = std::get<follow::Preview>(preview);
    EXPECT_EQ(p.request.table, "\"shop\".\"customers\"");
    // Only column 1 was followed, yet the value of `region` comes along because the key is
    // composite.
    EXPECT_EQ(p.request.params, (std::vector<std::optional<std::string>>{"42", "eu"}));
    EXPECT_EQ(std::get<ValueCellKey>(p.origin), (ValueCellKey{0, 0, 1, 7, 0}));
    EXPECT_EQ(p.origin_label, "orders");
    EXPECT_TRUE(std::holds_alternative<follow::OpenTab>(plan(0, 0, FollowWhich::ForeignKey, true, 1)));
    const auto null_key = plan(0, 1, FollowWhich::ForeignKey, false, 1);
    ASSERT_TRUE(std::holds_alternative<follow::Info>(null_key));
    EXPECT_EQ(std::get<follow::Info>(null_key).text, "Clé NULL : aucune ligne liée");
    EXPECT_TRUE(std::holds_alternative<follow::Nothing>(plan(1, 0, FollowWhich::ForeignKey, false, 1)));  // inserted
    EXPECT_TRUE(std::holds_alternative<follow::Nothing>(plan(0, 0, FollowWhich::ForeignKey, false, 0)));  // no key
    EXPECT_TRUE(std::holds_alternative<follow::Nothing>(plan(0, 5, FollowWhich::ForeignKey, false, 1)));
    // Column 0 has no foreign key, but referencing key 0 exists. It plans a tab even though `tab`
    // is false; index 1, past the only such key, plans nothing.
    const auto back = plan(0, 0, FollowWhich::Referencing, false, 0);
    ASSERT_TRUE(std::holds_alternative<follow::OpenTab>(back));
    EXPECT_EQ(std::get<follow::OpenTab>(back).request.filter, "\"order_id\" = $1");
    EXPECT_TRUE(std::holds_alternative<follow::Nothing>(plan(0, 0, FollowWhich::Referencing, false, 1)));

    // From a loaded step, a key of the step's table adds a step to the same preview.
    FkStep step;
    step.request.table = "\"shop\".\"orders\"";
    // The step is still Loading and has no row to read key values from.
    EXPECT_TRUE(std::holds_alternative<follow::Nothing>(
        plan_step_reference(DbType::Postgres, schemas, step, structure, FollowWhich::ForeignKey, false, 0)));
    step.state = step::Loaded{orders, true};
    // Values come from the first row of `orders`; its second row, with the NULL key, plays no
    // part.
    const auto next = plan_step_reference(DbType::Postgres, schemas, step, structure, FollowWhich::ForeignKey, false, 0);
    ASSERT_TRUE(std::holds_alternative<follow::Preview>(next));
    EXPECT_TRUE(std::holds_alternative<PreviewItself>(std::get<follow::Preview>(next).origin));
}

}  // namespace
}  // namespace ql::gui::fk
