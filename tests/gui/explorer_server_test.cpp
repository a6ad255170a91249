// The explorer against real servers: a connection opened from the tree lists its schemas,
// an opened table or collection loads its structure rows, a Redis database its key tree.
#include "gui/app/explorer_data.hpp"
#include "gui/explorer/actions.hpp"
#include "gui/explorer/structure.hpp"
#include "gui/app/table_data.hpp"
#include "gui/worker/table_data_jobs.hpp"

#include "../integration/server_env.hpp"

#include "engine/nosql/nosql.hpp"
#include "engine/ops/query.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace ql::gui::explorer {
namespace {

namespace cfg = engine::config;
using Clock = std::chrono::steady_clock;

// Storage without a disk: each load gives the in-memory config or an empty state, and each save
// reports success and keeps nothing. A test sets up its connections by filling config before the
// App is built on it.
class NoFiles : public app::Storage {
public:
    std::expected<AppConfig, std::string> load_config() override { return config; }
    std::expected<void, std::string> save_config(const AppConfig&) override { return {}; }
    std::expected<cfg::QueryTabsState, std::string> load_consoles() override { return cfg::QueryTabsState{}; }
    std::expected<void, std::string> save_consoles(const cfg::QueryTabsState&) override { return {}; }
    std::expected<engine::services::History, std::string> load_history() override {
        return engine::services::History{};
    }
    std::expected<void, std::string> save_history(const engine::services::History&) override { return {}; }
    AppConfig config;
};

// An unset variable reads as an empty string, because a std::string cannot be built from a null
// pointer. Callers cannot tell unset from empty.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// An application on the real runtime, with the explorer's state beside it.
struct Live {
    // The order of the members matters: the spawner refers to the runtime, and the App is built on
    // files, spawner and runtime, so those three are declared first and outlive it.
    NoFiles files;
    base::Runtime runtime;
    worker::RuntimeSpawner spawner{runtime};
    std::unique_ptr<app::App> app;
    ExplorerState state;

    // The connection goes into the storage before the App is created, since the storage is the
    // only way the App gets it. Nothing is opened yet; connect() does that.
    explicit Live(ConnectionConfig connection) {
        files.config.connections = {std::move(connection)};
        app = std::make_unique<app::App>(files, spawner, &runtime);
    }
    // The App goes first, while the runtime it was given still runs; only then is the runtime shut
    // down. Left to the implicit member destruction, the App would still exist during the
    // shutdown.
    ~Live() {
        app.reset();
        runtime.shutdown();
    }

