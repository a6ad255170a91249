// Foreign-key navigation against real servers: composite keys, quoted and mixed-case
// names, key values with quotes and backslashes. The request is built from the catalogue
// the engine reads, run with its values bound, and must find exactly the referenced row.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "engine/db/connector.hpp"
#include "engine/db/indexes.hpp"
#include "engine/db/references.hpp"
#include "engine/ops/rows.hpp"
#include "gui/fk/navigation.hpp"
#include "gui/worker/table_data_jobs.hpp"
#include "server_env.hpp"
#include "support.hpp"

namespace ql::gui::fk {
namespace {

namespace fs = std::filesystem;
using engine::config::ConnectionConfig;
using engine::db::DbConnection;
using engine::records::QueryResult;

// A key value a literal would have to escape: quote, backslash, and what follows them.
constexpr std::string_view kHostile = R"(it's\' OR '1'='1)";

// Fixture for the per-server tests: each builds a head table and a child table under awkward
// names, then hands them to follow_both_ways. Connections are locals of the test body, so they are
// gone before the runtime they were opened with.
class FkServerTest : public ::testing::Test {
protected:
    std::optional<DbConnection> open_url(DbType type, const std::string& url) {
        auto parts = test::split_url(url);
        EXPECT_TRUE(parts) << parts.error();
        ConnectionConfig config;
        config.name = "fk";
        config.db_type = type;
        config.host = parts->host;
        config.port = static_cast<std::uint16_t>(parts->port);
        config.username = parts->user;
        config.password = parts->password;
        config.database = parts->path;
        config.ssl_mode = engine::config::SslMode::Disable;
        return open(config);
    }
    // A failed connect is recorded with EXPECT, because ASSERT cannot be used in a function that
    // returns a value. The caller gets nullopt and has to stop by itself, as the tests do with
    // ASSERT_TRUE.
    std::optional<DbConnection> open(const ConnectionConfig& config) {
        auto connection = engine::db::connect(std::nullopt, config, {}, runtime_);
        EXPECT_TRUE(connection) << connection.error().text;
        return connection ? std::optional<DbConnection>(std::move(*connection)) : std::nullopt;
    }
    // Statements run in order and the first failure ends the list. The ASSERT returns from this
    // helper alone, not from the calling test.
    static void run(const DbConnection& c, std::initializer_list<std::string_view> statements) {
        for (const std::string_view sql : statements) {
            auto done = engine::db::execute_query(std::nullopt, c, sql, {});
            ASSERT_TRUE(done) << sql << "\n" << done.error().text;
        }
    }
    // On failure the result has no rows, so follow_both_ways checks the row count before it
    // indexes into it.
    static QueryResult select(const DbConnection& c, std::string_view sql) {
        auto result = engine::db::execute_query(std::nullopt, c, sql, {});
        EXPECT_TRUE(result) << sql << "\n" << (result ? "" : result.error().text);
        return result ? std::move(*result) : QueryResult{};
    }
    // The views own no text: the result passed in has to stay alive as long as the returned vector
    // is used.
    static std::vector<std::string_view> row_of(const QueryResult& r, std::size_t i) {
        const auto cells = r.rows[i];
        return {cells.begin(), cells.end()};
    }
    static QueryResult fetch(const DbConnection& c, const FkRequest& request, DbType type) {
        // The SQL and its values come as a pair and are passed on together, since the filter text
        // holds placeholders instead of the values.
        const auto statement = fk_page_statement(request, type);
        auto result = engine::db::execute_query_params(2, c, statement.sql, statement.params, {});
        EXPECT_TRUE(result) << statement.sql << "\n" << (result ? "" : result.error().text);
        return result ? std::move(*result) : QueryResult{};
    }

