// Table listing, table pages, the column cache and structure changes against real
// PostgreSQL, MariaDB and SQLite servers, with names built to break out of their quotes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "engine/db/connector.hpp"
#include "engine/db/primary_key.hpp"
#include "engine/ops/rows.hpp"
#include "engine/ops/schema.hpp"
#include "engine/services/table_cache.hpp"
#include "server_env.hpp"
#include "support.hpp"

namespace ql::engine {
namespace {

namespace fs = std::filesystem;
using config::ConnectionConfig;
using config::DbType;
using db::DbConnection;

// Ends a string, a quoted name and a statement, then opens a comment.
constexpr std::string_view HOSTILE = "h\"`]'; DROP TABLE victim; --";

// Keeps the order of the columns, so a comparison against a list checks their positions as well as
// their names.
std::vector<std::string> names_of(const std::vector<records::Column>& columns) {
    std::vector<std::string> out;
    for (const auto& column : columns) {
        out.push_back(column.name);
    }
    return out;
}

class OpsTablesTest : public ::testing::Test {
protected:
    // Builds the connection settings from a server URL and hands them to open(). Failures are
    // recorded with EXPECT because ASSERT only works in functions that return nothing; the caller
    // has to test the returned optional.
    std::optional<DbConnection> open_url(DbType type, const std::string& url) {
        auto parts = test::split_url(url);
        EXPECT_TRUE(parts) << parts.error();
        ConnectionConfig config;
        config.name = "ops";
        config.db_type = type;
        config.host = parts->host;
        config.port = static_cast<std::uint16_t>(parts->port);
        config.username = parts->user;
        config.password = parts->password;
        config.database = parts->path;
        config.ssl_mode = config::SslMode::Disable;
        return open(config);
    }
    // Gives an empty optional when the connection fails, so each test asserts on it before its
    // first use.
    std::optional<DbConnection> open(const ConnectionConfig& config) {
        auto connection = db::connect(std::nullopt, config, {}, runtime_);
        EXPECT_TRUE(connection) << connection.error().text;
        return connection ? std::optional<DbConnection>(std::move(*connection)) : std::nullopt;
    }
    // Each text may hold several statements separated by ";" (none inside a literal).
    static void run(const DbConnection& connection, std::initializer_list<std::string> texts) {
        // Cuts each text at ";" and runs the pieces in order. For "A; B" the first piece is "A"
        // and start becomes 2; no further ";" is found, so min() turns npos into the length 4 and
        // " B" is the last piece. A name made from HOSTILE holds a ";" itself, so it must go
        // through ddl() and not through here.
        for (const std::string& text : texts) {
            std::size_t start = 0;
            while (start < text.size()) {
                const std::size_t end = std::min(text.find(';', start), text.size());
                const std::string sql = text.substr(start, end - start);
                start = end + 1;
                // The blank left between or after separators is not sent as a statement.
                if (sql.find_first_not_of(' ') == std::string::npos) {
                    continue;
                }
                // A failed ASSERT leaves run() only: the remaining statements are skipped, but the
                // calling test goes on.
                auto done = db::execute_query(std::nullopt, connection, sql, {});
                ASSERT_TRUE(done) << sql << "\n" << done.error().text;
            }
        }
    }
    // Applies one change through the service that also looks after the cache, and returns the text
    // it reports, or an empty string on failure. A failure is recorded with the SQL of the change
    // and does not stop the caller.
    static std::string ddl(const DbConnection& connection, const services::TableCache& cache,
                           const ops::StructureChange& change) {
        auto done = services::execute_ddl(connection, cache, change, connection.db_type(), {});
        EXPECT_TRUE(done) << ops::structure_change_sql(change, connection.db_type()) << "\n"
                          << (done ? "" : done.error());
        return done.value_or("");
    }