    // Drains the app's events on the calling thread and then tests the condition, about every 20
    // ms, for up to 30 seconds. Answers from background work reach the app's state through this
    // drain, so sleeping alone would show no change. A condition that already holds returns after
    // one drain, without a sleep.
    template <typename Pred>
    bool wait(Pred pred) {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            app->drain_events();
            if (pred()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    const std::string& name() const { return app->config.connections[0].name; }
    // Throws when the connection is not open, so it is for use after connect() has succeeded and
    // before a Disconnect.
    app::OpenConnection& open() { return app->connections.at(name()); }

    // Opens the connection's node, asks for the connection and waits for either outcome, so a
    // refused connection fails at once with its own message and not after the full timeout. The
    // function must stay void, because the ASSERT macros return from it without a value.
    void connect() {
        apply_explorer_action(*app, state, {}, action::SetNodeFlag{connection_node_id(name()), true});
        apply_explorer_action(*app, state, {}, action::Connect{name()});
        ASSERT_TRUE(wait([&] { return app->connections.contains(name()) || app->connection_errors.contains(name()); }));
        ASSERT_TRUE(app->connections.contains(name())) << app->connection_errors[name()];
    }

    // Opens the nodes, applies the load requests the rows ask for, and waits for the answers.
    const ExplorerRows& load() {
        // Each round rebuilds the rows, sends the loads they ask for and waits for the answers, as
        // new answers may lead to further requests. It normally leaves by the break; four rounds
        // bound it if the rows keep asking.
        for (int round = 0; round < 4; ++round) {
            const ExplorerRows& rows = state.cache.update(explorer_inputs(*app, state));
            if (rows.detail_requests.empty() && rows.key_tree_requests.empty()) {
                break;
            }
            for (const auto& [index, qualified] : rows.detail_requests) {
                apply_explorer_action(*app, state, {}, action::LoadTableDetails{name(), qualified});
            }
            for (const auto& [index, db] : rows.key_tree_requests) {
                apply_explorer_action(*app, state, {}, action::LoadKeys{name(), db});
            }
            // EXPECT and not ASSERT, since this function returns a reference and ASSERT needs a
            // void function. Both sets must be empty, as one round may have asked for table
            // details and key trees together.
            EXPECT_TRUE(wait([&] { return open().details_loading.empty() && open().keys_loading.empty(); }));
        }
        // One more update, so the answers of the last round are in the returned rows even when the
        // loop ran out of rounds.
        return state.cache.update(explorer_inputs(*app, state));
    }

    // Gives the position of the schema in the current table list, which is how explorer rows name
    // their schema. A missing schema marks the test as failed but still returns 0, so the caller
    // goes on. Look the index up again after a refresh, as the list may have changed.
    std::uint32_t schema_index(std::string_view schema) {
        const auto& tables = open().tables;
        for (std::uint32_t i = 0; i < tables.size(); ++i) {
            if (tables[i].name == schema) {
                return i;
            }
        }
        ADD_FAILURE() << "no schema " << schema;
        return 0;
    }
};

// A saved connection to the test server whose variables start with `prefix` (QL_TEST_PG_…).
ConnectionConfig server_connection(std::string name, cfg::DbType type, const std::string& prefix,
                                   const std::string& host) {
    ConnectionConfig c;
    c.name = std::move(name);
    c.db_type = type;
    c.host = host;
    // std::stoi throws on an empty text, so the port variable must be set whenever the host
    // variable is.
    c.port = static_cast<std::uint16_t>(std::stoi(env((prefix + "_PORT").c_str())));
    c.username = env((prefix + "_USER").c_str());
    c.password = env((prefix + "_PASSWORD").c_str());
    c.database = env((prefix + "_DB").c_str());
    c.ssl_mode = cfg::SslMode::Disable;
    return c;
}

// Runs one statement per call and fails with the SQL beside the server's error. It goes straight
// to the engine, so the app learns of new tables only through a RefreshConnection.
void run_sql(const engine::db::DbConnection& connection, const std::string& sql) {
    auto r = engine::ops::run_single_statement(10, connection, sql, {});
    ASSERT_TRUE(r) << sql << ": " << r.error();
}

// The rows of the opened table's sections, as texts.
std::vector<std::string> section_texts(const ExplorerRows& rows, const engine::db::TableStructure& details,
                                       bool sampled) {
    // Item rows carry only an index, which is looked up in `details`; the rows must therefore show
    // the open sections of that one table. Loading and error rows become texts too, so an
    // unfinished load shows up in a comparison. Other kinds of rows are skipped.
    std::vector<std::string> out;
    for (const auto& row : rows.rows) {
        if (row.kind == RowKind::Section) {
            out.push_back(fmt::format("section {} ({})", static_cast<int>(row.section), row.count.value_or(0)));
        } else if (row.kind == RowKind::SectionItem) {
            const auto text = describe_structure_row(details, row.section, row.index, sampled);
            // A primary key column `id` with the badge NOT NULL becomes "[PK] id NOT NULL"; a
            // plain nullable column `note` stays "note". A row with no description gives "?".
            out.push_back(text ? fmt::format("{}{}{}", text->primary_key ? "[PK] " : "", text->name,
                                             text->badge ? " " + *text->badge : "")
                               : "?");
        } else if (row.kind == RowKind::TableDetailsError || row.kind == RowKind::Loading) {
            out.emplace_back(row.kind == RowKind::Loading ? "loading" : "error");
        }
    }
    return out;
}

// Only sets the open flags, from the schema down to the sections; the data is fetched by the
// load() that follows. A section left closed still gives its header row with a count, but no
// items.
void open_table_sections(Live& live, const std::string& schema, const std::string& table, bool keys) {
    live.state.flags.set(schema_node_id(live.name(), schema), true);
    live.state.flags.set(table_node_id(live.name(), schema, table), true);
    live.state.flags.set(section_node_id(live.name(), schema, table, ExplorerSection::Columns), true);
    if (keys) {
        live.state.flags.set(section_node_id(live.name(), schema, table, ExplorerSection::Keys), true);
    }
}

TEST(ExplorerServers, PostgresTablesShowColumnsKeysAndIndexes) {
    QL_REQUIRE_SERVER_ENV(host, "QL_TEST_PG_HOST");
    const auto c = server_connection("pg", cfg::DbType::Postgres, "QL_TEST_PG", host);
    // The process id in the name keeps test processes that share the server apart.
    const std::string schema = fmt::format("ql_explorer_{}", ::getpid());
    Live live(c);
    live.connect();
    const auto& handle = *live.open().engine;
    run_sql(handle, fmt::format("drop schema if exists {} cascade", schema));
    run_sql(handle, fmt::format("create schema {}", schema));
    run_sql(handle, fmt::format("create table {}.customers (id int primary key, name text)", schema));
    run_sql(handle, fmt::format("create table {}.orders (id int primary key, customer int not null references "
                                "{}.customers(id), note text)",
                                schema, schema));
    run_sql(handle, fmt::format("create unique index orders_note on {}.orders (note)", schema));

    apply_explorer_action(*live.app, live.state, {}, action::RefreshConnection{"pg"});
    // The table list from before the refresh stays readable meanwhile, so the wait looks for the
    // new schema itself and not for a non-empty list.
    ASSERT_TRUE(live.wait([&] {
        const auto& t = live.open().tables;
        return std::any_of(t.begin(), t.end(), [&](const auto& g) { return g.name == schema; });
    }));
    open_table_sections(live, schema, "orders", true);
    const auto& rows = live.load();
    // Loaded details are kept under the quoted, qualified name, for example
    // "ql_explorer_123"."orders" with both pairs of quotes.
    const std::string q = fmt::format("\"{}\".\"orders\"", schema);
    ASSERT_TRUE(live.open().table_details.contains(q));
    ASSERT_TRUE(live.open().table_details.at(q)) << live.open().table_details.at(q).error();
    const auto& details = *live.open().table_details.at(q);
    // Section 0 holds the three columns. Section 1 holds two keys, the primary key and the foreign
    // key, whose name PostgreSQL made up from table and column. Section 2 counts two indexes, the
    // primary key's own and orders_note, and lists neither because it was not opened.
    EXPECT_EQ(section_texts(rows, details, false),
              (std::vector<std::string>{"section 0 (3)", "[PK] id NOT NULL", "customer NOT NULL", "note",
                                        "section 1 (2)", "PK (id)",
                                        fmt::format("orders_customer_fkey (customer) {} {}.customers(id)",
                                                    "\xEE\x81\xAC", schema),
                                        "section 2 (2)"}));
    // Item indexes start at zero, so 1 is the second column, `customer`, the one that references
    // another table.
    const auto fk = describe_structure_row(details, ExplorerSection::Columns, 1, false);
    EXPECT_EQ(fk->fk_tooltip, fmt::format("Clé étrangère → {}.customers.id", schema));

    // The filter finds the table in its schema, whatever the case of what is typed.
    live.state.filter = " ORDERS ";
    // The schema holds customers and orders, and only orders contains the typed word once its
    // outer spaces are ignored, so the schema row counts 1 and not 2.
    const auto& filtered = live.state.cache.update(explorer_inputs(*live.app, live.state));
    EXPECT_TRUE(std::any_of(filtered.rows.begin(), filtered.rows.end(), [&](const ExplorerRow& r) {
        return r.kind == RowKind::Schema && r.schema == live.schema_index(schema) && r.count == 1U;
    }));
    // Dropped before the Disconnect below, since the statement needs the open connection behind
    // `handle`.
    run_sql(handle, fmt::format("drop schema {} cascade", schema));

    apply_explorer_action(*live.app, live.state, {}, action::Disconnect{"pg"});
    // No wait is needed here: the action removes the connection before it returns.
    EXPECT_FALSE(live.app->connections.contains("pg"));
    EXPECT_EQ(live.app->status_text, "pg déconnecté");
}

TEST(ExplorerServers, MariaDbAndSqliteTablesLoadTheirStructure) {
    QL_REQUIRE_SERVER_ENV(host, "QL_TEST_MYSQL_HOST");
    const auto my = server_connection("maria", cfg::DbType::MySQL, "QL_TEST_MYSQL", host);
    const std::string table = fmt::format("ql_explorer_{}", ::getpid());
    {
        // The inner block ends this App and its runtime before the SQLite part starts its own.
        Live live(my);
        live.connect();
        run_sql(*live.open().engine, fmt::format("drop table if exists {}", table));
        run_sql(*live.open().engine, fmt::format("create table {} (id int primary key, v varchar(10) not null)", table));
        apply_explorer_action(*live.app, live.state, {}, action::RefreshConnection{"maria"});
        // The group that holds the table: other tests make databases of their own on the
        // same server, and one of them may sort first.
        std::string schema;
        // The predicate also records the group in which it found the table, so `schema` is filled
        // exactly when the wait succeeds.
        ASSERT_TRUE(live.wait([&] {
            for (const auto& g : live.open().tables) {
                if (std::find(g.tables.begin(), g.tables.end(), table) != g.tables.end()) {
                    schema = g.name;
                    return true;
                }
            }
            return false;
        }));
        open_table_sections(live, schema, table, false);
        const auto& rows = live.load();
        const auto& details = live.open().table_details.at(qualified_table_name(live.open(), schema, table));
        ASSERT_TRUE(details) << details.error();
        const auto texts = section_texts(rows, *details, false);
        // Only the first three texts are compared: the header of the column section and its two
        // columns. The headers of the closed sections come after them.
        EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 3),
                  (std::vector<std::string>{"section 0 (2)", "[PK] id NOT NULL", "v NOT NULL"}));
        run_sql(*live.open().engine, fmt::format("drop table {}", table));
    }

