// The catalogue reads against real PostgreSQL, MariaDB and SQLite schemas: composite,
// covering and expression indexes, self-referencing, cross-schema and partitioned foreign
// keys, generated and dropped columns, names with capitals, spaces, commas and quotes; the
// search-path lookup of unqualified PostgreSQL names; the column cache; the structure load.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "engine/db/columns.hpp"
#include "engine/db/connector.hpp"
#include "engine/db/indexes.hpp"
#include "engine/db/references.hpp"
#include "engine/db/structure.hpp"
#include "engine/services/table_cache.hpp"
#include "server_env.hpp"
#include "support.hpp"

namespace ql::engine::records {
// gtest finds a printer beside the type it prints.
static void PrintTo(const Column& c, std::ostream* os) {
    *os << "{" << c.name << " : " << c.type_name << (c.nullable ? " null" : " not null")
        << (c.is_primary_key ? " pk" : "") << "}";
}
}  // namespace ql::engine::records

namespace ql::engine::db {

// Readable failures; internal linkage keeps these out of the other test files' way.
namespace {
// Joins with a bar because the fixtures' names hold commas and spaces: {"b", "a"} prints as [b|a],
// and the single name "Col, 1" still reads as one entry. An empty list prints as [].
std::string joined(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (const auto& text : texts) {
        // The text starts as the one-character "[", so a size above 1 means something has already
        // been written and a bar is due.
        out += (out.size() > 1 ? "|" : "") + text;
    }
    return out + "]";
}
}  // namespace
// This printer and the two below stand outside the unnamed namespaces on purpose:
// argument-dependent lookup searches the namespace of the printed type and does not look into an
// unnamed namespace nested in it. Moved inside, they would no longer be found by gtest; static
// gives them internal linkage instead.
static void PrintTo(const TableIndex& i, std::ostream* os) {
    *os << "{" << i.name << " " << joined(i.columns) << (i.unique ? " unique" : "")
        << (i.primary ? " primary" : "") << "}";
}
static void PrintTo(const ForeignKey& k, std::ostream* os) {
    *os << "{" << k.name << " " << joined(k.columns) << " -> " << k.referenced_table << " "
        << joined(k.referenced_columns) << "}";
}
// Keeps the direction of the ForeignKey printer: the columns that hold the reference stand left of
// the arrow and the columns they point to stand right, although the looked-up table is here the
// one on the right.
static void PrintTo(const ReferencingKey& k, std::ostream* os) {
    *os << "{" << k.name << " " << k.referencing_table << " " << joined(k.columns) << " -> "
        << joined(k.referenced_columns) << "}";
}

namespace {

namespace fs = std::filesystem;
using config::ConnectionConfig;
using config::DbType;
using Columns = std::vector<records::Column>;
using Indexes = std::vector<TableIndex>;
using Keys = std::vector<ForeignKey>;
using Refs = std::vector<ReferencingKey>;

// Shared base of the three server fixtures: it turns a URL or a config into a connection and runs
// set-up SQL. gtest builds a fresh fixture object for each test. Members of the derived fixtures
// are destroyed before those of this base, and here runtime_ goes before lock_, so a fixture's
// connection is gone before its runtime, and the lock is the last to be let go.
class CatalogueTest : public ::testing::Test {
protected:
    // Held from set-up to tear-down by fixtures that build shared schema objects.
    std::optional<ql::test::FixtureLock> lock_;

    // Opens the test server of `url`; with a counter, one dedicated physical connection,
    // so that session settings hold for every statement.
    std::optional<DbConnection> open_url(DbType type, const std::string& url, bool dedicated = false,
                                         bool with_database = true) {
        auto parts = test::split_url(url);
        // The text after << is evaluated when the check fails, so error() is not called on a
        // successful result. The same holds for the other checks in these tests that stream an
        // error.
        EXPECT_TRUE(parts) << parts.error();
        ConnectionConfig config;
        config.name = "catalogue";
        config.db_type = type;
        config.host = parts->host;
        config.port = static_cast<std::uint16_t>(parts->port);
        config.username = parts->user;
        config.password = parts->password;
        // An empty database name gives a session without a current database, which the MariaDB
        // column test uses to look up an unqualified name.
        config.database = with_database ? parts->path : "";
        config.ssl_mode = config::SslMode::Disable;
        return open(config, dedicated);
    }

    // Returns a value, so it cannot use the ASSERT macros, which need a void function. A failed
    // connect is recorded as a test failure and comes back as an empty optional; callers therefore
    // assert on the result before they dereference it.
    std::optional<DbConnection> open(const ConnectionConfig& config, bool dedicated) {
        // The presence of a counter is what asks connect for a dedicated connection; its count is
        // not read here.
        auto counter = dedicated ? std::optional<ConnectCounter>(ConnectCounter{}) : std::nullopt;
        auto connection = connect(counter, config, {}, runtime_);
        EXPECT_TRUE(connection) << connection.error().text;
        return connection ? std::optional<DbConnection>(std::move(*connection)) : std::nullopt;
    }

