/*
 * Compares the exact SQL and parameters of the builders with expected values, so no database
 * server is needed. The first tests fix the text form: cells become literals, literals become
 * predicates, and predicates become whole statements. The later tests take that text form as their
 * reference: inline_params puts the parameters of a bound statement back in place, and the result
 * must equal what the text builder writes for the same cells. The tests change no shared state and
 * can run in any order.
 */
#include "engine/sql/builders.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/marks.hpp"

namespace ql::engine::sql {
namespace {

using records::Column;

// Kept as a std::string so it can fill string vectors and be extended, as in `null_cell + " "`.
// Only a cell equal to the whole mark is NULL; the mark followed by a space, or the four letters
// NULL, is ordinary text and gets quoted.
const std::string null_cell(base::NULL_MARK);

// The null mark wins over any column type, even an empty one. A numeric column then looks at the
// trimmed cell: blank gives NULL, a plain number is written bare, and anything else falls back to
// quoting the untrimmed cell. So "  42 " becomes 42 while " abc " keeps both spaces inside the
// quotes.
TEST(RenderSqlLiteral, ChoosesNullBareOrQuotedForm) {
    struct Case {
        std::string type;
        std::string cell;
        DbType db;
        std::string expected;
    };
    // The type names include near misses: interval and point contain the letters "int" but must
    // not count as numeric. Backslashes are doubled on MySQL, where they escape by default, and
    // left alone on PostgreSQL. With C++ escaping removed, the MySQL cell \' becomes '\\''', that
    // is two backslashes and two quotes between the outer quotes.
    const Case cases[] = {
        {"integer", "42", DbType::Postgres, "42"},
        {"integer", "  42 ", DbType::Postgres, "42"},
        {"INTEGER", "\u00A042\u3000", DbType::Postgres, "42"},  // Unicode White_Space trimmed
        {"integer", "", DbType::Postgres, "NULL"},
        {"bigint", "   ", DbType::MySQL, "NULL"},
        {"integer", "abc", DbType::Postgres, "'abc'"},
        {"integer", " abc ", DbType::Postgres, "' abc '"},  // the untrimmed cell is quoted
        {"double precision", "1e5", DbType::Postgres, "1e5"},
        {"float", "1.2.3", DbType::Postgres, "'1.2.3'"},
        {"numeric(10,2)", "-.5", DbType::Postgres, "-.5"},
        {"decimal", "+5", DbType::MySQL, "+5"},
        {"decimal", "+-5", DbType::MySQL, "'+-5'"},
        {"real", "1e", DbType::SQLite, "'1e'"},
        {"int", "1--", DbType::SQLite, "'1--'"},  // allowed characters, but not a number
        {"int", "1-2", DbType::SQLite, "'1-2'"},
        {"int", "1e400", DbType::SQLite, "1e400"},  // out of double range still reads as a number
        {"interval", "1 day", DbType::Postgres, "'1 day'"},
        {"interval", "1", DbType::Postgres, "'1'"},
        {"point", "1", DbType::Postgres, "'1'"},
        {"int[]", "{1,2}", DbType::Postgres, "'{1,2}'"},
        {"int[]", "5", DbType::Postgres, "'5'"},  // arrays are never numeric
        {"integer[]", "", DbType::Postgres, "''"},
        {"bit", "TRUE", DbType::SQLServer, "1"},
        {"bit", "False", DbType::SQLServer, "0"},
        {"bit", "1", DbType::SQLServer, "1"},
        {"bit", "yes", DbType::SQLServer, "N'yes'"},
        {"bit varying", "true", DbType::Postgres, "'true'"},  // only exactly bit is boolean-like
        {"varchar", "O'Brien", DbType::SQLServer, "N'O''Brien'"},
        {"nvarchar", "x", DbType::Azure, "N'x'"},
        {"text", "a\\b", DbType::MySQL, "'a\\\\b'"},
        {"text", "\\'", DbType::MySQL, "'\\\\'''"},
        {"text", "a\\b", DbType::Postgres, "'a\\b'"},
        {"text", "a\nb", DbType::SQLite, "'a\nb'"},
        {"text", "x", DbType::MongoDB, "'x'"},
        {"text", null_cell, DbType::Postgres, "NULL"},
        {"integer", null_cell, DbType::MySQL, "NULL"},
        {"", null_cell, DbType::SQLServer, "NULL"},
        {"text", "NULL", DbType::Postgres, "'NULL'"},
        {"text", null_cell + " ", DbType::Postgres, "'" + null_cell + " '"},
        {"money", "$5", DbType::Postgres, "'$5'"},
        {"money", "5.25", DbType::Postgres, "5.25"},
        {"", "42", DbType::Postgres, "'42'"},
    };
    // The rows have no labels, so the type and cell are added to the failure message; EXPECT lets
    // the remaining rows run after a mismatch.
    for (const auto& c : cases) {
        EXPECT_EQ(render_sql_literal(c.type, c.cell, c.db), c.expected) << c.type << " / " << c.cell;
    }
}

// The choice depends on the rendered literal, not on the raw cell. A blank integer cell renders as
// NULL and so needs IS NULL, because `= NULL` is never true in SQL; a blank varchar cell stays an
// empty string and is compared with =. The name na]me shows that a closing bracket is doubled
// inside SQL Server brackets.
TEST(ColumnPredicate, NullLiteralUsesIsNull) {
    const Column id{"id", "integer", false, true};
    const Column name{"na]me", "varchar", true, false};
    EXPECT_EQ(column_predicate(id, "", DbType::Postgres), "\"id\" IS NULL");
    EXPECT_EQ(column_predicate(id, null_cell, DbType::Postgres), "\"id\" IS NULL");
    EXPECT_EQ(column_predicate(id, " 7 ", DbType::MySQL), "`id` = 7");
    EXPECT_EQ(column_predicate(name, "NULL", DbType::SQLServer), "[na]]me] = N'NULL'");
    EXPECT_EQ(column_predicate(name, "", DbType::SQLServer), "[na]]me] = N''");
}

TEST(PrimaryKeyPredicate, KeyColumnsOrEveryColumn) {
    // The last flag of each column marks it as part of the key. Here a and c form the key, so b
    // stays out of the predicate even when it has a cell.
    const std::vector<Column> keyed = {
        {"a", "int", false, true}, {"b", "text", true, false}, {"c", "int", false, true}};
    const std::vector<Column> unkeyed = {{"a", "int", true, false}, {"b", "text", true, false}};

    // The braced cells are only viewed by CellsRef. Their temporary array lives until the end of
    // the full expression, which is long enough because the builder returns a string of its own.
    EXPECT_EQ(primary_key_predicate(keyed, {"1", "x", "3"}, DbType::Postgres), "\"a\" = 1 AND \"c\" = 3");
    // Columns without a cell do not take part, even when they are key columns.
    EXPECT_EQ(primary_key_predicate(keyed, {"1", "x"}, DbType::Postgres), "\"a\" = 1");
    // A key cell that is not a number is quoted rather than refused. With one cell given, c drops
    // out as well, so the predicate covers only part of the key: a caller that needs a single row
    // must pass a cell for every key column.
    EXPECT_EQ(primary_key_predicate(keyed, {"x"}, DbType::Postgres), "\"a\" = 'x'");
    // Without a key every column takes part, including NULL ones, which are tested with IS NULL.
    EXPECT_EQ(primary_key_predicate(unkeyed, {null_cell, "o'k"}, DbType::SQLite),
              "\"a\" IS NULL AND \"b\" = 'o''k'");
    // No columns gives an empty string, not a condition that is always true, so a caller must not
    // place the result after WHERE without checking it.
    EXPECT_EQ(primary_key_predicate({}, {"1"}, DbType::Postgres), "");
}

// The names carry no type, so the cell 5 is quoted as '5' where an integer column would give a
// bare 5. The name z has no cell and is left out instead of being compared with NULL.
TEST(ColumnValuePredicates, PairsNamesWithCellsAsText) {
    const std::vector<std::string> names = {"x", "y", "z"};
    EXPECT_EQ(column_value_predicates(names, {"5", null_cell}, DbType::Postgres),
              "\"x\" = '5' AND \"y\" IS NULL");
    EXPECT_EQ(column_value_predicates({}, {"5"}, DbType::Postgres), "");
}

class RowChangeStatementTest : public ::testing::Test {
protected:
    // Only id is a key, so each WHERE in the tests of this fixture should name id alone, whatever
    // the other cells hold.
    const std::vector<Column> columns_ = {
        {"id", "integer", false, true},
        {"name", "varchar", true, false},
        {"score", "integer", true, false},
    };
};

TEST_F(RowChangeStatementTest, DeleteByKey) {
    EXPECT_EQ(build_delete("\"public\".\"t\"", columns_, {"7", "a", "1"}, DbType::Postgres),
              "DELETE FROM \"public\".\"t\" WHERE \"id\" = 7");
    EXPECT_EQ(build_delete("[t]", columns_, {"7", "a", "1"}, DbType::SQLServer),
              "DELETE FROM [t] WHERE [id] = 7");
    // Cells straight from a result row, or as views.
    const records::RowStore stored{{"8", "b", "2"}};
    // stored[0] and the views below convert to CellsRef without copying, so their owners must
    // outlive the call. The row belongs to `stored`, and the views point at string literals, which
    // live for the whole program.
    EXPECT_EQ(build_delete("t", columns_, stored[0], DbType::SQLite), "DELETE FROM t WHERE \"id\" = 8");
    const std::vector<std::string_view> views = {"9", "c", "3"};
    EXPECT_EQ(build_delete("t", columns_, views, DbType::SQLite), "DELETE FROM t WHERE \"id\" = 9");
}

TEST_F(RowChangeStatementTest, InsertSetCellsOrDefaults) {
    // The three states of an insert cell: nullopt leaves the column out of the statement, text is
    // written as a literal, and the null mark writes an explicit NULL. Here id is omitted, name is
    // 'Zoé' and score is NULL, which is not the same as leaving score to its default.
    const std::vector<std::optional<std::string>> some = {std::nullopt, "Zoé", null_cell};
    EXPECT_EQ(build_insert("t", columns_, some, DbType::Postgres),
              "INSERT INTO t (\"name\", \"score\") VALUES ('Zoé', NULL)");
    EXPECT_EQ(build_insert("t", columns_, some, DbType::SQLServer),
              "INSERT INTO t ([name], [score]) VALUES (N'Zoé', NULL)");
    // Cells past the last column are ignored.
    const std::vector<std::optional<std::string>> extra = {"1", "a", "2", "ignored"};
    EXPECT_EQ(build_insert("t", columns_, extra, DbType::MySQL),
              "INSERT INTO t (`id`, `name`, `score`) VALUES (1, 'a', 2)");

    // Three unset cells leave no column to list, and an empty list with DEFAULT VALUES is not
    // MySQL syntax. MySQL therefore gets `() VALUES ()` and the other engines tested here get
    // DEFAULT VALUES.
    const std::vector<std::optional<std::string>> none(3);
    const std::pair<DbType, std::string> defaults[] = {
        {DbType::Postgres, "INSERT INTO t DEFAULT VALUES"},
        {DbType::SQLite, "INSERT INTO t DEFAULT VALUES"},
        {DbType::SQLServer, "INSERT INTO t DEFAULT VALUES"},
        {DbType::MySQL, "INSERT INTO t () VALUES ()"},
    };
    for (const auto& [db, expected] : defaults) {
        EXPECT_EQ(build_insert("t", columns_, none, db), expected);
    }
}

TEST_F(RowChangeStatementTest, UpdateOnlyChangedCells) {
    // Equal old and new cells give no statement at all rather than an UPDATE with an empty SET, so
    // callers must test the result before using it.
    EXPECT_EQ(build_update("t", columns_, {"7", "a", "1"}, {"7", "a", "1"}, DbType::Postgres), std::nullopt);
    EXPECT_EQ(build_update("t", columns_, {"7", "a", null_cell}, {"7", "a", "5"}, DbType::Postgres),
              "UPDATE t SET \"score\" = 5 WHERE \"id\" = 7");
    // The key itself changes from 7 to 8: SET takes the new value while WHERE keeps the old one.
    // Searching for 8 would miss the row, since it still holds 7 when the server looks for it.
    EXPECT_EQ(build_update("t", columns_, {"7", "a", "1"}, {"8", "b\\", null_cell}, DbType::MySQL),
              "UPDATE t SET `id` = 8, `name` = 'b\\\\', `score` = NULL WHERE `id` = 7");
    // Byte comparison: a change of spaces only is a change.
    EXPECT_EQ(build_update("t", columns_, {"7", "a", "1"}, {"7", "a ", "1"}, DbType::SQLite),
              "UPDATE t SET \"name\" = 'a ' WHERE \"id\" = 7");
    // Only as many columns as the shortest list.
    EXPECT_EQ(build_update("t", columns_, {"7", "a"}, {"7", "a", "9"}, DbType::SQLite), std::nullopt);
}

TEST(RowNotFoundError, ExactMessage) {
    // The literals are split before "es" because a hexadecimal escape takes in every hex digit
    // that follows: \xA9e would be read as one oversized escape. The run of spaces after the dash
    // is part of the compared message.
    const std::string tail =
        ") \xE2\x80\x94          modifications annul\xC3\xA9"
        "es";
    const std::string head =
        "La ligne n'a pas \xC3\xA9t\xC3\xA9 trouv\xC3\xA9"
        "e ou n'est pas unique (";
    // The count follows French usage, where zero is singular like one and the plural starts at
    // two.
    EXPECT_EQ(row_not_found_error(0), head + "0 ligne" + tail);
    EXPECT_EQ(row_not_found_error(1), head + "1 ligne" + tail);
    EXPECT_EQ(row_not_found_error(2), head + "2 lignes" + tail);
    EXPECT_EQ(row_not_found_error(3), head + "3 lignes" + tail);
}

TEST(PageQuery, SelectAndPagingPerEngine) {
    // A filter made only of white space counts as empty, so no WHERE is written.
    TablePageRequest request{"\"t\"", " \t", "", 0, 50};
    EXPECT_EQ(select_query("a, b", request), "SELECT a, b FROM \"t\"");
    request.filter = "  x > 1\n";
    // The filter is trimmed first, so the line feed before the parenthesis is added by the
    // builder. It keeps a `--` comment at the end of the typed text from swallowing the closing
    // parenthesis, and the parentheses hold a condition such as `a OR b` together.
    EXPECT_EQ(select_query("a, b", request), "SELECT a, b FROM \"t\" WHERE (x > 1\n)");

    const TablePageRequest second{"[t]", "", "", 2, 500};
    // Pages count from zero, so page 2 of 500 rows starts at offset 2 × 500 = 1000. SQL Server
    // accepts OFFSET only after an ORDER BY, hence the constant `(SELECT NULL)` when the request
    // gives no order; it promises no particular row order.
    EXPECT_EQ(page_query(second, DbType::SQLServer),
              "SELECT * FROM [t] ORDER BY (SELECT NULL) OFFSET 1000 ROWS FETCH NEXT 500 ROWS ONLY");
    const TablePageRequest ordered{"t", "a = 1", " id DESC ", 2, 500};
    // The typed order is trimmed and followed by a line feed, for the same reason as the filter: a
    // trailing comment must not hide the paging clause.
    EXPECT_EQ(page_query(ordered, DbType::Postgres),
              "SELECT * FROM t WHERE (a = 1\n) ORDER BY id DESC\nLIMIT 500 OFFSET 1000");
    EXPECT_EQ(page_query(ordered, DbType::Azure),
              "SELECT * FROM t WHERE (a = 1\n) ORDER BY id DESC\nOFFSET 1000 ROWS FETCH NEXT 500 ROWS ONLY");
    EXPECT_EQ(page_query({"t", "", "", 0, 100}, DbType::SQLite), "SELECT * FROM t LIMIT 100 OFFSET 0");
    // The offset never wraps around.
    const TablePageRequest far{"t", "", "", UINT64_MAX, 1000};
    // The product 18446744073709551615 × 1000 does not fit in 64 bits. Plain 64-bit multiplication
    // would wrap to 18446744073709550616, so the expected text holds the full product.
    EXPECT_EQ(page_query(far, DbType::MySQL), "SELECT * FROM t LIMIT 1000 OFFSET 18446744073709551615000");
}

TEST(ForeignKeyValues, CellsInKeyOrderOrNothing) {
    // std::less<> lets find accept the string_view directly, without building a std::string for
    // each lookup.
    const std::map<std::string, std::string, std::less<>> row = {{"a", "1"}, {"b", "x"}, {"n", null_cell}};
    const auto lookup = [&row](std::string_view name) -> std::optional<std::string> {
        auto it = row.find(name);
        // The lambda hands the null mark back as ordinary text, so recognising column n as NULL is
        // left to foreign_key_values.
        return it == row.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    using Names = std::vector<std::string>;
    // The values follow the order of the local names, b then a, and not the order of the map. In
    // the cases below, one NULL, missing or unnamed column discards the whole result, since part
    // of a composite key could match the wrong rows.
    EXPECT_EQ(foreign_key_values(Names{"b", "a"}, Names{"rb", "ra"}, lookup), (Names{"x", "1"}));
    EXPECT_EQ(foreign_key_values(Names{"a", "n"}, Names{"ra", "rn"}, lookup), std::nullopt);
    EXPECT_EQ(foreign_key_values(Names{"a", "missing"}, Names{"ra", "rm"}, lookup), std::nullopt);
    EXPECT_EQ(foreign_key_values(Names{"a", ""}, Names{"ra", "rb"}, lookup), std::nullopt);
    // An empty referenced name also gives nothing, even though the local cell exists.
    EXPECT_EQ(foreign_key_values(Names{"a"}, Names{""}, lookup), std::nullopt);
}

TEST(SkipGeneratedColumns, ReportsServerFilledColumns) {
    const std::vector<Column> columns = {
        {"user_id", "integer", false, true},            // 0: first column ending in _id
        {"ID", "int", false, false},                    // 1
        {"account_id", "integer", true, false},         // 2: not the reference name
        {"num", "bigint identity", false, false},       // 3
        {"seq", "SERIAL", false, false},                // 4
        {"n", "int auto_increment", false, false},      // 5
        {"Created_At", "timestamp", true, false},       // 6
        {"modified_at_utc", "timestamp", true, false},  // 7
        {"last_updated_at", "timestamp", true, false},  // 8
        {"title", "text", true, false},                 // 9
        {"idx", "int", true, false},                    // 10
    };
    // Matching ignores case and looks inside names and types: SERIAL and Created_At count, as do
    // modified_at_utc and last_updated_at, which contain a known stamp name. account_id is kept
    // because it is neither the reference name nor built on it, and idx because it merely begins
    // with "id".
    EXPECT_EQ(skip_generated_columns(columns, "user_id"), (std::vector<std::size_t>{0, 1, 3, 4, 5, 6, 7, 8}));
    // A reference name that is the stem of the key: user → user_id and userx_id match.
    const std::vector<Column> stems = {{"user", "text", true, false},
                                       {"user_id", "int", true, false},
                                       {"userx_id", "int", true, false},
                                       {"u_id", "int", true, false}};
    // user does not end in _id, and u_id does not begin with the whole reference name, so neither
    // is reported.
    EXPECT_EQ(skip_generated_columns(stems, "user"), (std::vector<std::size_t>{1, 2}));
}

TEST(SortNames, CaseInsensitiveStableByteOrder) {
    std::vector<std::string> names = {"beta",   "Alpha", "alpha", "ALPHA", "Éclair",
                                      "eclair", "alp",   "Zulu",  "_x"};
    sort_names(names);
    // Lower-casing comes before the comparison, so "_" (0x5F) sorts ahead of "a" (0x61). É becomes
    // é, whose first UTF-8 byte 0xC3 is above "z", so Éclair comes last and is not treated as
    // eclair. The three spellings of alpha compare equal and keep their input order.
    EXPECT_EQ(names, (std::vector<std::string>{"_x", "alp", "Alpha", "alpha", "ALPHA", "beta", "eclair",
                                               "Zulu", "Éclair"}));
    std::vector<std::string> empty;
    sort_names(empty);
    EXPECT_TRUE(empty.empty());
}

// --- Bound statements ---------------------------------------------------------------

// Puts each parameter back into the bound SQL as the literal the text form writes for it,
// taking the column type of each placeholder from `types`.
std::string inline_params(const BoundStatement& bound, DbType db, const std::vector<std::string>& types) {
    // Copies the SQL byte by byte and replaces each placeholder on the way. It does not parse
    // quoted names, so tables and columns used with it must not contain the placeholder characters
    // of the engine.
    std::string out;
    std::size_t next = 0;
    const auto literal = [&](std::size_t index) {
        EXPECT_LT(index, bound.params.size());
        EXPECT_LT(index, types.size());
        // EXPECT_LT records a failure but does not stop, so the indexes are tested again before
        // they are used. ASSERT_LT is not possible in a function that returns a value.
        if (index >= bound.params.size() || index >= types.size()) {
            return std::string("<bad index>");
        }
        const auto& param = bound.params[index];
        return param ? render_sql_literal(types[index], *param, db) : std::string("NULL");
    };
    // The loop header has no step because the branches consume different lengths: for example $12
    // takes three bytes and @P1 also three, while ? and ordinary text take one.
    for (std::size_t i = 0; i < bound.sql.size();) {
        const char c = bound.sql[i];
        const bool dollar = db == DbType::Postgres && c == '$';
        const bool at =
            (db == DbType::SQLServer || db == DbType::Azure) && bound.sql.compare(i, 2, "@P") == 0;
        if (dollar || at) {
            i += dollar ? 1 : 2;
            std::size_t number = 0;
            while (i < bound.sql.size() && bound.sql[i] >= '0' && bound.sql[i] <= '9') {
                number = number * 10 + static_cast<std::size_t>(bound.sql[i++] - '0');
            }
            // The parameter is picked by its position in the text, and the written number must
            // agree with it. A skipped, repeated or swapped number therefore fails here.
            EXPECT_EQ(number, next + 1) << "placeholders are numbered in order";
            out += literal(next++);
        } else if (c == '?' && !dollar && db != DbType::Postgres && db != DbType::SQLServer &&
                   db != DbType::Azure) {
            out += literal(next++);
            ++i;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    // Catches parameters left over after the last placeholder, which the loop alone would not
    // notice.
    EXPECT_EQ(next, bound.params.size()) << "one parameter per placeholder";
    return out;
}

TEST(BoundStatements, AgreeWithTheTextForm) {
    const std::vector<Column> keyed = {
        {"id", "integer", false, true},
        {"flag", "bit", true, false},
        {"note", "text", true, false},
        {"k2", "varchar", false, true},
    };
    const std::vector<Column> unkeyed = {{"n", "numeric", true, false}, {"t", "text", true, false}};
    // Between these two rows k2 stays the same and the first three cells change. " 12 " and "12"
    // render as the same number but differ in bytes, so id still enters SET.
    const std::vector<std::string> cells_a = {" 12 ", "TRUE", "it's \\ here", "k'"};
    const std::vector<std::string> cells_b = {"12", "false", null_cell, "k'"};
    const DbType engines[] = {DbType::Postgres, DbType::MySQL, DbType::SQLite, DbType::SQLServer,
                              DbType::Azure};

    for (const DbType db : engines) {
        SCOPED_TRACE(std::string(records::db_type_name(db)));
        {
            const auto bound = build_delete_bound("t", keyed, cells_a, db);
            // The type list names the column type of each placeholder in order, not of each
            // column: a delete by key binds only id and k2.
            EXPECT_EQ(inline_params(bound, db, {"integer", "varchar"}),
                      build_delete("t", keyed, cells_a, db));
        }
        {
            const auto bound = build_delete_bound("t", unkeyed, {null_cell, "x"}, db);
            EXPECT_EQ(bound.params.size(), 1U);  // the NULL cell is IS NULL, not a parameter
            EXPECT_EQ(inline_params(bound, db, {"text"}), build_delete("t", unkeyed, {null_cell, "x"}, db));
        }
        {
            const std::vector<std::optional<std::string>> row = {std::nullopt, "true", null_cell, "v\\'"};
            const auto bound = build_insert_bound("t", keyed, row, db);
            // id is unset and has no placeholder. note is NULL but still takes one, as a parameter
            // without a value, so three types are needed.
            EXPECT_EQ(inline_params(bound, db, {"bit", "text", "varchar"}),
                      build_insert("t", keyed, row, db));
            const std::vector<std::optional<std::string>> none(4);
            EXPECT_EQ(build_insert_bound("t", keyed, none, db).sql, build_insert("t", keyed, none, db));
            EXPECT_TRUE(build_insert_bound("t", keyed, none, db).params.empty());
        }
        {
            const auto bound = build_update_bound("t", keyed, cells_a, cells_b, db);
            ASSERT_TRUE(bound.has_value());
            // Five parameters: the new id, flag and note for SET, then the old id and k2 for
            // WHERE.
            EXPECT_EQ(inline_params(*bound, db, {"integer", "bit", "text", "integer", "varchar"}),
                      build_update("t", keyed, cells_a, cells_b, db));
            EXPECT_EQ(build_update_bound("t", keyed, cells_a, cells_a, db), std::nullopt);
        }
        {
            const std::vector<std::string> names = {"a", "b", "c"};
            const auto bound = column_value_predicates_bound(names, {"5", null_cell, "x"}, db);
            // The NULL cell of b becomes IS NULL, which leaves two placeholders. Their empty type
            // names make both values quoted text, as in the unbound form.
            EXPECT_EQ(inline_params(bound, db, {"", ""}),
                      column_value_predicates(names, {"5", null_cell, "x"}, db));
        }
    }
}

TEST(BoundStatements, PlaceholderStyleOfEachEngine) {
    const std::vector<Column> columns = {{"a", "text", true, true}, {"b", "text", true, false}};
    const std::pair<DbType, std::string> expected[] = {
        {DbType::Postgres, "UPDATE t SET \"b\" = $1 WHERE \"a\" = $2"},
        {DbType::MySQL, "UPDATE t SET `b` = ? WHERE `a` = ?"},
        {DbType::SQLite, "UPDATE t SET \"b\" = ? WHERE \"a\" = ?"},
        {DbType::SQLServer, "UPDATE t SET [b] = @P1 WHERE [a] = @P2"},
        {DbType::Azure, "UPDATE t SET [b] = @P1 WHERE [a] = @P2"},
    };
    for (const auto& [db, sql] : expected) {
        const auto bound = build_update_bound("t", columns, {"k", "old"}, {"k", "new"}, db);
        ASSERT_TRUE(bound.has_value());
        EXPECT_EQ(bound->sql, sql);
        // SET comes before WHERE, so the new value is the first parameter and the key the second.
        // The old text of b is not sent, because only key columns are compared.
        EXPECT_EQ(bound->params, (std::vector<std::optional<std::string>>{"new", "k"}));
    }
}

// SQL Server date and time keys travel typed, in forms every login language reads alike,
// with no more fraction digits than the server takes.
TEST(BoundStatements, SqlServerDateAndTimeValuesAreTyped) {
    // Fractions are cut to seven digits, the most datetime2 holds, and an offset after them is
    // kept: .000000100+02:00 becomes .0000001+02:00. datetime and smalldatetime keys go through
    // datetime2 first, because SQL Server reads the dashed date form of the older types according
    // to the login language.
    const struct {
        const char* type;
        const char* cell;
        const char* predicate;
        const char* param;
    } cases[] = {
        {"Datetimen", "2024-05-01 00:00:00.003333333", "[k] = CONVERT(datetime, CAST(@P2 AS datetime2(7)))",
         "2024-05-01 00:00:00.0033333"},
        {"Datetime", "2024-05-01 10:30:00", "[k] = CONVERT(datetime, CAST(@P2 AS datetime2(7)))",
         "2024-05-01 10:30:00"},
        {"Datetime4", "2024-05-01 10:30:00", "[k] = CONVERT(smalldatetime, CAST(@P2 AS datetime2(7)))",
         "2024-05-01 10:30:00"},
        {"Datetime2", "2024-05-01 10:30:00.123456700", "[k] = CAST(@P2 AS datetime2(7))",
         "2024-05-01 10:30:00.1234567"},
        {"DatetimeOffsetn", "2024-05-01T10:30:00.000000100+02:00", "[k] = CAST(@P2 AS datetimeoffset(7))",
         "2024-05-01T10:30:00.0000001+02:00"},
        {"Daten", "2024-05-01", "[k] = CAST(@P2 AS date)", "2024-05-01"},
        {"Timen", "10:30:00.5", "[k] = CAST(@P2 AS time(7))", "10:30:00.5"},
    };
    for (const auto& c : cases) {
        const std::vector<Column> columns = {{"k", c.type, false, true}, {"v", c.type, true, false}};
        for (const DbType db : {DbType::SQLServer, DbType::Azure}) {
            const auto bound = build_update_bound("t", columns, {c.cell, c.cell}, {c.cell, "2024-01-02"}, db);
            ASSERT_TRUE(bound.has_value());
            // Adding 7 skips the length of " WHERE " and leaves the predicate alone. The key is
            // @P2 because the changed column v takes @P1.
            EXPECT_EQ(bound->sql.substr(bound->sql.find(" WHERE ") + 7), c.predicate) << c.type;
            EXPECT_EQ(bound->params, (std::vector<std::optional<std::string>>{"2024-01-02", c.param})) << c.type;
        }
        // The other engines read ISO texts the same everywhere: unchanged.
        const auto plain = build_delete_bound("t", columns, {c.cell, c.cell}, DbType::Postgres);
        EXPECT_EQ(plain.sql, "DELETE FROM t WHERE \"k\" = $1");
    }
    const std::vector<Column> key = {{"k", "Datetimen", false, true}};
    // The text form wraps its literal in the same conversion, so the shown statement compares the
    // key in the same way as the bound one.
    EXPECT_EQ(build_delete("[t]", key, {"2024-05-01 10:00:00"}, DbType::SQLServer),
              "DELETE FROM [t] WHERE [k] = CONVERT(datetime, CAST(N'2024-05-01 10:00:00' AS datetime2(7)))");
}

// What a PostgreSQL UPDATE is made of, for sending a run of them as one statement: the
// column of each parameter in order, binary ones marked, a NULL key (no parameter) told.
TEST(BoundStatements, PostgresUpdatesTellTheirShape) {
    // The quote inside k"2 shows that the shape keeps raw column names, while quoting belongs to
    // the SQL text.
    const std::vector<Column> columns = {{"id", "integer", false, true},
                                         {"name", "text", true, false},
                                         {"blob", "bytea", true, false},
                                         {"k\"2", "varchar", false, true}};
    using Term = UpdateShape::Term;
    const struct {
        const char* label;
        std::vector<std::string> old_cells;
        std::vector<std::string> new_cells;
        std::vector<Term> set;
        std::vector<Term> keys;
        bool null_key;
    } cases[] = {
        {"one column", {"1", "a", "0x00", "k"}, {"1", "b", "0x00", "k"}, {{"name"}}, {{"id"}, {"k\"2"}}, false},
        {"binary and a NULL value",
         {"1", "a", "0x00", "k"},
         {"1", null_cell, "0x01", "k"},
         {{"name"}, {"blob", true}},
         {{"id"}, {"k\"2"}},
         false},
        {"a key changed", {"1", "a", "0x00", "k"}, {"2", "a", "0x00", "k"}, {{"id"}}, {{"id"}, {"k\"2"}}, false},
        {"NULL key", {"1", "a", "0x00", null_cell}, {"1", "b", "0x00", null_cell}, {{"name"}}, {{"id"}}, true},
    };
    // A value set to NULL still has its term and parameter, but a NULL key has neither and only
    // raises null_key. A changed key appears twice, once in SET with its new value and once among
    // the keys with its old one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto bound = build_update_bound("s.t", columns, c.old_cells, c.new_cells, DbType::Postgres);
        ASSERT_TRUE(bound.has_value());
        ASSERT_TRUE(bound->update_shape.has_value());
        EXPECT_EQ(*bound->update_shape, (UpdateShape{"s.t", c.set, c.keys, c.null_key}));
        EXPECT_EQ(c.set.size() + c.keys.size(), bound->params.size());
    }
    // Only PostgreSQL sends runs together; nor do other statements carry a shape.
    for (const DbType db : {DbType::MySQL, DbType::SQLite, DbType::SQLServer}) {
        // The result is dereferenced without a check, which relies on the first case changing a
        // cell; equal rows would give no statement.
        EXPECT_FALSE(build_update_bound("t", columns, cases[0].old_cells, cases[0].new_cells, db)->update_shape);
    }
    EXPECT_FALSE(build_delete_bound("t", columns, cases[0].old_cells, DbType::Postgres).update_shape);
}

TEST(BoundStatements, ParametersKeepEveryByteAndNeverReachTheSql) {
    const std::vector<Column> columns = {{"id", "integer", false, true}, {"body", "text", true, false}};
    // The text with a NUL passes its length explicitly, since the constructor would otherwise stop
    // at the first zero byte and leave just "a".
    const std::string tricky[] = {
        "'",
        "\\",
        "\\'",
        std::string("a\0b", 3),
        "line\nfeed",
        "'); DROP TABLE t; --",
        "\\'; DELETE FROM t WHERE '1'='1",
    };
    const DbType engines[] = {DbType::Postgres, DbType::MySQL, DbType::SQLite, DbType::SQLServer,
                              DbType::Azure};
    for (const DbType db : engines) {
        for (const auto& value : tricky) {
            const std::vector<std::optional<std::string>> row = {"1", value};
            const auto insert = build_insert_bound("t", columns, row, db);
            EXPECT_EQ(insert.params, (std::vector<std::optional<std::string>>{"1", value}));
            // This search works for the one-character values too, because the table and column
            // names used here contain no single quote or backslash.
            EXPECT_EQ(insert.sql.find(value), std::string::npos);

            const auto update = build_update_bound("t", columns, {"1", "old"}, {"1", value}, db);
            ASSERT_TRUE(update.has_value());
            EXPECT_EQ(update->params, (std::vector<std::optional<std::string>>{value, "1"}));

            // Making body the key moves the value into WHERE, so the comparison side is covered as
            // well as the written side.
            const std::vector<Column> by_body = {{"body", "text", true, true}};
            const auto erase = build_delete_bound("t", by_body, {value}, db);
            EXPECT_EQ(erase.params, (std::vector<std::optional<std::string>>{value}));
            EXPECT_EQ(erase.sql.find(value), std::string::npos);
        }
        // NULL is a parameter without a value where a value is written.
        const std::vector<std::optional<std::string>> with_null = {"1", null_cell};
        EXPECT_EQ(build_insert_bound("t", columns, with_null, db).params,
                  (std::vector<std::optional<std::string>>{"1", std::nullopt}));
    }
}

}  // namespace
}  // namespace ql::engine::sql