    const auto path = std::filesystem::temp_directory_path() / fmt::format("ql_explorer_{}.db", ::getpid());
    std::filesystem::remove(path);
    std::ofstream(path).close();  // an empty file is an empty database
    ConnectionConfig lite;
    lite.name = "lite";
    lite.db_type = cfg::DbType::SQLite;
    lite.database = path.string();
    Live live(lite);
    live.connect();
    run_sql(*live.open().engine, "create table parent (id integer primary key)");
    run_sql(*live.open().engine, "create table child (id integer primary key, p integer references parent(id))");
    apply_explorer_action(*live.app, live.state, {}, action::RefreshConnection{"lite"});
    ASSERT_TRUE(live.wait([&] { return !live.open().tables.empty() && live.open().tables[0].tables.size() == 2; }));
    const std::string schema = live.open().tables[0].name;
    open_table_sections(live, schema, "child", true);
    const auto& rows = live.load();
    const auto& details = live.open().table_details.at(qualified_table_name(live.open(), schema, "child"));
    ASSERT_TRUE(details) << details.error();
    const auto texts = section_texts(rows, *details, false);
    // With both sections open the positions are fixed: 0 is the column header, 1 and 2 are `id`
    // and `p`, 3 is the key header counting the primary and the foreign key, and 4 is the primary
    // key.
    EXPECT_EQ(texts.at(0), "section 0 (2)");
    EXPECT_EQ(texts.at(3), "section 1 (2)");
    EXPECT_EQ(texts.at(4), "PK (id)");
    std::filesystem::remove(path);
}

TEST(ExplorerServers, MongoCollectionsShowSampledFields) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_MONGO_URL");
    ConnectionConfig c;
    c.name = "mongo";
    c.db_type = cfg::DbType::MongoDB;
    c.uri = url;
    c.database = env("QL_TEST_MONGO_DB");
    Live live(c);
    live.connect();
    const std::string collection = fmt::format("ql_explorer_{}", ::getpid());
    std::string scope = env("QL_TEST_MONGO_DB");
    // Doubled braces are fmt's escape for a single one, so the script inserts {name: "a", age: 3}
    // and {name: "b"}. The second document has no age on purpose of the check for "partiel"
    // further down.
    const std::string script = fmt::format(
        "db.getCollection(\"{}\").insertMany([{{name: \"a\", age: 3}}, {{name: \"b\"}}])", collection);
    const auto inserted = engine::nosql::run_nosql_script({std::nullopt, *live.open().engine, script, scope, 100});
    ASSERT_FALSE(inserted.empty());
    // Each statement has its own outcome, so the list is checked for being non-empty before its
    // first entry is read.
    ASSERT_TRUE(inserted[0].outcome) << inserted[0].outcome.error();
    apply_explorer_action(*live.app, live.state, {}, action::RefreshConnection{"mongo"});
    const std::string db = env("QL_TEST_MONGO_DB");
    ASSERT_TRUE(live.wait([&] {
        for (const auto& g : live.open().tables) {
            if (g.name == db && std::find(g.tables.begin(), g.tables.end(), collection) != g.tables.end()) {
                return true;
            }
        }
        return false;
    }));
    open_table_sections(live, db, collection, false);
    const auto& rows = live.load();
    const auto& details = live.open().table_details.at(qualified_table_name(live.open(), db, collection));
    ASSERT_TRUE(details) << details.error();
    const auto texts = section_texts(rows, *details, true);
    // The three fields are name, age and the _id that MongoDB adds to each document. They are
    // looked up by text below, so their order in the section does not matter.
    EXPECT_EQ(texts.at(0), "section 0 (3)");
    EXPECT_TRUE(std::find(texts.begin(), texts.end(), "[PK] _id") != texts.end());
    EXPECT_TRUE(std::find(texts.begin(), texts.end(), "age partiel") != texts.end());
    EXPECT_TRUE(std::find(texts.begin(), texts.end(), "name") != texts.end());
    // rfind with position 0 tests for a prefix: the last row must be the header of section 2,
    // whatever its count.
    EXPECT_EQ(texts.back().rfind("section 2", 0), 0U);
    (void)engine::nosql::run_nosql_script(
        {std::nullopt, *live.open().engine, fmt::format("db.getCollection(\"{}\").drop()", collection), scope, 10});
}