    // Every structure change with hostile names in `schema` (a database on MySQL, an
    // attached name on SQLite): the names land in the catalogue exactly as typed and
    // the victim table survives.
    void hostile_structure_round(const DbConnection& connection, const std::string& schema) {
        const services::TableCache cache = services::new_table_cache();
        // The single letters added to HOSTILE further down (c, d, r, i, n) keep the table, column
        // and index names distinct while each still carries the whole hostile text.
        const ops::TableName name{schema, std::string(HOSTILE)};
        const std::string table = ops::table_key(name);
        const std::string column = std::string(HOSTILE) + "c";
        // A column lists its name, type, default, whether it accepts NULL and whether it is in the
        // primary key. Two key columns, one with a hostile name, give a composite key, and the
        // default is SQL text that brings its own quotes.
        ddl(connection, cache,
            ops::CreateTable{name,
                             {{"a", "INT", std::nullopt, false, true},
                              {column, "INT", std::nullopt, false, true},
                              {"v", "VARCHAR(20)", std::string("'x'"), true, false}}});
        // The key is read back from the server, so it shows that the hostile column name was
        // stored unchanged and that the key columns keep their declared order.
        auto key = db::fetch_primary_key(connection, ops::quote_table_reference(table, connection.db_type()), {});
        ASSERT_TRUE(key) << key.error().text;
        EXPECT_EQ(*key, (std::vector<std::string>{"a", column}));

        // This read also fills the cache entry that the structure changes below have to drop.
        auto before = services::cached_table_columns(connection, cache, table, {});
        ASSERT_TRUE(before) << before.error();
        EXPECT_EQ(names_of(*before), (std::vector<std::string>{"a", column, "v"}));

        const std::string added = std::string(HOSTILE) + "d";
        ddl(connection, cache, ops::AddColumn{name, {added, "INT", std::nullopt, true, false}});
        const std::string renamed = std::string(HOSTILE) + "r";
        ddl(connection, cache, ops::RenameColumn{name, added, renamed});
        const std::string index = std::string(HOSTILE) + "i";
        // The index is built on the renamed column, so it succeeds only if the rename reached the
        // server with the exact name.
        ddl(connection, cache, ops::CreateIndex{name, index, {renamed, "v"}, true});
        // The index goes before its column does, since SQLite refuses to drop a column that an
        // index still uses.
        ddl(connection, cache, ops::DropIndex{name, index});
        // The structure changes dropped the entry: the next read sees the new column.
        auto after = services::cached_table_columns(connection, cache, table, {});
        ASSERT_TRUE(after) << after.error();
        EXPECT_EQ(names_of(*after), (std::vector<std::string>{"a", column, "v", renamed}));
        ddl(connection, cache, ops::DropColumn{name, renamed});

        const std::string new_name = std::string(HOSTILE) + "n";
        ddl(connection, cache, ops::RenameTable{name, new_name});
        // This cache has not yet been asked for the new name, so the columns come from the server.
        // They show that the rename kept the table's content and that the added column is gone.
        auto moved = services::cached_table_columns(connection, cache, schema + "." + new_name, {});
        ASSERT_TRUE(moved) << moved.error();
        EXPECT_EQ(names_of(*moved), (std::vector<std::string>{"a", column, "v"}));
        // Dropping the table under its new name leaves the schema as it was before the round,
        // which the SQLite test relies on when it compares the complete table list.
        ddl(connection, cache, ops::DropTable{{schema, new_name}});
    }

    // Belongs to the fixture so that it outlives the connections, which are local to the test
    // bodies.
    base::Runtime runtime_;
    // The process id keeps the names of test processes sharing one server apart.
    const std::string suffix_ = std::to_string(::getpid());
};

TEST_F(OpsTablesTest, PostgresListingStructureChangesAndCache) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_PG_URL");
    auto pg = open_url(DbType::Postgres, url);
    ASSERT_TRUE(pg);
    // The two names differ only in letter case, so they stay two schemas only while they are
    // quoted; PostgreSQL folds unquoted names to lower case.
    const std::string upper = "Ops2S" + suffix_;
    const std::string lower = "ops2s" + suffix_;
    // A failed ASSERT leaves the test before its final cleanup, so schemas left under the same
    // process id are dropped first. The objects of the second schema are created as victim, b, a,
    // which makes the sorted list expected below a result of the listing and not of creation
    // order.
    run(*pg, {fmt::format(R"(DROP SCHEMA IF EXISTS "{0}" CASCADE; DROP SCHEMA IF EXISTS "{1}" CASCADE;)"
                          R"(CREATE SCHEMA "{0}"; CREATE SCHEMA "{1}";)"
                          R"(CREATE TABLE "{0}".victim (id int); CREATE TABLE "{1}".victim (id int);)"
                          R"(CREATE TABLE "{1}".b (id int PRIMARY KEY); CREATE VIEW "{1}".a AS SELECT 1 AS x;)",
                          upper, lower)});

