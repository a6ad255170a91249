/*
 * Pins, as literal strings, the text structure_change_sql returns for each engine and the groups
 * the listing helpers build, with inputs given inline rather than read from a server. The first
 * suite runs a table of cases, then looks closer at names holding dots, quotes or statement
 * separators. The second feeds canned answers to the PostgreSQL-style, Redis and MongoDB grouping
 * functions. Comparisons are exact, so a changed space, line break or quote in the generated SQL
 * fails a case.
 */
#include "engine/ops/schema.hpp"

#include <gtest/gtest.h>

#include <map>

namespace ql::engine::ops {
namespace {

// One row of the table: `change` and `type` go in, `sql` is the whole expected text, and `what` is
// printed only when the two differ.
struct SqlCase {
    const char* what;
    StructureChange change;
    DbType type;
    std::string sql;
};

// The order differs from ColumnSpec itself: here the default comes last so that most rows can omit
// it, while in the struct it sits third. Adding or moving a field there means changing the
// aggregate built below.
ColumnSpec column_spec(std::string name, std::string type, bool nullable, bool key = false,
                std::optional<std::string> default_value = std::nullopt) {
    return ColumnSpec{std::move(name), std::move(type), std::move(default_value), nullable, key};
}

TEST(StructureChangeSqlTest, BuildsEachEnginesTextWithEveryNameQuoted) {
    // The sp_rename column row shows two layers in their order. Bracket quoting comes first and
    // turns o'ld] into [o'ld]]], then the string literal doubles the apostrophe, giving [o''ld]]].
    // The new name gets only the second layer, n'ew to N'n''ew': it is a plain value for
    // sp_rename, and brackets would become part of the name.
    const std::vector<SqlCase> cases = {
        {"add, nullable, no default", AddColumn{{"public", "t"}, column_spec("note", "TEXT", true)}, DbType::Postgres,
         R"(ALTER TABLE "public"."t" ADD COLUMN "note" TEXT)"},
        {"add, not null with default, SQL Server has no COLUMN",
         AddColumn{{"dbo", "t"}, column_spec("n", "INT", false, true, "0")}, DbType::SQLServer,
         "ALTER TABLE [dbo].[t] ADD [n] INT NOT NULL DEFAULT 0"},
        {"MySQL doubles a backquote", DropColumn{{"shop", "t"}, "a`b"}, DbType::MySQL,
         "ALTER TABLE `shop`.`t` DROP COLUMN `a``b`"},
        {"SQL Server doubles a closing bracket", DropColumn{{std::nullopt, "t"}, "a]b"}, DbType::Azure,
         "ALTER TABLE [t] DROP COLUMN [a]]b]"},
        {"rename column", RenameColumn{{std::nullopt, "t"}, "old", "new\"x"}, DbType::SQLite,
         R"(ALTER TABLE "t" RENAME COLUMN "old" TO "new""x")"},
        {"sp_rename column: quoted then escaped, new name literal",
         RenameColumn{{"dbo", "it's"}, "o'ld]", "n'ew"}, DbType::SQLServer,
         "EXEC sp_rename N'[dbo].[it''s].[o''ld]]]', N'n''ew', 'COLUMN'"},
        {"alter on PostgreSQL ignores nullability", AlterColumn{{std::nullopt, "t"}, column_spec("c", "BIGINT", false)},
         DbType::Postgres, R"(ALTER TABLE "t" ALTER COLUMN "c" TYPE BIGINT)"},
        {"alter on MySQL", AlterColumn{{std::nullopt, "t"}, column_spec("c", "BIGINT", true)}, DbType::MySQL,
         "ALTER TABLE `t` MODIFY COLUMN `c` BIGINT NULL"},
        {"alter on MySQL keeps the default", AlterColumn{{std::nullopt, "t"}, column_spec("c", "BIGINT", false, false, "7")},
         DbType::MySQL, "ALTER TABLE `t` MODIFY COLUMN `c` BIGINT NOT NULL DEFAULT 7"},
        {"alter on SQL Server", AlterColumn{{std::nullopt, "t"}, column_spec("c", "BIGINT", false)}, DbType::SQLServer,
         "ALTER TABLE [t] ALTER COLUMN [c] BIGINT NOT NULL"},
        {"alter on SQLite: comment lines only, line breaks removed from each field",
         AlterColumn{{std::nullopt, "t"}, column_spec("c\nDROP TABLE x;", "INT\r\nDROP", true)}, DbType::SQLite,
         "-- SQLite doesn't support MODIFY COLUMN, recreate table required\n"
         "-- Column: c DROP TABLE x; INT  DROP"},
        {"create, one key column inline", CreateTable{{std::nullopt, "t"}, {column_spec("id", "INT", false, true), column_spec("v", "TEXT", true, false, "'x'")}},
         DbType::Postgres, "CREATE TABLE \"t\" (\n  \"id\" INT NOT NULL PRIMARY KEY,\n  \"v\" TEXT DEFAULT 'x'\n)"},
        {"create, composite key is one table-level clause",
         CreateTable{{"s", "t"}, {column_spec("a", "INT", false, true), column_spec("b", "INT", false, true), column_spec("c", "INT", true)}},
         DbType::MySQL,
         "CREATE TABLE `s`.`t` (\n  `a` INT NOT NULL,\n  `b` INT NOT NULL,\n  `c` INT,\n  PRIMARY KEY (`a`, `b`)\n)"},
        {"create without columns", CreateTable{{std::nullopt, "t"}, {}}, DbType::Postgres, "CREATE TABLE \"t\" (\n  \n)"},
        {"drop table", DropTable{{"a", "b"}}, DbType::SQLServer, "DROP TABLE [a].[b]"},
        {"rename table", RenameTable{{"public", "t"}, "u"}, DbType::Postgres, R"(ALTER TABLE "public"."t" RENAME TO "u")"},
        {"MySQL keeps a renamed table in its database", RenameTable{{"shop", "t"}, "u"}, DbType::MySQL,
         "ALTER TABLE `shop`.`t` RENAME TO `shop`.`u`"},
        {"sp_rename table", RenameTable{{"dbo", "t"}, "it's"}, DbType::SQLServer,
         "EXEC sp_rename N'[dbo].[t]', N'it''s'"},
        {"index, not unique", CreateIndex{{std::nullopt, "t"}, "ix", {"a", "b"}, false}, DbType::Postgres,
         R"(CREATE INDEX "ix" ON "t" ("a", "b"))"},
        {"unique index", CreateIndex{{std::nullopt, "t"}, "ix", {"a"}, true}, DbType::SQLServer,
         "CREATE UNIQUE INDEX [ix] ON [t] ([a])"},
        {"SQLite names the schema on the index", CreateIndex{{"aux", "t"}, "ix", {"a"}, false}, DbType::SQLite,
         R"(CREATE INDEX "aux"."ix" ON "t" ("a"))"},
        {"drop index on PostgreSQL", DropIndex{{std::nullopt, "t"}, "ix"}, DbType::Postgres, R"(DROP INDEX "ix")"},
        {"drop index in the table's schema", DropIndex{{"sales", "t"}, "ix"}, DbType::Postgres,
         R"(DROP INDEX "sales"."ix")"},
        {"drop index on MySQL names the table", DropIndex{{std::nullopt, "t"}, "ix"}, DbType::MySQL, "DROP INDEX `ix` ON `t`"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    for (const SqlCase& c : cases) {
        EXPECT_EQ(structure_change_sql(c.change, c.type), c.sql) << c.what;
    }
}

// Schema and table travel apart: dots, quotes and spaces inside either never move the
// change to another table.
TEST(StructureChangeSqlTest, NamesWithDotsAndQuotesAreAddressedExactly) {
    // Had the two parts been joined as public.S.t and split again at the dots, three parts would
    // come out. Kept apart, the dot stays inside the second pair of quotes.
    const TableName dotted{"public", "S.t"};
    EXPECT_EQ(structure_change_sql(DropTable{dotted}, DbType::Postgres), R"(DROP TABLE "public"."S.t")");
    EXPECT_EQ(structure_change_sql(DropTable{TableName{std::nullopt, "a.b"}}, DbType::SQLite), R"(DROP TABLE "a.b")");
    // The name is "q".t with its own quotes. Each of them is doubled and an outer pair is added,
    // hence three quotes at the start and two after the q.
    EXPECT_EQ(structure_change_sql(DropTable{TableName{"my schema.x", "\"q\".t"}}, DbType::Postgres),
              R"(DROP TABLE "my schema.x"."""q"".t")");
    EXPECT_EQ(structure_change_sql(DropColumn{TableName{"db.1", "t.2"}, "c"}, DbType::MySQL),
              "ALTER TABLE `db.1`.`t.2` DROP COLUMN `c`");
    // The index is addressed in the schema of its table, and s.x is quoted as a single part; the
    // table name does not appear in the PostgreSQL form.
    EXPECT_EQ(structure_change_sql(DropIndex{TableName{"s.x", "t"}, "ix"}, DbType::Postgres),
              R"(DROP INDEX "s.x"."ix")");
    // Inside the sp_rename literal the brackets are what keep a.b one name part; the new name
    // stays bare.
    EXPECT_EQ(structure_change_sql(RenameTable{TableName{"dbo", "a.b"}, "c"}, DbType::SQLServer),
              "EXEC sp_rename N'[dbo].[a.b]', N'c'");
}

// A name cannot close its quotes and smuggle in a second statement or a comment.
TEST(StructureChangeSqlTest, HostileNamesStayInsideTheirQuotes) {
    // The one double quote after x is what would end the identifier. Once doubled, everything
    // behind it, semicolons and dashes included, is still part of the name.
    const std::string hostile = "x\"; DROP TABLE victims; --";
    EXPECT_EQ(structure_change_sql(DropTable{{std::nullopt, hostile}}, DbType::Postgres),
              R"(DROP TABLE "x""; DROP TABLE victims; --")");
    EXPECT_EQ(structure_change_sql(RenameTable{{std::nullopt, "t"}, hostile}, DbType::SQLite),
              R"(ALTER TABLE "t" RENAME TO "x""; DROP TABLE victims; --")");
    // Both the index name and the column list must double the closing bracket: i]-- becomes
    // [i]]--] and c] becomes [c]]].
    EXPECT_EQ(structure_change_sql(CreateIndex{{std::nullopt, "t"}, "i]--", {"c]"}, false}, DbType::SQLServer),
              "CREATE INDEX [i]]--] ON [t] ([c]]])");
}

TEST(StructureChangeSqlTest, ColumnListAndNewColumn) {
    // The pair holds the opening and the closing character; the closing one is doubled within a
    // name, so a]b gives [a]]b].
    EXPECT_EQ(quote_column_list({'[', ']'}, {"a]b", "c"}), "[a]]b], [c]");
    EXPECT_EQ(quote_column_list({'"', '"'}, {}), "");
    EXPECT_EQ(new_column_spec(), (ColumnSpec{"", "VARCHAR(255)", std::nullopt, true, false}));
    // The RenameColumn becomes a temporary StructureChange that lives until the end of this full
    // expression, so the reference taken from it is still valid when table_key reads it. The key
    // is unquoted and so is not SQL text.
    EXPECT_EQ(table_key(structure_change_table(RenameColumn{{"s", "t"}, "a", "b"})), "s.t");
    EXPECT_EQ(table_key(TableName{std::nullopt, "t"}), "t");
}

TEST(TableListingTest, GroupsBySchemaInByteOrderKeepingTableOrder) {
    // "Sales" comes first because S (0x53) sorts before p (0x70), although its first row arrives
    // later. Within a group the rows keep their order: z before y, b before a.
    const records::RowStore pairs{{"public", "b"}, {"Sales", "z"}, {"public", "a"}, {"Sales", "y"}};
    EXPECT_EQ(group_by_schema(pairs),
              (std::vector<TableGroup>{{"Sales", {"z", "y"}, false}, {"public", {"b", "a"}, false}}));
}

TEST(TableListingTest, RedisDatabasesFromTheServersAnswer) {
    // Besides collecting the names, it checks that every Redis group arrives without tables.
    const auto names = [](const std::vector<TableGroup>& groups) {
        std::vector<std::string> out;
        for (const auto& g : groups) {
            EXPECT_TRUE(g.tables.empty());
            out.push_back(g.name);
        }
        return out;
    };
    // With 16 databases and db20 in use the list is db0 to db15 plus db20, so 17 groups and no
    // filler between them. 1000 is cut to 256 groups, whereas 70000, 4x and -1 are not accepted as
    // counts and give the same 16 as a failed command. An answer of 0 still lists db0, the current
    // one.
    const struct {
        std::optional<std::string_view> answer;
        std::uint32_t current;
        std::size_t count;
        std::string last;
    } cases[] = {
        {"16", 20, 17, "db20"}, {std::nullopt, 0, 16, "db15"}, {"+4", 1, 4, "db3"}, {"0", 0, 1, "db0"},
        {"1000", 0, 256, "db255"}, {"70000", 0, 16, "db15"}, {"4x", 0, 16, "db15"}, {"", 0, 16, "db15"},
        {"-1", 0, 16, "db15"},
    };
    for (const auto& c : cases) {
        const auto listed = names(redis_database_groups(c.answer, c.current));
        // This has to be an ASSERT: front() and back() below are undefined on an empty vector.
        ASSERT_EQ(listed.size(), c.count) << c.answer.value_or("(none)");
        EXPECT_EQ(listed.front(), "db0");
        EXPECT_EQ(listed.back(), c.last);
    }
}

TEST(TableListingTest, MongoDatabasesFallBackToTheDefaultAndHideSystemCollections) {
    const std::map<std::string, std::vector<std::string>> held = {
        {"shop", {"system.views", "gamma", "beta", "Alpha"}}, {"admin", {"x"}}};
    // Stands in for the server: a database not in `held` answers nullopt, as a failed collection
    // listing does.
    const auto collections = [&held](const std::string& db) -> std::optional<std::vector<std::string>> {
        const auto found = held.find(db);
        if (found == held.end()) {
            return std::nullopt;  // a refused listing is an empty database
        }
        return found->second;
    };
    // With the listing refused, the default database alone is shown. system.views is dropped and
    // the other collections come out sorted.
    auto refused = mongo_database_groups(std::unexpected(std::string("MongoDB : refusé")), "shop", collections);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, (std::vector<TableGroup>{{"shop", {"Alpha", "beta", "gamma"}, false}}));

    // Names sort without regard to case: byte order would put Admin2 ahead of admin. The default
    // "extra" is added although the server did not list it.
    auto listed = mongo_database_groups(std::vector<std::string>{"shop", "Admin2", "admin"}, "extra", collections);
    ASSERT_TRUE(listed);
    std::vector<std::string> names;
    for (const auto& g : *listed) {
        names.push_back(g.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"admin", "Admin2", "extra", "shop"}));
    // Index 2 is "extra", whose collection lookup fails; the group stays, only empty.
    EXPECT_TRUE((*listed)[2].tables.empty());

    // Without a default there is no database to fall back on, so the listing's error comes back
    // unchanged.
    auto failed = mongo_database_groups(std::unexpected(std::string("MongoDB : refusé")), std::nullopt, collections);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "MongoDB : refusé");
}

}  // namespace
}  // namespace ql::engine::ops