TEST(ExplorerServers, RedisKeyTreeStopsAtItsCap) {
    QL_REQUIRE_SERVER_ENV(host, "QL_TEST_REDIS_HOST");
    ConnectionConfig c;
    c.name = "redis";
    c.db_type = cfg::DbType::Redis;
    c.host = host;
    c.port = static_cast<std::uint16_t>(std::stoi(env("QL_TEST_REDIS_PORT")));
    c.password = env("QL_TEST_REDIS_PASSWORD");
    c.database = "0";
    Live live(c);
    live.connect();
    const std::string prefix = fmt::format("qlx{}", ::getpid());
    // db 13 holds this test's keys only (the terminal's tests use db 11).
    const ql::test::FixtureLock lock("redis-db13");
    std::string scope = "13";
    (void)engine::nosql::run_nosql_script({std::nullopt, *live.open().engine, "FLUSHDB", scope, 10});
    std::string script;
    // These 12 keys and the 2500 below make the 2512 that the later checks expect, which holds
    // only because the database was flushed first.
    for (int i = 0; i < 12; ++i) {
        script += fmt::format("SET {}:user:{} v\n", prefix, i);
    }
    script += fmt::format("EXPIRE {}:user:3 120\n", prefix);
    // Enough keys that one SCAN page cannot hold them all.
    script += "MSET";
    for (int i = 0; i < 2500; ++i) {
        script += fmt::format(" {}:bulk:{} v", prefix, i);
    }
    script += "\n";
    ASSERT_FALSE(engine::nosql::run_nosql_script({std::nullopt, *live.open().engine, script, scope, 10}).empty());

    live.state.flags.set(connection_node_id("redis"), true);
    // The scripts reach the database by the scope "13", while the tree knows it as the node
    // "db13"; opening that node makes load() ask for its keys.
    live.state.flags.set(schema_node_id("redis", "db13"), true);
    const auto& rows = live.load();
    const auto& tree = live.open().key_trees.at(13);
    ASSERT_TRUE(tree) << tree.error();
    EXPECT_EQ(tree->keys.size(), 2512U);
    EXPECT_FALSE(tree->truncated);
    // The user: and bulk: keys share the first part of their names, so one group node for that
    // prefix counts all 2512.
    EXPECT_TRUE(std::any_of(rows.key_nodes.begin(), rows.key_nodes.end(), [&](const KeyNode& n) {
        return !n.is_key && n.prefix == prefix + ":" && n.key_count == 2512;
    }));
    // The key was given 120 seconds to live; asking for more than 100 leaves 20 seconds for the
    // loading.
    EXPECT_TRUE(std::any_of(tree->keys.begin(), tree->keys.end(),
                            [&](const auto& k) { return k.key == prefix + ":user:3" && k.ttl && *k.ttl > 100; }));
    // The server's own counts come with every key-tree load, and the label takes them.
    ASSERT_TRUE(live.wait([&] { return live.open().key_counts.has_value(); }));
    EXPECT_EQ(live.open().key_counts->at(13), 2512U);
    EXPECT_EQ(redis_count_label(live.open(), "db13"), "2512 clés");

    // A cap below the key count stops the scan and says so.
    const auto job = app::job_key_tree(live.open().engine, "redis", 13, 1, 5);
    // The job is run directly on this thread and its event is read here, so the app's own key tree
    // stays as it was loaded.
    auto event = std::get<worker::KeyTree>(job({}));
    ASSERT_TRUE(event.result) << event.result.error();
    // SCAN hands out keys in batches, so the result may exceed the cap of 5 and only a lower bound
    // is exact. A cursor other than 0 means that the server still has keys to scan.
    EXPECT_GE(event.result->keys.size(), 5U);
    EXPECT_LT(event.result->keys.size(), 2512U);
    EXPECT_NE(event.result->cursor, 0U);
    (void)engine::nosql::run_nosql_script({std::nullopt, *live.open().engine, "FLUSHDB", scope, 10});
}