    // Sends the statements in the given order and stops at the first that fails, with its SQL and
    // the server's text in the message. The fatal failure leaves this function alone: the caller
    // goes on with its next line.
    static void run(const DbConnection& connection, std::initializer_list<std::string_view> statements) {
        for (const std::string_view sql : statements) {
            auto done = execute_query(std::nullopt, connection, sql, {});
            ASSERT_TRUE(done) << sql << "\n" << done.error().text;
        }
    }

    // Handed to each connect, so it has to outlive the connections made with it. Both the derived
    // fixtures' members and the connections local to a test body are destroyed earlier.
    base::Runtime runtime_;
};

// ---------------------------------------------------------------- PostgreSQL

constexpr std::string_view PG_ODD = R"(catalogue_pg."Odd ""Name"", x")";

// Builds two schemas whose tables combine the awkward cases, and holds the expected lists that
// several tests compare against. A change to the CREATE statements in SetUp must be matched in
// odd_columns, odd_indexes, odd_keys and t_references.
class PostgresCatalogueTest : public CatalogueTest {
protected:
    void SetUp() override {
        QL_REQUIRE_SERVER_ENV(url, "QL_TEST_PG_URL");
        // Taken before the first DROP because the schema names are fixed: another run sharing the
        // server would otherwise drop these tables in the middle of a test.
        lock_.emplace("catalogue_pg");
        // Kept for the tests that open further connections to the same server.
        url_ = url;
        pg_ = open_url(DbType::Postgres, url_);
        ASSERT_TRUE(pg_);
        // The leading drops clear what an aborted run left behind. catalogue_other.t comes first
        // because later tables reference it. Dropping "gone" leaves a hole in the attribute
        // numbers: b, a and "Col, 1" are 1 to 3, but c is 5, not 4, so key columns must be matched
        // by number and not by position in the list. fk_other names (a, b) against the table order
        // b, a, which exposes a read that sorts key columns by table position.
        run(*pg_,
            {
                "DROP SCHEMA IF EXISTS catalogue_pg CASCADE",
                "DROP SCHEMA IF EXISTS catalogue_other CASCADE",
                "CREATE SCHEMA catalogue_pg",
                "CREATE SCHEMA catalogue_other",
                "CREATE TABLE catalogue_other.t (x int, y int, label varchar(40) UNIQUE, PRIMARY KEY (x, y))",
                R"(CREATE TABLE catalogue_pg."Odd ""Name"", x" (
                 b int, a int, "Col, 1" varchar(40) NOT NULL, gone int, c int,
                 g int GENERATED ALWAYS AS (a + 1) STORED, parent_b int, parent_a int,
                 CONSTRAINT "odd pk" PRIMARY KEY (b, a) INCLUDE (c),
                 CONSTRAINT fk_other FOREIGN KEY (a, b) REFERENCES catalogue_other.t (x, y),
                 CONSTRAINT "fk self" FOREIGN KEY (parent_b, parent_a)
                   REFERENCES catalogue_pg."Odd ""Name"", x" (b, a)))",
                R"(ALTER TABLE catalogue_pg."Odd ""Name"", x" DROP COLUMN gone)",
                R"(CREATE UNIQUE INDEX ux ON catalogue_pg."Odd ""Name"", x" ("Col, 1"))",
                R"(CREATE INDEX ab ON catalogue_pg."Odd ""Name"", x" (a, b) INCLUDE (c))",
                R"(CREATE INDEX "by lower" ON catalogue_pg."Odd ""Name"", x" (lower("Col, 1"), a))",
                "CREATE TABLE catalogue_pg.events (id int, t_x int, t_y int, CONSTRAINT events_t_fk "
                "FOREIGN KEY (t_x, t_y) REFERENCES catalogue_other.t (x, y)) PARTITION BY RANGE (id)",
                "CREATE TABLE catalogue_pg.events_1 PARTITION OF catalogue_pg.events FOR VALUES FROM (0) TO "
                "(100)",
                "CREATE TABLE catalogue_pg.events_2 PARTITION OF catalogue_pg.events FOR VALUES FROM (100) "
                "TO (200)",
                "CREATE TABLE catalogue_pg.parts (id int PRIMARY KEY) PARTITION BY RANGE (id)",
                "CREATE TABLE catalogue_pg.parts_1 PARTITION OF catalogue_pg.parts FOR VALUES FROM (0) TO (10)",
                "CREATE TABLE catalogue_pg.parts_2 PARTITION OF catalogue_pg.parts FOR VALUES FROM (10) TO (20)",
                "CREATE TABLE catalogue_pg.parts_3 PARTITION OF catalogue_pg.parts FOR VALUES FROM (20) TO (30)",
                "CREATE TABLE catalogue_pg.uses_parts (p int CONSTRAINT uses_parts_fk REFERENCES "
                "catalogue_pg.parts)",
            });
    }
    // gtest also calls this after a failed SetUp, so the connection may be missing. CASCADE lets
    // catalogue_pg go together with everything that depends on it, and with it the keys that point
    // into catalogue_other.
    void TearDown() override {
        if (pg_) {
            run(*pg_, {"DROP SCHEMA IF EXISTS catalogue_pg CASCADE",
                       "DROP SCHEMA IF EXISTS catalogue_other CASCADE"});
        }
    }