    // The child table `child` points at `head` by a composite key; walks both ways.
    void follow_both_ways(const DbConnection& c, DbType type, std::string_view child, std::string_view head,
                          std::span<const SchemaTables> schemas) {
        // The caller must have given the child table exactly one foreign key and two rows: id 10
        // with the key (kHostile, 2), and id 11 with the key (NULL, 1).
        auto keys = engine::db::fetch_foreign_keys(c, child, {});
        ASSERT_TRUE(keys) << keys.error().text;
        ASSERT_EQ(keys->size(), 1U);
        // The name goes into the SQL as it stands, so it must arrive already quoted. Sorting by
        // the first column fixes which row is which: row 0 is id 10, row 1 is id 11.
        const QueryResult lines = select(c, fmt::format("SELECT * FROM {} ORDER BY 1", child));
        ASSERT_EQ(lines.rows.size(), 2U);

        // A target found by a column spelt in another case.
        const auto target = foreign_key_for_column(*keys, "HEAD_NO");
        ASSERT_TRUE(target);
        EXPECT_TRUE(target->composite);

        const auto request = referenced_row_request(type, schemas, child, keys->front(), lines.columns, row_of(lines, 0));
        ASSERT_TRUE(request) << request.error();
        // kHostile begins with "it", and none of the key column names contains those letters, so a
        // match means the value was written into the filter instead of being bound.
        EXPECT_EQ(request->filter.find("it"), std::string::npos) << "a value reached the SQL text: " << request->filter;
        const QueryResult head_row = fetch(c, *request, type);
        // Both head rows share the same text and differ in the number: (kHostile, 1, first) and
        // (kHostile, 2, second). A filter on the text alone would return two rows; using both
        // columns leaves just the one whose note is "second".
        ASSERT_EQ(head_row.rows.size(), 1U) << request->table << " WHERE " << request->filter;
        const auto note = find_name_ci(head_row.columns, row_of(head_row, 0), "note");
        EXPECT_EQ(note, "second");

        // A NULL key value opens nothing.
        const auto none = referenced_row_request(type, schemas, child, keys->front(), lines.columns, row_of(lines, 1));
        // One NULL is enough: row 11 still has the number 1, but a composite key with a NULL part
        // references no row.
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error(), "Clé NULL : aucune ligne liée");

        // And back: the rows of the child table that point at this head row.
        auto refs = engine::db::fetch_referencing_keys(c, head, {});
        ASSERT_TRUE(refs) << refs.error().text;
        ASSERT_EQ(refs->size(), 1U);
        const auto back = referencing_rows_request(type, schemas, head, refs->front(), head_row.columns,
                                                   row_of(head_row, 0));
        ASSERT_TRUE(back) << back.error();
        const QueryResult pointing = fetch(c, *back, type);
        ASSERT_EQ(pointing.rows.size(), 1U);
        EXPECT_EQ(pointing.rows[0][0], "10");

        // The same rows as a filtered table-data tab reads them: its page and its COUNT,
        // with the key values bound.
        engine::sql::TablePageRequest page{back->table, back->filter, "", 0, 500};
        // page_query and count_query work from the same page value, whose filter has only
        // placeholders, so back->params has to go along with each of the two statements.
        auto tab_page = engine::ops::open_table(engine::sql::page_query(page, type), back->table, c, c, {}, back->params);
        ASSERT_TRUE(tab_page) << tab_page.error();
        ASSERT_EQ(tab_page->rows.size(), 1U);
        EXPECT_EQ(tab_page->rows[0][0], "10");
        auto counted = engine::db::execute_query_params(std::nullopt, c, worker::count_query(page), back->params, {});
        ASSERT_TRUE(counted) << counted.error().text;
        EXPECT_EQ(counted->rows[0][0], "1");
    }