    auto groups = ops::list_tables(*pg, {});
    ASSERT_TRUE(groups) << groups.error();
    const auto at = [&](const std::string& name) {
        return std::find_if(groups->begin(), groups->end(), [&](const auto& g) { return g.name == name; });
    };
    ASSERT_NE(at(upper), groups->end());
    ASSERT_NE(at(lower), groups->end());
    // Compares positions in the returned list. Names are ordered by byte value, where "O" (79)
    // comes before "o" (111).
    EXPECT_LT(at(upper), at(lower)) << "upper-case schema names come first";
    EXPECT_EQ(at(lower)->tables, (std::vector<std::string>{"a", "b", "victim"})) << "views are listed";
    // Covers the whole listing, including schemas that this test did not create.
    EXPECT_TRUE(std::is_sorted(groups->begin(), groups->end(),
                               [](const auto& a, const auto& b) { return a.name < b.name; }));

    hostile_structure_round(*pg, lower);
    auto victim = db::execute_query(std::nullopt, *pg, fmt::format(R"(SELECT * FROM "{}".victim)", lower), {});
    EXPECT_TRUE(victim) << victim.error().text;

    // A change the server refuses leaves the cached entry in place.
    const services::TableCache cache = services::new_table_cache();
    const std::string b = lower + ".b";
    // Stores an entry for b while its only column is id.
    ASSERT_TRUE(services::cached_table_columns(*pg, cache, b, {}));
    auto refused = services::execute_ddl(*pg, cache, ops::DropColumn{{lower, "b"}, "nosuch"}, DbType::Postgres, {});
    EXPECT_FALSE(refused);
    // This change goes straight to the server and bypasses the cache. From here the table has two
    // columns while the entry still has one, so the next read tells which of the two answered.
    run(*pg, {fmt::format(R"(ALTER TABLE "{}".b ADD COLUMN extra int)", lower)});
    auto still = services::table_columns(*pg, cache, b, {});
    ASSERT_TRUE(still) << still.error();
    EXPECT_EQ(*still, (std::vector<ops::ColumnSpec>{{"id", "integer", std::nullopt, false, true}}));

    auto structure = services::table_structure(*pg, cache, b, {});
    ASSERT_TRUE(structure) << structure.error();
    // One column is the cached answer, as the server would now report two. The one index belongs
    // to the primary key.
    EXPECT_EQ(structure->columns.size(), 1U) << "columns come through the cache";
    EXPECT_EQ(structure->indexes.size(), 1U);
    EXPECT_FALSE(structure->indexes_error);
    // A table that does not exist gives a successful answer with no columns, not an error.
    auto missing = services::table_structure(*pg, cache, lower + ".nosuch", {});
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_TRUE(missing->columns.empty());

    // An index dropped through a table outside the search path is that schema's index.
    run(*pg, {fmt::format(R"(CREATE INDEX same_ix ON "{}".victim (id); CREATE INDEX same_ix ON "{}".victim (id))",
                          upper, lower)});
    ddl(*pg, cache, ops::DropIndex{{upper, "victim"}, "same_ix"});
    auto left = db::execute_query(
        std::nullopt, *pg,
        fmt::format("SELECT schemaname FROM pg_indexes WHERE indexname = 'same_ix' AND schemaname IN ('{}', '{}')",
                    upper, lower),
        {});
    ASSERT_TRUE(left) << left.error().text;
    ASSERT_EQ(left->rows.size(), 1U);
    EXPECT_EQ(left->rows[0][0], lower);