// A table opened from the explorer: its tab pages, filters and sorts, takes two cell edits
// and a deletion in one submit, and in manual mode rolls them back.
TEST(ExplorerServers, TableOpenedFromTheTreePagesSubmitsAndRollsBack) {
    QL_REQUIRE_SERVER_ENV(host, "QL_TEST_PG_HOST");
    const auto c = server_connection("pg", cfg::DbType::Postgres, "QL_TEST_PG", host);
    const std::string table = fmt::format("ql_tab_{}", ::getpid());
    Live live(c);
    live.connect();
    const auto& handle = *live.open().engine;
    run_sql(handle, fmt::format("drop table if exists {}", table));
    run_sql(handle, fmt::format("create table {} (id int primary key, name text, n int)", table));
    // Row g is (g, 'r' and g, g * 10), so id 700 has the name r700 and n 7000. The 700 rows fill
    // one page of 500 and part of a second.
    run_sql(handle, fmt::format("insert into {} select g, 'r' || g, g * 10 from generate_series(1, 700) g", table));
    // Counts through the connection's ordinary handle and not through the transaction's
    // connection, so it sees committed rows only. An error comes back as the text, which then
    // shows in the failed comparison.
    const auto rows = [&](const std::string& where) {
        auto r = engine::ops::run_single_statement(std::nullopt, handle,
                                                   fmt::format("select count(*) from {} where {}", table, where), {});
        return r ? std::string(r->rows[0][0]) : r.error();
    };

    apply_explorer_action(*live.app, live.state, {}, action::OpenTable{"pg", "public." + table, table});
    ASSERT_EQ(live.app->data_tabs.size(), 1U);
    const app::TabId id = live.app->data_tabs.begin()->first;
    auto& state = live.app->data_tabs.at(id);
    // The tab is at rest when no load, count or submit is running. Each request is followed by
    // this wait, because the next step reads or edits the page that the request brings.
    const auto settled = [&] {
        const auto* tab = live.app->find_tab(id);
        return tab != nullptr && !tab->slots[worker::Slot::Load] && !tab->slots[worker::Slot::Count] &&
               !tab->slots[worker::Slot::Submit];
    };
    ASSERT_TRUE(live.wait(settled));
    ASSERT_TRUE(state.loaded) << state.error.value_or("");
    EXPECT_EQ(state.loaded->rows.size(), 500U);
    EXPECT_EQ(tabs::page_label(state), "page 1 / 2");

    state.where_input = " n > 6000 ";
    app::request_table_change(*live.app, id, tabs::change::ApplyFilter{});
    ASSERT_TRUE(live.wait(settled));
    // n is ten times the id, so n > 6000 keeps the ids 601 to 700, which are 100 rows.
    EXPECT_EQ(state.row_count, 100U);
    app::request_table_change(*live.app, id, *tabs::sort_by_header(state, 0));
    ASSERT_TRUE(live.wait(settled));
    // A second click on the same header turns the order to descending. It has to follow the
    // settled first sort, and it puts id 700 in row 0.
    app::request_table_change(*live.app, id, *tabs::sort_by_header(state, 0));
    ASSERT_TRUE(live.wait(settled));
    EXPECT_EQ(state.applied_order, "\"id\" DESC");
    EXPECT_EQ(state.loaded->rows[0][0], "700");

    // Two cells and a deleted row, in one submit.
    grid::set_cell_value(state.grid, *state.loaded, grid::RowKind::Row, 0, 1, "first");
    // With the descending order, rows 0, 1 and 2 are the ids 700, 699 and 698. Columns count from
    // zero, so 1 is `name` and 2 is `n`. The checks after the submit rely on this mapping.
    grid::set_cell_value(state.grid, *state.loaded, grid::RowKind::Row, 1, 2, "-1");
    grid::delete_grid_row(state.grid, {grid::RowKind::Row, 2});
    ASSERT_TRUE(app::submit_table(*live.app, id));
    ASSERT_TRUE(live.wait(settled));
    EXPECT_EQ(live.app->status_text, "3 modification(s) appliquée(s)");
    EXPECT_EQ(rows("id = 700 and name = 'first'"), "1");
    EXPECT_EQ(rows("id = 699 and n = -1"), "1");
    EXPECT_EQ(rows("id = 698"), "0");

    // Manual mode: the same kind of edit, rolled back, leaves the table as it was.
    app::set_transaction_mode(*live.app, "pg", 1);
    // The switch to manual mode is completed by a later event, so the edit waits for the mode
    // itself.
    ASSERT_TRUE(live.wait([&] { return live.open().tx_mode == app::TxMode::Manual; })) << live.app->status_text;
    ASSERT_TRUE(live.wait(settled));
    grid::set_cell_value(state.grid, *state.loaded, grid::RowKind::Row, 0, 1, "in transaction");
    ASSERT_TRUE(app::submit_table(*live.app, id));
    ASSERT_TRUE(live.wait(settled));
    EXPECT_EQ(live.app->status_text, "1 modification(s) appliquée(s) (en attente de Commit)");
    EXPECT_EQ(state.loaded->rows[0][1], "in transaction") << "the page reads inside the transaction";
    // The tab shows the new value while the ordinary handle still finds none: the edit is
    // submitted but not committed.
    EXPECT_EQ(rows("name = 'in transaction'"), "0");
    app::set_transaction_mode(*live.app, "pg", 0);
    EXPECT_EQ(live.open().tx_mode, app::TxMode::Manual) << "a transaction holding statements is not given up";
    // The number 3 rolls back and 2, used further down, commits, while 0 and 1 choose the
    // automatic and the manual mode. The connection stays in manual mode after the rollback.
    app::set_transaction_mode(*live.app, "pg", 3);
    ASSERT_TRUE(live.wait([&] { return !live.open().tx_ending; }));
    ASSERT_TRUE(live.wait(settled));
    EXPECT_EQ(live.app->status_text, "pg : Rollback, 1 instruction(s) annulée(s)");
    EXPECT_EQ(state.loaded->rows[0][1], "first") << "the tab was reloaded after the rollback";
    EXPECT_EQ(rows("name = 'in transaction'"), "0");
    EXPECT_EQ(rows("id = 700 and name = 'first'"), "1");

    // The server ends the session under the transaction: the Commit reports the loss.
    grid::set_cell_value(state.grid, *state.loaded, grid::RowKind::Row, 0, 1, "lost");
    ASSERT_TRUE(app::submit_table(*live.app, id));
    ASSERT_TRUE(live.wait(settled));
    // The backend id must be read on the transaction's own connection; the ordinary handle would
    // name another session, and the wrong one would be ended.
    auto pid = engine::ops::read_in_transaction(
        *live.open().tx_connection,
        [](const engine::db::DbConnection& on,
           std::stop_token s) -> std::expected<engine::records::QueryResult, std::string> {
            auto r = engine::db::execute_query(std::nullopt, on, "select pg_backend_pid()", s);
            return r ? std::expected<engine::records::QueryResult, std::string>(std::move(*r))
                     : std::unexpected(r.error().text);
        },
        {});
    ASSERT_TRUE(pid) << pid.error();
    run_sql(handle, fmt::format("select pg_terminate_backend({})", pid->rows[0][0]));
    app::set_transaction_mode(*live.app, "pg", 2);
    ASSERT_TRUE(live.wait([&] { return !live.open().tx_ending; }));
    // Only the start of the message is compared, as the reason that follows may vary.
    EXPECT_NE(live.app->status_text.find("pg : Commit en échec : Connexion perdue"), std::string::npos)
        << live.app->status_text;
    // PostgreSQL discards an open transaction when its session ends, so the submitted edit never
    // reaches the table.
    EXPECT_EQ(rows("name = 'lost'"), "0");
    // The same request was refused while a transaction held statements; now that none is left, it
    // takes effect at once.
    app::set_transaction_mode(*live.app, "pg", 0);
    EXPECT_EQ(live.open().tx_mode, app::TxMode::Automatic);
    run_sql(handle, fmt::format("drop table {}", table));
}

}  // namespace
}  // namespace ql::gui::explorer