    // Columns stand in table order; each row gives name, type, nullable, primary key. "gone" is
    // absent while the generated column g is listed like any other. b and a are not nullable
    // although their definitions do not say so, because the primary key implies it.
    static Columns odd_columns() {
        return {
            {"b", "integer", false, true},
            {"a", "integer", false, true},
            {"Col, 1", "character varying(40)", false, false},
            {"c", "integer", true, false},  // only INCLUDEd in the key's index: not a key column
            {"g", "integer", true, false},
            {"parent_b", "integer", true, false},
            {"parent_a", "integer", true, false},
        };
    }
    // The primary key leads and the rest follow by name; the two flags are unique, then primary.
    // Columns keep the order of the index, so "odd pk" is b, a while "ab" is a, b, and the
    // INCLUDEd c shows up in neither. The ::text cast is added by the server when it writes the
    // expression out, since lower takes text and the column is a varchar.
    static Indexes odd_indexes() {
        return {
            {"odd pk", {"b", "a"}, true, true},
            {"ab", {"a", "b"}, false, false},
            {"by lower", {R"(lower("Col, 1"::text))", "a"}, false, false},
            {"ux", {"Col, 1"}, true, false},
        };
    }
    // Columns pair by position: in fk_other a points to x and b to y. The referenced table is
    // given as plain text, schema, dot, name, without SQL quoting, so each doubled quote of the
    // definition is a single one here.
    static Keys odd_keys() {
        return {
            {"fk self", {"parent_b", "parent_a"}, R"(catalogue_pg.Odd "Name", x)", {"b", "a"}},
            {"fk_other", {"a", "b"}, "catalogue_other.t", {"x", "y"}},
        };
    }
    // What points at catalogue_other.t. The list is not in order of key name, since fk_other
    // stands before events_t_fk. In each row the referencing columns come first and the columns of
    // t second.
    static Refs t_references() {
        return {
            {"fk_other", R"(catalogue_pg.Odd "Name", x)", {"a", "b"}, {"x", "y"}},
            // Declared on the partitioned table: listed once, not once per partition.
            {"events_t_fk", "catalogue_pg.events", {"t_x", "t_y"}, {"x", "y"}},
        };
    }

    std::string url_;
    std::optional<DbConnection> pg_;
};

TEST_F(PostgresCatalogueTest, ColumnsOfAQuotedQualifiedName) {
    auto columns = fetch_columns(*pg_, PG_ODD, {});
    ASSERT_TRUE(columns) << columns.error().text;
    EXPECT_EQ(*columns, odd_columns());

    // A table that cannot be found is a success with an empty list, not an error, hence the assert
    // on the result before the check for emptiness. The bare "t" is missed because catalogue_other
    // is not on this connection's search path; the last name is quoted as a whole, so its dot
    // belongs to the name and separates no schema.
    for (const std::string_view missing :
         {"catalogue_pg.nosuch", "no_such_schema.t", "t", R"("catalogue_pg.t")"}) {
        auto none = fetch_columns(*pg_, missing, {});
        ASSERT_TRUE(none) << missing << ": " << none.error().text;
        EXPECT_TRUE(none->empty()) << missing;
    }
}

TEST_F(PostgresCatalogueTest, IndexesListKeyColumnsAndExpressionsPrimaryFirst) {
    auto indexes = fetch_indexes(*pg_, PG_ODD, {});
    ASSERT_TRUE(indexes) << indexes.error().text;
    EXPECT_EQ(*indexes, odd_indexes());

    auto none = fetch_indexes(*pg_, "catalogue_pg.nosuch", {});
    ASSERT_TRUE(none) << none.error().text;
    EXPECT_TRUE(none->empty());
}

TEST_F(PostgresCatalogueTest, ForeignKeysAndTheKeysThatPointBack) {
    auto keys = fetch_foreign_keys(*pg_, PG_ODD, {});
    ASSERT_TRUE(keys) << keys.error().text;
    EXPECT_EQ(*keys, odd_keys());

    auto to_t = fetch_referencing_keys(*pg_, "catalogue_other.t", {});
    ASSERT_TRUE(to_t) << to_t.error().text;
    EXPECT_EQ(*to_t, t_references());

    // The self-reference is seen from both ends: "fk self" is in odd_keys and again here. fk_other
    // is missing from this list because it points away from the table.
    auto to_self = fetch_referencing_keys(*pg_, PG_ODD, {});
    ASSERT_TRUE(to_self) << to_self.error().text;
    EXPECT_EQ(*to_self,
              (Refs{{"fk self", R"(catalogue_pg.Odd "Name", x)", {"parent_b", "parent_a"}, {"b", "a"}}}));

    // events_1 holds a key of its own but nothing refers to it, so an outgoing key must not leak
    // into this list.
    auto none = fetch_referencing_keys(*pg_, "catalogue_pg.events_1", {});
    ASSERT_TRUE(none) << none.error().text;
    EXPECT_TRUE(none->empty());
}