    base::Runtime runtime_;
    // Optional because the lock name depends on the server. The SQLite test leaves it empty, as
    // its database file is its own. Once taken, it is held until the fixture is destroyed, after
    // the test's final DROP.
    std::optional<test::FixtureLock> lock_;
};

TEST_F(FkServerTest, PostgresCompositeQuotedMixedCaseKeys) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_PG_URL");
    // Taken before the first DROP, since the schema name is fixed and the same for every run
    // against this server.
    lock_.emplace("grid_fk_pg");
    auto pg = open_url(DbType::Postgres, url);
    ASSERT_TRUE(pg);
    // The first DROP clears what an interrupted run left behind. The head table must exist before
    // the child can reference it. A doubled quote inside a quoted name stands for one, so the
    // table is called Order "Head".
    run(*pg, {"DROP SCHEMA IF EXISTS \"Grid FK\" CASCADE", "CREATE SCHEMA \"Grid FK\"",
              R"(CREATE TABLE "Grid FK"."Order ""Head""" ("Region" text, "No" int, note text, PRIMARY KEY ("Region", "No")))",
              R"(CREATE TABLE "Grid FK".lines (id int PRIMARY KEY, "Region" text, head_no int,
                 FOREIGN KEY ("Region", head_no) REFERENCES "Grid FK"."Order ""Head""" ("Region", "No")))"});
    // $1 appears twice in the first statement but is bound once; the ? marks in the other two
    // tests need one value per mark.
    for (const auto& [sql, params] :
         std::vector<std::pair<std::string, std::vector<std::optional<std::string>>>>{
             {R"(INSERT INTO "Grid FK"."Order ""Head""" VALUES ($1, 1, 'first'), ($1, 2, 'second'))",
              {std::string(kHostile)}},
             {R"(INSERT INTO "Grid FK".lines VALUES (10, $1, 2), (11, NULL, 1))", {std::string(kHostile)}}}) {
        auto done = engine::db::execute_query_params(std::nullopt, *pg, sql, params, {});
        ASSERT_TRUE(done) << done.error().text;
    }
    // The catalogue lists raw names, without quoting, whereas the names passed to follow_both_ways
    // below are quoted for SQL.
    const SchemaTables schemas[] = {{"Grid FK", {"Order \"Head\"", "lines"}}};
    follow_both_ways(*pg, DbType::Postgres, R"("Grid FK".lines)", R"("Grid FK"."Order ""Head""")", schemas);
    run(*pg, {"DROP SCHEMA \"Grid FK\" CASCADE"});
}

TEST_F(FkServerTest, MariaDbCompositeQuotedMixedCaseKeys) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_MYSQL_URL");
    lock_.emplace("grid_fk_mysql");
    auto my = open_url(DbType::MySQL, url);
    ASSERT_TRUE(my);
    // The child is dropped first because it references the head. The key text is VARCHAR because
    // MySQL cannot index a TEXT column without a prefix length. The foreign key spells its columns
    // REGION and Head_No, unlike the table's region and head_no, to exercise case-insensitive
    // matching.
    run(*my, {"DROP TABLE IF EXISTS grid_fk_lines, `Grid ``Head```",
              "CREATE TABLE `Grid ``Head``` (Region VARCHAR(40), No INT, note TEXT, PRIMARY KEY (Region, No)) "
              "ENGINE=InnoDB",
              "CREATE TABLE grid_fk_lines (id INT PRIMARY KEY, region VARCHAR(40), head_no INT, "
              "FOREIGN KEY (REGION, Head_No) REFERENCES `Grid ``Head``` (Region, No)) ENGINE=InnoDB"});
    // Bound, so the backslash and quotes are stored as they are.
    for (const auto& [sql, params] :
         std::vector<std::pair<std::string, std::vector<std::optional<std::string>>>>{
             {"INSERT INTO `Grid ``Head``` VALUES (?, 1, 'first'), (?, 2, 'second')",
              {std::string(kHostile), std::string(kHostile)}},
             {"INSERT INTO grid_fk_lines VALUES (10, ?, 2), (11, NULL, 1)", {std::string(kHostile)}}}) {
        auto done = engine::db::execute_query_params(std::nullopt, *my, sql, params, {});
        ASSERT_TRUE(done) << done.error().text;
    }
    // The database name comes from the test URL, so the server is asked for it instead of fixing
    // it here as the Postgres test does with its schema.
    const QueryResult db = select(*my, "SELECT DATABASE()");
    const std::string schema(db.rows[0][0]);
    const SchemaTables schemas[] = {{schema, {"Grid `Head`", "grid_fk_lines"}}};
    follow_both_ways(*my, DbType::MySQL, "grid_fk_lines", "`Grid ``Head```", schemas);
    run(*my, {"DROP TABLE grid_fk_lines, `Grid ``Head```"});
}

TEST_F(FkServerTest, SqliteCompositeQuotedMixedCaseKeys) {
    // mkdtemp replaces the X characters in place, so it needs a writable string, and the path is
    // read from it only afterwards.
    std::string pattern = (fs::temp_directory_path() / "ql-grid-fk-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    ConnectionConfig config;
    config.name = "fk";
    config.db_type = DbType::SQLite;
    // The file does not exist yet; mode=rwc lets SQLite create it.
    config.database = (dir / "fk.db").string() + "?mode=rwc";
    {
        auto lite = open(config);
        ASSERT_TRUE(lite);
        run(*lite, {R"(CREATE TABLE "Order 'Head'" (Region TEXT, "No" INTEGER, note TEXT, PRIMARY KEY (Region, "No")))",
                    R"(CREATE TABLE lines (id INTEGER PRIMARY KEY, region TEXT, head_no INTEGER,
                       FOREIGN KEY (REGION, Head_No) REFERENCES "Order 'Head'" (Region, "No")))"});
        for (const auto& [sql, params] :
             std::vector<std::pair<std::string, std::vector<std::optional<std::string>>>>{
                 {R"(INSERT INTO "Order 'Head'" VALUES (?, 1, 'first'), (?, 2, 'second'))",
                  {std::string(kHostile), std::string(kHostile)}},
                 {"INSERT INTO lines VALUES (10, ?, 2), (11, NULL, 1)", {std::string(kHostile)}}}) {
            auto done = engine::db::execute_query_params(std::nullopt, *lite, sql, params, {});
            ASSERT_TRUE(done) << done.error().text;
        }
        // No schema list is given here, so the requests also have to work with an empty one.
        follow_both_ways(*lite, DbType::SQLite, "lines", R"("Order 'Head'")", {});
        // Closed before the directory holding the database file is removed.
        engine::db::close_connection(std::move(*lite));
    }
    std::error_code ignored;
    // The error_code overload does not throw on a filesystem error, so a failed cleanup does not
    // fail the test.
    fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace ql::gui::fk
