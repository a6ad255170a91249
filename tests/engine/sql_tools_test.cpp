// The SQL tools' output run on real PostgreSQL, MariaDB and SQLite: paging statements
// built around what the user typed, formatted text that must mean what it meant, and
// completed names the engine reserves.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "engine/db/connector.hpp"
#include "engine/sql/builders.hpp"
#include "engine/sql/completion.hpp"
#include "engine/console/format.hpp"
#include "engine/sql/quoting.hpp"
#include "server_env.hpp"
#include "support.hpp"

namespace ql::engine {
namespace {

using config::DbType;
using db::DbConnection;

// Supplies the suffix of each parameterised test name, so every engine needs its own text made of
// letters and digits. Any type other than Postgres and MySQL comes out as "Sqlite".
std::string engine_name(DbType type) {
    return type == DbType::Postgres ? "Postgres" : type == DbType::MySQL ? "MySql" : "Sqlite";
}

// Fixture that runs each test once per engine, on a fresh connection with a table name free for
// use. Tests create the table themselves; SetUp drops a leftover and TearDown drops what the test
// made.
class SqlToolsTest : public ::testing::TestWithParam<DbType> {
protected:
    // A fatal failure here leaves connection_ empty and skips the test body, but TearDown still
    // runs, so it has to cope with a half-built fixture.
    void SetUp() override {
        config::ConnectionConfig config;
        config.name = "sql-tools";
        config.db_type = GetParam();
        if (GetParam() == DbType::SQLite) {
            std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
            // A parameterised name contains a slash, as in
            // "FormattedTextGivesTheSameResults/Sqlite", which the path below would take for a
            // directory.
            std::replace(name.begin(), name.end(), '/', '_');
            // The process id and the test name together keep parallel runs, and the tests of one
            // run, in separate database files.
            sqlite_file_ = std::filesystem::temp_directory_path() /
                           fmt::format("ql-sql-tools-{}-{}.db", ::getpid(), name);
            // Process ids are reused, so an old file may bear the same name. It is replaced by a
            // zero-byte file, which SQLite accepts as an empty database.
            std::filesystem::remove(sqlite_file_);
            { std::FILE* f = std::fopen(sqlite_file_.c_str(), "w"); if (f != nullptr) { std::fclose(f); } }
            config.database = sqlite_file_.string();
        } else {
            // Server engines take their address from the environment; the macro leaves it in url
            // for the parsing that follows.
            QL_REQUIRE_SERVER_ENV(url, GetParam() == DbType::Postgres ? "QL_TEST_PG_URL" : "QL_TEST_MYSQL_URL");
            auto parts = test::split_url(url);
            ASSERT_TRUE(parts) << parts.error();
            config.host = parts->host;
            config.port = static_cast<std::uint16_t>(parts->port);
            config.username = parts->user;
            config.password = parts->password;
            config.database = parts->path;
            config.ssl_mode = config::SslMode::Disable;
        }
        // The connection is given runtime_, which therefore has to live at least as long as the
        // connection does.
        auto opened = db::connect(std::nullopt, config, {}, runtime_);
        ASSERT_TRUE(opened) << opened.error().text;
        connection_.emplace(std::move(*opened));
        // Tests of one process share this name on the server, hence the drop before each of them.
        // The result is ignored, because a table that isn't there is the normal case.
        table_ = fmt::format("sqltools_{}", ::getpid());
        (void)db::execute_query(std::nullopt, *connection_, "DROP TABLE IF EXISTS " + table_, {});
    }
    void TearDown() override {
        // Without a connection there is no table to drop. When there is one, the table goes first,
        // while the connection can still run statements.
        if (connection_) {
            (void)db::execute_query(std::nullopt, *connection_, "DROP TABLE IF EXISTS " + table_, {});
            db::close_connection(*connection_);
        }
        // The path is set for SQLite alone. The file is removed after the connection has been
        // closed, so nothing still holds it open.
        if (!sqlite_file_.empty()) {
            std::filesystem::remove(sqlite_file_);
        }
    }