// A key that references a partitioned table is one key, not one per partition; a
// partition lists the key it takes from its partitioned table.
TEST_F(PostgresCatalogueTest, ForeignKeysToAndFromPartitionedTablesAreListedOnce) {
    // PostgreSQL also stores constraint rows for the three partitions of parts, which a plain read
    // would return as extra keys. uses_parts names no referenced column, so the server fills in
    // the primary key, id.
    auto to_parts = fetch_foreign_keys(*pg_, "catalogue_pg.uses_parts", {});
    ASSERT_TRUE(to_parts) << to_parts.error().text;
    EXPECT_EQ(*to_parts, (Keys{{"uses_parts_fk", {"p"}, "catalogue_pg.parts", {"id"}}}));
    auto partition = fetch_foreign_keys(*pg_, "catalogue_pg.events_1", {});
    ASSERT_TRUE(partition) << partition.error().text;
    EXPECT_EQ(*partition, (Keys{{"events_t_fk", {"t_x", "t_y"}, "catalogue_other.t", {"x", "y"}}}));
}

// A schema the user may not use still has its tables described by the catalogue.
TEST_F(PostgresCatalogueTest, TablesOfASchemaWithoutUsageAreRead) {
    QL_REQUIRE_SERVER_ENV(admin_url, "QL_TEST_PG_ADMIN_URL");
    auto parts = test::split_url(url_);
    ASSERT_TRUE(parts);
    const std::string database = parts->path;
    // The administrator's URL with the test database in place of its own.
    const std::size_t path = admin_url.find('/', admin_url.find('@'));
    // A PostgreSQL schema belongs to one database, so the administrator has to connect to the
    // database that pg_ uses. The search for the slash begins at the '@' to get past the slashes
    // of the scheme; the text before that slash and the part from '?' on, which the URL must hold,
    // are kept.
    const std::string in_db = admin_url.substr(0, path) + "/" + database + admin_url.substr(admin_url.find('?'));
    auto admin_db = open_url(DbType::Postgres, in_db);
    ASSERT_TRUE(admin_db);
    run(*admin_db, {"DROP SCHEMA IF EXISTS catalogue_locked CASCADE", "CREATE SCHEMA catalogue_locked",
                    "CREATE TABLE catalogue_locked.t (id int PRIMARY KEY, name text)"});
    // Both reads are made through the ordinary user's connection and their results are held back
    // until the clean-up is done. An ASSERT placed here would leave the test on failure with
    // catalogue_locked still in the database, and TearDown does not drop that schema.
    auto columns = fetch_columns(*pg_, "catalogue_locked.t", {});
    auto indexes = fetch_indexes(*pg_, "catalogue_locked.t", {});
    run(*admin_db, {"DROP SCHEMA catalogue_locked CASCADE"});
    close_connection(std::move(*admin_db));
    ASSERT_TRUE(columns) << columns.error().text;
    EXPECT_EQ(*columns, (Columns{{"id", "integer", false, true}, {"name", "text", true, false}}));
    ASSERT_TRUE(indexes) << indexes.error().text;
    EXPECT_EQ(*indexes, (Indexes{{"t_pkey", {"id"}, true, true}}));
}

// A table reached through search_path but outside current_schema() is found as the
// server would find it in a statement.
TEST_F(PostgresCatalogueTest, UnqualifiedNamesResolveThroughTheSearchPath) {
    // SET changes one session. On a pooled connection the following reads might run in another
    // session with the default path, so the test needs the dedicated one.
    auto dedicated = open_url(DbType::Postgres, url_, true);
    ASSERT_TRUE(dedicated);
    // catalogue_pg comes first but has no table t, so the lookup has to go on to catalogue_other.
    run(*dedicated, {"SET search_path TO catalogue_pg, catalogue_other"});

    auto columns = fetch_columns(*dedicated, "t", {});
    ASSERT_TRUE(columns) << columns.error().text;
    EXPECT_EQ(*columns, (Columns{{"x", "integer", false, true},
                                 {"y", "integer", false, true},
                                 {"label", "character varying(40)", true, false}}));
    auto indexes = fetch_indexes(*dedicated, "t", {});
    ASSERT_TRUE(indexes) << indexes.error().text;
    // The primary key is put first by rule and not by name: t_label_key would sort before t_pkey.
    EXPECT_EQ(*indexes,
              (Indexes{{"t_pkey", {"x", "y"}, true, true}, {"t_label_key", {"label"}, true, false}}));
    auto references = fetch_referencing_keys(*dedicated, "t", {});
    ASSERT_TRUE(references) << references.error().text;
    EXPECT_EQ(*references, t_references());
    // The first schema of the path still wins for a name it holds.
    auto keys = fetch_foreign_keys(*dedicated, R"("Odd ""Name"", x")", {});
    ASSERT_TRUE(keys) << keys.error().text;
    EXPECT_EQ(*keys, odd_keys());
    close_connection(std::move(*dedicated));
}