    // A table whose name holds a dot is that table, never "schema"."table" split at the dot.
    run(*pg, {fmt::format(R"(CREATE TABLE "{0}"."{1}.victim" (id int))", lower, upper)});
    ddl(*pg, cache, ops::DropTable{{lower, upper + ".victim"}});
    auto kept = db::execute_query(std::nullopt, *pg, fmt::format(R"(SELECT * FROM "{}".victim)", upper), {});
    EXPECT_TRUE(kept) << kept.error().text;
    auto gone = db::execute_query(
        std::nullopt, *pg,
        fmt::format("SELECT COUNT(*) FROM pg_tables WHERE schemaname = '{}' AND tablename = '{}.victim'", lower,
                    upper),
        {});
    ASSERT_TRUE(gone) << gone.error().text;
    // Result cells are compared as text, so the count is "0" and not a number.
    EXPECT_EQ(gone->rows[0][0], "0");

    run(*pg, {fmt::format(R"(DROP SCHEMA "{}" CASCADE; DROP SCHEMA "{}" CASCADE)", upper, lower)});
    db::close_connection(std::move(*pg));
}

TEST_F(OpsTablesTest, PostgresTablePagesAndTheirKeys) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_PG_URL");
    auto pg = open_url(DbType::Postgres, url);
    ASSERT_TRUE(pg);
    const std::string keyed = "ops2_keyed_" + suffix_;
    const std::string bare = "ops2_bare_" + suffix_;
    run(*pg, {fmt::format("DROP TABLE IF EXISTS {0}; DROP TABLE IF EXISTS {1};"
                          "CREATE TABLE {0} (id int PRIMARY KEY, name text NOT NULL);"
                          "CREATE TABLE {1} (a int); INSERT INTO {1} VALUES (1)",
                          keyed, bare)});

    // The table is still empty here: column names, types and the key have to arrive even when no
    // row does.
    auto empty = ops::open_table("SELECT * FROM " + keyed + " LIMIT 10", keyed, *pg, *pg, {});
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->rows.empty());
    EXPECT_EQ(empty->columns,
              (std::vector<records::Column>{{"id", "INT4", false, true}, {"name", "TEXT", false, false}}));
    EXPECT_EQ(empty->primary_key, (std::vector<std::string>{"id"}));
    // The primary key decides this: an empty page with a key is editable, while the page of the
    // second table has a row but no key and is not.
    EXPECT_TRUE(ops::result_is_editable(*empty));

    auto keyless = ops::open_table("SELECT * FROM " + bare, bare, *pg, *pg, {});
    ASSERT_TRUE(keyless) << keyless.error();
    EXPECT_EQ(keyless->rows.size(), 1U);
    EXPECT_TRUE(keyless->primary_key.empty());
    EXPECT_FALSE(ops::result_is_editable(*keyless));

    // A query the server rejects comes back as an error, not as an empty page.
    auto failed = ops::open_table("SELECT * FROM ops2_nosuch_table", "ops2_nosuch_table", *pg, *pg, {});
    EXPECT_FALSE(failed);

    // A new row keeps the id the user typed and leaves the empty cell to the server.
    records::RowChanges changes;
    // One inner list is one new row, with its cells in the order of the page's columns: "41" for
    // id and "typed" for name.
    changes.inserts = {{std::string("41"), std::string("typed")}};
    auto statements = ops::build_change_statements(DbType::Postgres, ops::quote_table_reference(keyed, DbType::Postgres),
                                                   empty->columns, changes);
    ASSERT_TRUE(statements) << statements.error();
    // The expected row counts built with the statements are passed on with them, so the two must
    // come from the same build call.
    auto applied = db::apply_row_changes(*pg, statements->statements, statements->expected_rows, {});
    ASSERT_TRUE(applied) << applied.error().text;
    auto read = db::execute_query(std::nullopt, *pg, "SELECT id, name FROM " + keyed, {});
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(read->rows, (records::RowStore{{"41", "typed"}}));

    run(*pg, {fmt::format("DROP TABLE {}; DROP TABLE {}", keyed, bare)});
    db::close_connection(std::move(*pg));
}

