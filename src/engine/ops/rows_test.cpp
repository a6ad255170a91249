/*
 * Checks which columns are proposed as filled by the server, when a result counts as editable,
 * what statements pending edits become, and how table references are quoted. No database is
 * opened: columns, results and changes are built by hand, mostly through named(), and outputs are
 * compared exactly, down to SQL text and parameter order. The tests share no state.
 */
#include "engine/ops/rows.hpp"

#include <gtest/gtest.h>

namespace ql::engine::ops {
namespace {

using records::Column;

// Columns come out without a primary-key mark; a test that needs one sets is_primary_key itself,
// and the keyless test relies on its absence.
std::vector<Column> named(std::initializer_list<std::pair<const char*, const char*>> columns) {
    std::vector<Column> out;
    for (const auto& [name, type] : columns) {
        out.push_back(Column{name, type, true, false});
    }
    return out;
}

// The first column gets special treatment: order_id is proposed when it leads, but customer_id
// after it is not. A later order_id_2_id, which extends the leading name and ends in _id, is
// proposed too, while order_id_ext is not. The ÉTAT_ID row exercises the same match with a letter
// outside ASCII.
TEST(AutoManagedColumnsTest, IdsSerialTypesAndStamps) {
    const struct {
        std::vector<Column> columns;
        std::vector<std::size_t> managed;
    } cases[] = {
        {named({{"id", "int"}, {"user_id", "int"}, {"name", "text"}, {"created_at", "timestamp"}}), {0, 3}},
        {named({{"order_id", "int"}, {"customer_id", "int"}, {"total", "numeric"}}), {0}},
        {named({{"Order_ID", "int"}, {"order_id_ext", "int"}, {"order_id_2_id", "int"}}), {0, 2}},
        {named({{"n", "BIGSERIAL"}, {"m", "INT IDENTITY(1,1)"}, {"k", "int auto_increment"}, {"v", "text"}}),
         {0, 1, 2}},
        {named({{"last_modified_at", "timestamp"}, {"note", "text"}}), {0}},
        {named({{"ÉTAT_ID", "int"}, {"état_id_x_id", "int"}}), {0, 1}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(auto_managed_columns(c.columns), c.managed) << c.columns.size();
    }
}

// One editable result is built up first, then copied and spoiled in one way per copy, so each
// refusal has a single cause.
TEST(EditabilityTest, NeedsDistinctNamesAndEveryKeyColumn) {
    records::QueryResult result;
    result.columns = named({{"id", "int"}, {"name", "text"}});
    EXPECT_FALSE(result_is_editable(result)) << "no key";
    result.primary_key = {"id"};
    EXPECT_TRUE(result_is_editable(result));
    EXPECT_EQ(editable_source_table("SELECT * FROM users", result), "users");
    EXPECT_EQ(editable_source_table("SELECT * FROM a JOIN b ON a.x = b.x", result), std::nullopt);

    records::QueryResult part_of_key = result;
    // With half of a two-column key missing from the grid, "id" alone could match several rows.
    part_of_key.primary_key = {"id", "other"};
    EXPECT_FALSE(result_is_editable(part_of_key));
    records::QueryResult twice = result;
    twice.columns.push_back(Column{"id", "int", true, false});
    EXPECT_FALSE(result_is_editable(twice));
    EXPECT_EQ(editable_source_table("SELECT id, name, id FROM users", twice), std::nullopt);
    records::QueryResult by_case = result;
    by_case.primary_key = {"ID"};
    EXPECT_FALSE(result_is_editable(by_case));
}

TEST(EditabilityTest, CloneIsIndependent) {
    records::QueryResult result;
    result.columns = named({{"a", "int"}});
    result.rows = records::RowStore{{"1"}, {"2"}};
    result.primary_key = {"a"};
    result.truncated = true;
    records::QueryResult copy = clone_query_result(result);
    EXPECT_EQ(copy, result);
    // The append comes after the equality check on purpose: storage shared with the copy would
    // make its size 3 instead of 2.
    result.rows.append_row({"3"});
    EXPECT_EQ(copy.rows.size(), 2U);
}

// Four pending changes give three statements, because the second update has identical before and
// after rows.
TEST(ChangeStatementsTest, DeletesThenChangedUpdatesThenInsertsAllBound) {
    std::vector<Column> columns = named({{"id", "integer"}, {"name", "text"}, {"created_at", "timestamp"}});
    columns[0].is_primary_key = true;
    records::RowChanges changes;
    // Only the name differs in the first pair, so SET lists that column alone and the key value is
    // bound last, as $2.
    changes.updates = {{{"1", "a", "t"}, {"1", "b", "t"}}, {{"2", "c", "t"}, {"2", "c", "t"}}};
    // The user typed an id and a stamp: both are written; only the empty cell is left.
    changes.inserts = {{std::string("7"), std::nullopt, std::string("2024-01-01")}};
    // The quote and semicolon sit in a column outside the key, and the DELETE names just the key,
    // so this text appears in neither the SQL nor its parameters.
    changes.deletes = {{"3", "x'; DROP TABLE t; --", "t"}};

    auto built = build_change_statements(DbType::Postgres, R"("t")", columns, changes);
    ASSERT_TRUE(built) << built.error();
    using Bound = sql::BoundStatement;
    // A fatal assertion, since the lines below index the first three statements.
    ASSERT_EQ(built->statements.size(), 3U);
    EXPECT_EQ(std::get<Bound>(built->statements[0]).sql, R"(DELETE FROM "t" WHERE "id" = $1)");
    EXPECT_EQ(std::get<Bound>(built->statements[0]).params, (std::vector<std::optional<std::string>>{"3"}));
    EXPECT_EQ(std::get<Bound>(built->statements[1]).sql, R"(UPDATE "t" SET "name" = $1 WHERE "id" = $2)");
    const Bound& insert = std::get<Bound>(built->statements[2]);
    EXPECT_EQ(insert.sql, R"(INSERT INTO "t" ("id", "created_at") VALUES ($1, $2))");
    EXPECT_EQ(insert.params, (std::vector<std::optional<std::string>>{"7", "2024-01-01"}));
    // Deletes and updates expect exactly one row; the insert's entry is empty but present, so
    // positions still match the statements.
    EXPECT_EQ(built->expected_rows, (std::vector<std::optional<std::uint64_t>>{1, 1, std::nullopt}));
}

// The same keyless table is accepted with no changes and refused once a single delete is pending.
TEST(ChangeStatementsTest, AKeyIsNeededOnlyWhenSomethingIsPending) {
    const std::vector<Column> keyless = named({{"a", "int"}});
    auto nothing = build_change_statements(DbType::MySQL, "`t`", keyless, records::RowChanges{});
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->statements.empty());
    EXPECT_TRUE(nothing->expected_rows.empty());

    records::RowChanges one_delete;
    one_delete.deletes = {{"1"}};
    auto refused = build_change_statements(DbType::MySQL, "`t`", keyless, one_delete);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Lecture seule : pas de clé primaire");
}

TEST(QuotingTest, TableReferencesAndQualifiedNames) {
    // A closing bracket inside a name is doubled, so My]Table becomes [My]]Table]; an opening one
    // would need no such care.
    EXPECT_EQ(quote_qualified_name("dbo", "My]Table", '[', ']'), "[dbo].[My]]Table]");
    EXPECT_EQ(quote_table_reference("public.users", '"', '"'), R"("public"."users")");
    EXPECT_EQ(quote_table_reference("users", '`', '`'), "`users`");
    // Already quoted references come out the same: quoting is idempotent.
    EXPECT_EQ(quote_table_reference(R"("a""b"."c.d")", '"', '"'), R"("a""b"."c.d")");
    EXPECT_EQ(quote_table_reference("[dbo].[x]]y]", DbType::SQLServer), "[dbo].[x]]y]");
}

}  // namespace
}  // namespace ql::engine::ops