// Loads all four parts through load_structure_parts, first over a live connection and then over a
// closed one, with the columns coming through the cache and the other three read straight from the
// server.
TEST_F(PostgresCatalogueTest, StructureLoadsItsPartsTogetherAndEachFailsAlone) {
    const services::TableCache cache = services::new_table_cache();
    // Makes the column loader for a given connection. It holds the cache and the connection by
    // reference, so both must live until load_structure_parts returns. The return type is spelled
    // out because the two return statements have different types, and the cache's error is wrapped
    // in a DbError to fit it.
    const auto cached = [&cache](const DbConnection& connection) {
        return [&cache, &connection]() -> std::expected<std::vector<records::Column>, DbError> {
            auto columns = services::cached_table_columns(connection, cache, PG_ODD, {});
            if (!columns) {
                return std::unexpected(DbError(columns.error()));
            }
            return *columns;
        };
    };
    StructureParts parts = load_structure_parts(cached(*pg_), *pg_, PG_ODD, {});
    ASSERT_TRUE(parts.columns) << parts.columns.error().text;
    EXPECT_EQ(*parts.columns, odd_columns());
    ASSERT_TRUE(parts.indexes) << parts.indexes.error().text;
    EXPECT_EQ(*parts.indexes, odd_indexes());
    ASSERT_TRUE(parts.foreign_keys) << parts.foreign_keys.error().text;
    EXPECT_EQ(*parts.foreign_keys, odd_keys());
    ASSERT_TRUE(parts.referenced_by) << parts.referenced_by.error().text;
    // The one key that points at this table is its own "fk self".
    EXPECT_EQ(parts.referenced_by->size(), 1U);

    // Once the connection is closed only the cached columns still load; every other part
    // carries its own failure.
    auto closing = open_url(DbType::Postgres, url_);
    ASSERT_TRUE(closing);
    // Proves that the second connection works and leaves its columns in the cache before it is
    // closed; without this the later failures could have another cause.
    StructureParts warm = load_structure_parts(cached(*closing), *closing, PG_ODD, {});
    ASSERT_TRUE(warm.indexes) << warm.indexes.error().text;
    // Passed without std::move, unlike the other closes, because the same object is used again for
    // the load that follows.
    close_connection(*closing);
    StructureParts after = load_structure_parts(cached(*closing), *closing, PG_ODD, {});
    ASSERT_TRUE(after.columns) << after.columns.error().text;
    EXPECT_EQ(*after.columns, odd_columns());
    // The three parts carry different value types but the same error type, so pointers to their
    // errors let one loop check them all.
    for (const auto* failed :
         {&after.indexes.error(), &after.foreign_keys.error(), &after.referenced_by.error()}) {
        EXPECT_EQ(failed->text, POOL_CLOSED_TEXT);
    }
}

// ---------------------------------------------------------------- MariaDB

constexpr std::string_view MY_CHILD = R"(`catalogue_child 'q"`)";

// Spreads its tables over two databases, the one named in the URL and test_catalogue_other. The
// expected lists spell the first as testdb, so the URL has to point at a database of that name.
class MySqlCatalogueTest : public CatalogueTest {
protected:
    void SetUp() override {
        QL_REQUIRE_SERVER_ENV(url, "QL_TEST_MYSQL_URL");
        lock_.emplace("catalogue_mysql");
        url_ = url;
        my_ = open_url(DbType::MySQL, url_);
        ASSERT_TRUE(my_);
        // Order matters in both directions: InnoDB refuses to drop a table that another still
        // references, so the child goes before its parent and before the other database, and it is
        // created last. The child's constraints are declared as fk_b, fk_a, fk_other, so a list
        // sorted by name differs from declaration order. Backquotes inside a name are doubled.
        run(*my_, {
                      R"(DROP TABLE IF EXISTS `catalogue_child 'q"`, catalogue_parent)",
                      "DROP DATABASE IF EXISTS test_catalogue_other",
                      "CREATE DATABASE test_catalogue_other",
                      "CREATE TABLE test_catalogue_other.t (x INT, y INT, PRIMARY KEY (x, y)) ENGINE=InnoDB",
                      "CREATE TABLE catalogue_parent (id INT PRIMARY KEY, a INT NOT NULL, b INT NOT NULL, "
                      "UNIQUE KEY uab (a, b)) ENGINE=InnoDB",
                      R"(CREATE TABLE `catalogue_child 'q"` (
                 id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY, pa INT, pb INT, p2 INT, ox INT, oy INT,
                 `Odd ``Name``` VARCHAR(40) NOT NULL, g INT AS (pa * 2) STORED,
                 KEY idx (pa, pb),
                 CONSTRAINT fk_b FOREIGN KEY (pa, pb) REFERENCES catalogue_parent (a, b),
                 CONSTRAINT fk_a FOREIGN KEY (p2) REFERENCES catalogue_parent (id),
                 CONSTRAINT fk_other FOREIGN KEY (ox, oy) REFERENCES test_catalogue_other.t (x, y)
               ) ENGINE=InnoDB)",
                  });
    }
    void TearDown() override {
        // The connection is missing when SetUp did not get that far. The drops keep the order used
        // there: the child first, then what it references.
        if (my_) {
            run(*my_, {R"(DROP TABLE IF EXISTS `catalogue_child 'q"`, catalogue_parent)",
                       "DROP DATABASE IF EXISTS test_catalogue_other"});
        }
    }

    std::string url_;
    std::optional<DbConnection> my_;
};