TEST_F(OpsTablesTest, MySqlStructureChangesWithHostileNames) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_MYSQL_URL");
    auto my = open_url(DbType::MySQL, url);
    ASSERT_TRUE(my);
    auto parts = test::split_url(url);
    ASSERT_TRUE(parts);
    // A schema is a database on MySQL, so the database named in the URL serves as the schema of
    // the round and as the group name in the listing.
    const std::string database = parts->path;
    const std::string victim = "ops2_victim_" + suffix_;
    run(*my, {"DROP TABLE IF EXISTS " + victim, "CREATE TABLE " + victim + " (id int)"});
    hostile_structure_round(*my, database);

    auto groups = ops::list_tables(*my, {});
    ASSERT_TRUE(groups) << groups.error();
    const auto found = std::find_if(groups->begin(), groups->end(), [&](const auto& g) { return g.name == database; });
    ASSERT_NE(found, groups->end());
    // Only this table is looked for, since the database may hold others.
    EXPECT_NE(std::find(found->tables.begin(), found->tables.end(), victim), found->tables.end());
    run(*my, {"DROP TABLE " + victim});
    db::close_connection(std::move(*my));
}

TEST_F(OpsTablesTest, SqliteListingStructureChangesAndRefusedEngines) {
    std::string pattern = (fs::temp_directory_path() / "ql-ops2-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, so it needs a writable buffer,
    // and the path is taken from it only afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    ConnectionConfig config;
    config.name = "ops";
    config.db_type = DbType::SQLite;
    // The directory is new and holds no file yet; mode=rwc is SQLite's option to open for reading
    // and writing and to create what is absent.
    config.database = (dir / "main.db").string() + "?mode=rwc";
    auto lite = open(config);
    ASSERT_TRUE(lite);

    auto empty = ops::list_tables(*lite, {});
    ASSERT_TRUE(empty) << empty.error();
    // A database without tables still yields its group, with an empty list. This is checked before
    // the first table is created.
    EXPECT_EQ(*empty, (std::vector<ops::TableGroup>{{"main", {}, false}}));

    run(*lite, {"CREATE TABLE victim (id INTEGER)"});
    hostile_structure_round(*lite, "main");
    const services::TableCache cache = services::new_table_cache();
    // SQLite cannot change a column: the comment-only text runs and changes nothing.
    const std::string comment = ddl(*lite, cache, ops::AlterColumn{{std::nullopt, "victim"}, {"id\nDROP TABLE victim;", "TEXT", std::nullopt, true, false}});
    EXPECT_EQ(comment.find("\nDROP"), std::string::npos);
    run(*lite, {"CREATE VIEW seen AS SELECT 1", "CREATE TABLE \"B\" (x)"});
    auto listed = ops::list_tables(*lite, {});
    ASSERT_TRUE(listed) << listed.error();
    // The view is not listed here, unlike on PostgreSQL. "B" sorts before "victim" by byte value,
    // victim has survived both the round and the comment text, and nothing from the round is left.
    EXPECT_EQ(*listed, (std::vector<ops::TableGroup>{{"main", {"B", "victim"}, false}}));
    // The connection is closed before its file is deleted; a failed deletion is ignored and does
    // not fail the test.
    db::close_connection(std::move(*lite));
    std::error_code ignored;
    fs::remove_all(dir, ignored);

    // These handles are built without connecting to a server, so the refusal has to follow from
    // the engine type alone. Structure changes and table pages must give the same message.
    for (const DbConnection& other : {DbConnection(DbConnection::Mongo{}), DbConnection(DbConnection::Redis{})}) {
        const std::string expected = fmt::format("Opération SQL indisponible pour {}", other.db_type());
        auto refused = services::execute_ddl(other, cache, ops::DropTable{{std::nullopt, "t"}}, other.db_type(), {});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), expected);
        auto page = ops::open_table("SELECT 1", "t", other, other, {});
        ASSERT_FALSE(page);
        EXPECT_EQ(page.error(), expected);
    }
}

}  // namespace
}  // namespace ql::engine