    // Runs a statement that is expected to succeed. A failure is recorded with the SQL text but
    // does not stop the test, and the caller then gets an empty result.
    records::QueryResult run(const std::string& sql) {
        auto result = db::execute_query(std::nullopt, *connection_, sql, {});
        EXPECT_TRUE(result) << sql << "\n" << (result ? "" : result.error().text);
        return result ? std::move(*result) : records::QueryResult{};
    }

    // Members are destroyed in reverse order of declaration, so keeping runtime_ ahead of
    // connection_ lets it outlive the connection.
    base::Runtime runtime_{0, 8};
    std::optional<DbConnection> connection_;
    std::filesystem::path sqlite_file_;
    std::string table_;
};

// A line comment at the end of the filter or the order must not swallow the closing
// parenthesis or the LIMIT (which would load the whole table).
TEST_P(SqlToolsTest, CommentsInFilterAndOrderKeepThePage) {
    run("CREATE TABLE " + table_ + " (id INT PRIMARY KEY)");
    run("INSERT INTO " + table_ + " VALUES (1), (2), (3), (4), (5)");
    // Each pair is a filter and an order. The comments sit at the end of the filter, on a line of
    // their own, and at the end of an order without a filter.
    const std::vector<std::pair<std::string, std::string>> typed = {
        {"id > 1 -- later rows", "id -- by id"},
        {"id > 1\n-- a note on its own line", ""},
        {"", "id DESC -- newest first"},
    };
    for (const auto& [filter, order] : typed) {
        const sql::TablePageRequest request{table_, filter, order, 0, 2};
        const auto query = sql::page_query(request, GetParam());
        auto result = db::execute_query(std::nullopt, *connection_, query, {});
        ASSERT_TRUE(result) << query << "\n" << result.error().text;
        // The filter "id > 1" leaves four rows and an empty filter leaves five, so getting exactly
        // two shows that the page size took effect.
        EXPECT_EQ(result->rows.size(), 2u) << query;
    }
    // The hash sign opens a comment in MySQL and MariaDB but not in the other two engines.
    if (GetParam() == DbType::MySQL) {
        const sql::TablePageRequest hashed{table_, "id > 1 # later rows", "id # by id", 1, 2};
        auto result = db::execute_query(std::nullopt, *connection_, sql::page_query(hashed, DbType::MySQL), {});
        ASSERT_TRUE(result) << result.error().text;
        // The filter leaves 2, 3, 4, 5. Page index 1 with two rows a page skips 2 and 3, which
        // also shows that the fourth field counts pages and not rows.
        EXPECT_EQ(result->rows, (records::RowStore{{"4"}, {"5"}}));
    }
}

// A completed column whose name the engine reserves must still read that column: bare,
// it is a syntax error, or (CURRENT_DATE) today's date.
TEST_P(SqlToolsTest, CompletedReservedColumnNamesRun) {
    const std::vector<std::string> names = {"for", "only", "interval", "rank", "current_date", "order"};
    const auto quotes = sql::identifier_quotes(GetParam());
    std::string columns;
    std::string values;
    std::vector<sql::CompletionColumn> known;
    for (std::size_t i = 0; i < names.size(); ++i) {
        columns += fmt::format("{}{} INT", i == 0 ? "" : ", ", sql::quote_identifier(names[i], quotes.open, quotes.close));
        // The columns hold 10 to 15 in order, so reading the wrong one shows up as a wrong number.
        values += fmt::format("{}{}", i == 0 ? "" : ", ", i + 10);
        known.push_back(sql::CompletionColumn{names[i], "INT", std::nullopt, false});
    }
    run("CREATE TABLE " + table_ + " (" + columns + ")");
    run("INSERT INTO " + table_ + " VALUES (" + values + ")");
    // The columns_of callback captures known by reference and ignores which table is asked for, so
    // the schema must not outlive that vector.
    sql::CompletionSchema schema{.open_quote = quotes.open,
                                 .close_quote = quotes.close,
                                 .table_names = {table_},
                                 .columns_of = [&](const sql::TableRef&) { return std::optional(known); },
                                 .known_names = {},
                                 .engine = GetParam()};
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string prefix = names[i].substr(0, 2);
        const std::string text = "SELECT " + prefix + " FROM " + table_;
        // The cursor goes right behind the typed prefix: "SELECT " is 7 characters long, so for
        // "fo" the offset is 9.
        const auto outcome = sql::complete_sql(text, 7 + prefix.size(), schema);
        // The kind is compared as well as the label, since these names are also SQL words and a
        // keyword suggestion could carry the same label.
        const auto item = std::find_if(outcome.items.begin(), outcome.items.end(), [&](const auto& candidate) {
            return candidate.label == names[i] && candidate.kind == sql::CompletionKind::Column;
        });
        ASSERT_NE(item, outcome.items.end()) << names[i];
        const std::string sql = "SELECT " + item->insert_text + " FROM " + table_;
        auto result = db::execute_query(std::nullopt, *connection_, sql, {});
        ASSERT_TRUE(result) << sql << "\n" << result.error().text;
        // For current_date the index is 4, so the cell must be 14; a date here would mean the name
        // was inserted without quotes.
        EXPECT_EQ(result->rows, (records::RowStore{{std::to_string(i + 10)}})) << sql;
    }
}

// Formatting must never change what a statement means: each one, formatted for the
// connection's dialect, gives the very same columns and cells as the text as typed.
TEST_P(SqlToolsTest, FormattedTextGivesTheSameResults) {
    std::vector<std::string> queries;
    // Each dialect gets texts with double spaces or SQL words inside its own kinds of quotes, plus
    // operators and literal prefixes that change meaning when split or joined. In MySQL, for
    // example, "2<@y" compares 2 with the variable @y, while PostgreSQL reads "<@" as one
    // operator.
    switch (GetParam()) {
        case DbType::Postgres:
            queries = {
                "select $$select  from where$$ as a, $fonctionné$ select  x $fonctionné$ as b, 'it''s  a select' as c",
                "select tags@>ARRAY['a'] as c, x<@y as f, data#>>'{a}' as d\nfrom (select array['a','b'] as tags, "
                "array[1] as x, array[1,2] as y, '{\"a\":\"select  from\"}'::json as data) s",
                "select j#-'{a}' as e from (select '{\"a\":1,\"b\":2}'::jsonb as j) s",
                "select \"select  x\".\"from  y\" from (select 1 as \"from  y\") as \"select  x\"",
                "select E'a\\'s select  from' as q, e'\\\\' as r, u&'d\\0061t' as u",
            };
            break;
        case DbType::MySQL:
            queries = {
                "select 'It\\'s a select  from t' as a, \"say \\\" select  now\" as b, 'x''y  z' as c",
                "select `from  y` from (select 1 as `from  y`) as `select  x`",
                "select 2<@y as v, n'été  select' as n, _utf8mb4'a  b' as u",
            };
            break;
        default:
            queries = {
                "select 'it''s a select  from' as a, \"from  y\" from (select 1 as \"from  y\")",
                "select [b  r], `k  q` from (select 1 as [b  r], 2 as `k  q`)",
                "select x'41', 'a\\' as p, 'select' as q",
            };
            break;
    }
    const auto dialect = sql::default_dialect(GetParam());
    for (const std::string& query : queries) {
        console::ConsoleText console{query, std::nullopt, 0, false};
        // The formatter rewrites console.text in place. If it declined, the comparison below would
        // merely run the same text twice.
        ASSERT_TRUE(console::format_console_text(console, std::nullopt, dialect).replaced) << query;
        auto typed = db::execute_query(std::nullopt, *connection_, query, {});
        auto formatted = db::execute_query(std::nullopt, *connection_, console.text, {});
        ASSERT_TRUE(typed) << query << "\n" << typed.error().text;
        ASSERT_TRUE(formatted) << console.text << "\n" << formatted.error().text;
        // Column names are compared too, because an expression without an alias, such as x'41' in
        // SQLite, is named after its own source text.
        EXPECT_EQ(formatted->columns, typed->columns) << console.text;
        EXPECT_EQ(formatted->rows, typed->rows) << console.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, SqlToolsTest, ::testing::Values(DbType::Postgres, DbType::MySQL, DbType::SQLite),
                         [](const ::testing::TestParamInfo<DbType>& p) { return engine_name(p.param); });

}  // namespace
}  // namespace ql::engine