TEST_F(MySqlCatalogueTest, ColumnsAsTheServerTypesThem) {
    auto columns = fetch_columns(*my_, MY_CHILD, {});
    ASSERT_TRUE(columns) << columns.error().text;
    // Types are the server's own texts: INT comes back with its display width as int(11), and
    // BIGINT UNSIGNED as bigint(20) unsigned. The stored generated column g is listed as an
    // ordinary nullable one, and the doubled backquotes of the definition are single in the
    // result.
    EXPECT_EQ(*columns, (Columns{{"id", "bigint(20) unsigned", false, true},
                                 {"pa", "int(11)", true, false},
                                 {"pb", "int(11)", true, false},
                                 {"p2", "int(11)", true, false},
                                 {"ox", "int(11)", true, false},
                                 {"oy", "int(11)", true, false},
                                 {"Odd `Name`", "varchar(40)", false, false},
                                 {"g", "int(11)", true, false}}));
    // UNI and MUL keys are not the primary key.
    auto parent = fetch_columns(*my_, "testdb.catalogue_parent", {});
    ASSERT_TRUE(parent) << parent.error().text;
    EXPECT_EQ(*parent, (Columns{{"id", "int(11)", false, true},
                                {"a", "int(11)", false, false},
                                {"b", "int(11)", false, false}}));

    // Without a current database an unqualified name finds nothing, and that is no error.
    auto no_database = open_url(DbType::MySQL, url_, false, false);
    ASSERT_TRUE(no_database);
    auto none = fetch_columns(*no_database, "catalogue_parent", {});
    ASSERT_TRUE(none) << none.error().text;
    EXPECT_TRUE(none->empty());
    // With the database written in the name, the same connection finds the table and its three
    // columns id, a and b.
    auto qualified = fetch_columns(*no_database, "testdb.catalogue_parent", {});
    ASSERT_TRUE(qualified) << qualified.error().text;
    EXPECT_EQ(qualified->size(), 3U);
}

TEST_F(MySqlCatalogueTest, IndexesGroupTheirColumnsPrimaryFirst) {
    auto indexes = fetch_indexes(*my_, MY_CHILD, {});
    ASSERT_TRUE(indexes) << indexes.error().text;
    // InnoDB needs an index on the columns of a foreign key and creates one named after the
    // constraint when none fits. That gives fk_a and fk_other here, whereas fk_b is served by the
    // declared idx on (pa, pb) and adds no entry.
    EXPECT_EQ(*indexes, (Indexes{{"PRIMARY", {"id"}, true, true},
                                 {"fk_a", {"p2"}, false, false},
                                 {"fk_other", {"ox", "oy"}, false, false},
                                 {"idx", {"pa", "pb"}, false, false}}));
    auto parent = fetch_indexes(*my_, "catalogue_parent", {});
    ASSERT_TRUE(parent) << parent.error().text;
    EXPECT_EQ(*parent, (Indexes{{"PRIMARY", {"id"}, true, true}, {"uab", {"a", "b"}, true, false}}));
}

TEST_F(MySqlCatalogueTest, ForeignKeysAndReferencingKeysPairTheirColumns) {
    auto keys = fetch_foreign_keys(*my_, MY_CHILD, {});
    ASSERT_TRUE(keys) << keys.error().text;
    // The referenced table carries its database even when both tables share one. fk_b pairs pa
    // with a and pb with b, and fk_other crosses into the second database.
    EXPECT_EQ(*keys, (Keys{{"fk_a", {"p2"}, "testdb.catalogue_parent", {"id"}},
                           {"fk_b", {"pa", "pb"}, "testdb.catalogue_parent", {"a", "b"}},
                           {"fk_other", {"ox", "oy"}, "test_catalogue_other.t", {"x", "y"}}}));

    auto to_parent = fetch_referencing_keys(*my_, "catalogue_parent", {});
    ASSERT_TRUE(to_parent) << to_parent.error().text;
    EXPECT_EQ(*to_parent, (Refs{{"fk_a", R"(testdb.catalogue_child 'q")", {"p2"}, {"id"}},
                                {"fk_b", R"(testdb.catalogue_child 'q")", {"pa", "pb"}, {"a", "b"}}}));
    // The table looked up is in one database and the key that points at it in another, so the
    // search for referencing keys cannot be limited to the database of the given name.
    auto to_other = fetch_referencing_keys(*my_, "test_catalogue_other.t", {});
    ASSERT_TRUE(to_other) << to_other.error().text;
    EXPECT_EQ(*to_other, (Refs{{"fk_other", R"(testdb.catalogue_child 'q")", {"ox", "oy"}, {"x", "y"}}}));

    auto none = fetch_referencing_keys(*my_, "catalogue_nosuch", {});
    ASSERT_TRUE(none) << none.error().text;
    EXPECT_TRUE(none->empty());
}

// ---------------------------------------------------------------- SQLite

class SqliteCatalogueTest : public CatalogueTest {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "ql-catalogue-XXXXXX").string();
        // mkdtemp replaces the X characters inside the given buffer, so pattern holds the real
        // directory name afterwards and is copied to dir_ only then.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // One dedicated connection, so that an attached database stays attached.
        config_.name = "catalogue";
        config_.db_type = DbType::SQLite;
        // mode=rwc lets SQLite create the file, which does not exist yet in the new directory.
        config_.database = (dir_ / "main.db").string() + "?mode=rwc";
        lite_ = open(config_, true);
        ASSERT_TRUE(lite_);
        // SQLite accepts a foreign key whose target does not exist or whose column count does not
        // fit, as it checks neither when the table is created. So child can point to the absent
        // tables missing and ghost, and refer with three columns to parent's two-column key. The
        // names PID, Pcode, Parent and ID differ in case from the declared ones to test how they
        // are spelled in the results.
        run(*lite_, {
                        R"(CREATE TABLE "it's" (id INTEGER PRIMARY KEY, note, "Label" TEXT NOT NULL))",
                        "CREATE TABLE pairs (a, b, c, UNIQUE (a, b))",
                        "CREATE INDEX pairs_expr ON pairs (lower(c), a)",
                        "CREATE TABLE parent (id INTEGER, code TEXT, PRIMARY KEY (id, code))",
                        "CREATE TABLE child (pid INTEGER, pcode TEXT, other INTEGER, extra,"
                        " FOREIGN KEY (PID, Pcode) REFERENCES Parent,"
                        " FOREIGN KEY (other) REFERENCES parent (ID),"
                        " FOREIGN KEY (extra) REFERENCES missing (M),"
                        " FOREIGN KEY (pid, pcode, extra) REFERENCES parent,"
                        " FOREIGN KEY (extra) REFERENCES ghost)",
                    });
    }
    void TearDown() override {
        if (lite_) {
            // Closed before the directory is removed, so that the database files are no longer in
            // use.
            close_connection(std::move(*lite_));
        }
        std::error_code ignored;
        // The overload with an error code does not throw for a failed removal, so leftover files
        // do not fail the test.
        fs::remove_all(dir_, ignored);
    }

    fs::path dir_;
    ConnectionConfig config_;
    std::optional<DbConnection> lite_;
};

TEST_F(SqliteCatalogueTest, ColumnsFromTheTableInfoPragma) {
    auto columns = fetch_columns(*lite_, R"("it's")", {});
    ASSERT_TRUE(columns) << columns.error().text;
    // An INTEGER PRIMARY KEY is reported nullable by the pragma.
    EXPECT_EQ(
        *columns,
        (Columns{{"id", "INTEGER", true, true}, {"note", "", true, false}, {"Label", "TEXT", false, false}}));
    auto none = fetch_columns(*lite_, "nosuch", {});
    ASSERT_TRUE(none) << none.error().text;
    EXPECT_TRUE(none->empty());
}

TEST_F(SqliteCatalogueTest, IndexesIncludeAutomaticOnesAndExpressions) {
    auto indexes = fetch_indexes(*lite_, "pairs", {});
    ASSERT_TRUE(indexes) << indexes.error().text;
    // The UNIQUE (a, b) clause has no name of its own and shows up under the name SQLite gives its
    // automatic index. An expression has no column name in SQLite's index listing, so a fixed
    // marker holds its place and a stays second.
    EXPECT_EQ(*indexes, (Indexes{{"pairs_expr", {"<expression>", "a"}, false, false},
                                 {"sqlite_autoindex_pairs_1", {"a", "b"}, true, false}}));
    // A primary key over two columns is not the rowid, so SQLite backs it with an automatic index,
    // which must be marked as primary as well as unique.
    auto keyed = fetch_indexes(*lite_, "parent", {});
    ASSERT_TRUE(keyed) << keyed.error().text;
    EXPECT_EQ(*keyed, (Indexes{{"sqlite_autoindex_parent_1", {"id", "code"}, true, true}}));
    // A rowid table keyed by its INTEGER PRIMARY KEY has no index for it.
    auto rowid = fetch_indexes(*lite_, R"("it's")", {});
    ASSERT_TRUE(rowid) << rowid.error().text;
    EXPECT_TRUE(rowid->empty());
}

TEST_F(SqliteCatalogueTest, ForeignKeysSpellNamesAsTheTablesDo) {
    auto keys = fetch_foreign_keys(*lite_, "child", {});
    ASSERT_TRUE(keys) << keys.error().text;
    // Keys come in reverse order of declaration, ghost being declared last. Where the tables exist
    // their own spelling wins: PID becomes pid, Parent becomes parent. A key without a column list
    // takes parent's primary key, id and code; with three referencing columns the third has no
    // partner but still gets an entry, so both lists stay equally long. For the absent table
    // missing, M is kept as written.
    EXPECT_EQ(*keys, (Keys{
                         {"", {"extra"}, "main.ghost", {""}},
                         {"", {"pid", "pcode", "extra"}, "main.parent", {"id", "code", ""}},
                         {"", {"extra"}, "main.missing", {"M"}},
                         {"", {"other"}, "main.parent", {"id"}},
                         {"", {"pid", "pcode"}, "main.parent", {"id", "code"}},
                     }));

    // SQLite matches table names without regard to case, so PARENT finds parent. The result holds
    // three of child's five keys; those to missing and ghost point elsewhere.
    auto references = fetch_referencing_keys(*lite_, "PARENT", {});
    ASSERT_TRUE(references) << references.error().text;
    EXPECT_EQ(*references, (Refs{
                               {"", "main.child", {"pid", "pcode", "extra"}, {"id", "code", ""}},
                               {"", "main.child", {"other"}, {"id"}},
                               {"", "main.child", {"pid", "pcode"}, {"id", "code"}},
                           }));
}

TEST_F(SqliteCatalogueTest, AttachedDatabasesAndQuotesInNames) {
    const std::string aux = (dir_ / "it's aux.db").string();
    std::string attach = "ATTACH DATABASE '";
    // Inside a single-quoted SQL text a quote is written twice, so the file name it's aux.db goes
    // in as it''s aux.db. The schema name after AS is in double quotes and keeps its single quote
    // as it is.
    for (const char c : aux) {
        attach += c == '\'' ? std::string("''") : std::string(1, c);
    }
    attach += R"(' AS "a'ux")";
    // ATTACH applies to one connection, so the tables created next, and the reads below, must use
    // the same one.
    run(*lite_, {attach, R"(CREATE TABLE "a'ux".t (x INTEGER PRIMARY KEY, y))",
                 R"(CREATE TABLE "a'ux".u (tx REFERENCES T))"});

    auto columns = fetch_columns(*lite_, R"("a'ux".t)", {});
    ASSERT_TRUE(columns) << columns.error().text;
    EXPECT_EQ(*columns, (Columns{{"x", "INTEGER", true, true}, {"y", "", true, false}}));
    auto keys = fetch_foreign_keys(*lite_, R"("a'ux".u)", {});
    ASSERT_TRUE(keys) << keys.error().text;
    // The key was declared as REFERENCES T with no column; it is resolved inside the attached
    // database to the table's spelling t and its primary key x.
    EXPECT_EQ(*keys, (Keys{{"", {"tx"}, "a'ux.t", {"x"}}}));
    auto references = fetch_referencing_keys(*lite_, R"("a'ux".t)", {});
    ASSERT_TRUE(references) << references.error().text;
    EXPECT_EQ(*references, (Refs{{"", "a'ux.u", {"tx"}, {"x"}}}));
    // The main database has no table t.
    auto in_main = fetch_referencing_keys(*lite_, "t", {});
    ASSERT_TRUE(in_main) << in_main.error().text;
    EXPECT_TRUE(in_main->empty());
}

TEST_F(SqliteCatalogueTest, TheCacheServesAListUntilItsTimeToLiveRunsOut) {
    run(*lite_, {"CREATE TABLE cached (a INTEGER)"});
    const services::TableCache cache = services::new_table_cache();
    // A copy of a cache shares its entries, so a list stored through one is served through the
    // other.
    const services::TableCache shared_copy = cache;
    auto first = services::cached_table_columns(*lite_, cache, "cached", {});
    ASSERT_TRUE(first) << first.error();
    run(*lite_, {"ALTER TABLE cached ADD COLUMN b TEXT"});

    auto again = services::cached_table_columns(*lite_, shared_copy, "cached", {});
    ASSERT_TRUE(again) << again.error();
    // The table has two columns by now; equality with the first read, which saw one, shows that
    // the list came from the cache and not from the database.
    EXPECT_EQ(*again, *first);
    // Keys are exact texts: another spelling is another entry.
    auto other_key = services::cached_table_columns(*lite_, cache, "main.cached", {});
    ASSERT_TRUE(other_key) << other_key.error();
    EXPECT_EQ(other_key->size(), 2U);

    const services::TableCache expired(std::chrono::seconds(0));
    // With a time to live of zero the entry stored here is already too old at the next read.
    ASSERT_TRUE(services::cached_table_columns(*lite_, expired, "cached", {}));
    run(*lite_, {"ALTER TABLE cached ADD COLUMN c TEXT"});
    auto reread = services::cached_table_columns(*lite_, expired, "cached", {});
    ASSERT_TRUE(reread) << reread.error();
    // A served entry would still hold the two columns a and b; three prove that the table was read
    // again after c was added.
    EXPECT_EQ(reread->size(), 3U);
}

}  // namespace
}  // namespace ql::engine::db
