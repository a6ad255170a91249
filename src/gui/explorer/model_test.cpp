/*
 * Checks the explorer's row model without drawing anything. A fixture owns the configuration, open
 * connections, errors, flags and filter that the model reads, and turns the built rows into
 * indented text, so that an expectation reads like the tree on screen. A typical test sets flags
 * by node id, changes the inputs step by step and compares the lines after each step, so the order
 * of the statements inside a test matters. The remaining tests count the rebuilds of the row
 * cache, move flags along with renamed or deleted folders, and check path helpers and Redis count
 * labels.
 */
#include "gui/explorer/model.hpp"

#include "engine/nosql/redis/bytes_text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ql::gui::explorer {
namespace {

namespace cfg = engine::config;

// Without a folder the connection sits at the root of the tree, which the tests see as a row with
// no indent.
ConnectionConfig saved(std::string name, cfg::DbType type = cfg::DbType::Postgres,
                       std::optional<std::string> folder = std::nullopt) {
    ConnectionConfig c;
    c.name = std::move(name);
    c.db_type = type;
    c.folder = std::move(folder);
    return c;
}

// Details, key trees and counts stay at their defaults, so a connection opened here looks as if
// nothing below its table list has been loaded yet. Tests add those entries themselves.
app::OpenConnection opened(const ConnectionConfig& config, std::vector<engine::ops::TableGroup> tables) {
    app::OpenConnection open;
    open.config = config;
    open.tables = std::move(tables);
    return open;
}

// Gives the sections different sizes: three columns, one foreign key and one index. The test that
// uses it expects 2 in the keys section, so that section lists one key besides the foreign key.
engine::db::TableStructure orders_structure() {
    engine::db::TableStructure s;
    s.columns = {{"id", "integer", false, true}, {"customer", "integer", true, false}, {"note", "text", true, false}};
    s.foreign_keys = {{"fk_customer", {"customer"}, "public.customers", {"id"}}};
    s.indexes = {{"orders_pkey", {"id"}, true, true}};
    return s;
}


// A fixture holding every input of the row model, and the rows as readable lines.
struct Explorer {
    cfg::AppConfig config;
    // Keyed by connection name, and so are the connecting set and the errors. Rows refer to
    // connections by their index in the configuration, and describe() goes from that index to the
    // name and then to this map.
    std::map<std::string, app::OpenConnection> open;
    std::set<std::string> connecting;
    std::unordered_map<std::string, std::string> errors;
    ExplorerFlags flags;
    std::string filter;
    // Raised by hand in the cache test to stand for a change that the other inputs do not show.
    std::uint64_t revision = 0;

    // The inputs hold the addresses of this fixture's members, so the fixture has to outlive them.
    // Most tests ask for fresh inputs before each build.
    ExplorerInputs inputs() const {
        return ExplorerInputs{&config, &open, &connecting, &errors, &flags, filter, revision};
    }

    // Builds the rows anew on each call and so reflects whatever was changed just before. Each
    // depth level adds two spaces: a table at depth 2 starts with four.
    std::vector<std::string> lines() const {
        const auto rows = build_explorer_rows(inputs());
        std::vector<std::string> out;
        for (const auto& r : rows.rows) {
            out.push_back(std::string(r.depth * 2, ' ') + describe(rows, r));
        }
        return out;
    }

    // Needs the whole row set as well as the row, because folder paths and key nodes are stored
    // beside the rows and a row carries just an index into them.
    std::string describe(const ExplorerRows& rows, const ExplorerRow& r) const {
        const std::string state = r.open ? "+" : "-";
        const auto& c = config.connections[r.connection];
        // A lambda, so that the lookup runs only for schema rows. Folder, placeholder and error
        // rows can belong to no open connection, and at() would throw for them.
        const auto schema = [&] { return open.at(c.name).tables[r.schema].name; };
        switch (r.kind) {
            case RowKind::Folder:
                return fmt::format("{}folder {} ({})", state, rows.folder_paths[r.index], *r.count);
            case RowKind::Connection:
                return fmt::format("{}conn {}", state, c.name);
            case RowKind::Placeholder:
                return std::string(r.text);
            case RowKind::ConnectionError:
                return fmt::format("error {}", c.name);
            case RowKind::Schema:
                // A schema row may have no count, as for a Redis database whose keys are not
                // loaded; it prints as "-", which keeps it apart from a real 0.
                return fmt::format("{}schema {} ({}){}", state, schema(),
                                   r.count ? fmt::format("{}", *r.count) : "-", r.hidden ? " hidden" : "");
            case RowKind::Table:
                return fmt::format("{}table {}", state, open.at(c.name).tables[r.schema].tables[r.table]);
            case RowKind::Loading:
                return "loading";
            case RowKind::TableDetailsError:
                return "details error";
            case RowKind::Section:
                // Sections print as their enum number. The expectations below use 0 for columns, 1
                // for keys and 2 for indexes.
                return fmt::format("{}section {} ({})", state, static_cast<int>(r.section), *r.count);
            case RowKind::SectionItem:
                return fmt::format("item {}", r.index);
            case RowKind::SectionUnavailable:
                return fmt::format("unavailable {}", static_cast<int>(r.section));
            case RowKind::KeyGroup:
                return fmt::format("{}group {} ({})", state, rows.key_nodes[r.index].name,
                                   rows.key_nodes[r.index].key_count);
            case RowKind::Key:
                return fmt::format("key {}", rows.key_nodes[r.index].name);
            case RowKind::KeysError:
                return "keys error";
            case RowKind::KeysTruncated:
                return "keys truncated";
        }
        return "?";
    }
};

using Lines = std::vector<std::string>;

engine::nosql::redis::KeyInfo key(std::string name) {
    engine::nosql::redis::KeyInfo k;
    k.key = std::move(name);
    return k;
}

TEST(ExplorerRows, FoldersAndConnectionsFollowTheirFlagsAndDefaults) {
    Explorer e;
    // Neither A nor A/B is listed in the configured folders: their rows come from the paths of the
    // connections alone.
    e.config.connections = {saved("pg", cfg::DbType::Postgres, "A/B"), saved("lite", cfg::DbType::SQLite, "A"),
                            saved("root")};
    // The opposite case, a folder that exists only in the configured list. It gets a row with a
    // count of 0.
    e.config.folders = {"Empty"};
    // Folders default to open, connections to closed; counts take nested folders in.
    EXPECT_EQ(e.lines(), (Lines{"+folder A (2)", "  +folder A/B (1)", "    -conn pg", "  -conn lite",
                                "+folder Empty (0)", "-conn root"}));

    // Closing A removes its whole subtree from the rows, but its count stays 2: pg through A/B,
    // plus lite.
    e.flags.set(folder_node_id("A"), false);
    EXPECT_EQ(e.lines(), (Lines{"-folder A (2)", "+folder Empty (0)", "-conn root"}));

    // Open by flag but neither open nor connecting: closed. Connecting: one placeholder.
    e.flags.set(connection_node_id("root"), true);
    EXPECT_EQ(e.lines().back(), "-conn root");
    // The flag set above takes effect now: the row opens as soon as the connection is being made.
    e.connecting.insert("root");
    EXPECT_EQ(e.lines(), (Lines{"-folder A (2)", "+folder Empty (0)", "+conn root", "  Connexion…"}));

    // A failed connection shows its error line below a closed row.
    e.connecting.clear();
    // The open flag of root is still set here, yet the row is drawn closed, because the connection
    // is neither open nor connecting any more.
    e.errors["root"] = "refused";
    EXPECT_EQ(e.lines(), (Lines{"-folder A (2)", "+folder Empty (0)", "-conn root", "  error root"}));
}

TEST(ExplorerRows, OpenConnectionsShowSchemasByVisibilityAndCount) {
    struct Case {
        std::vector<engine::ops::TableGroup> tables;
        std::vector<std::string> hidden;
        bool show_hidden = false;
        Lines expected;
    };
    // A schema opens without a flag when it is the only visible one. With public and sales both
    // visible, both stay closed; hiding public leaves sales alone, so sales opens. Showing the
    // hidden schemas makes them count as visible again, so in the last case two are shown and
    // neither opens.
    const std::vector<Case> cases = {
        {{}, {}, false, {"+conn pg", "  Aucune table"}},
        // The only visible schema opens by default.
        {{{"public", {"a", "b"}}}, {}, false, {"+conn pg", "  +schema public (2)", "    -table a", "    -table b"}},
        {{{"public", {"a"}}, {"sales", {}}}, {}, false, {"+conn pg", "  -schema public (1)", "  -schema sales (0)"}},
        {{{"public", {"a"}}, {"sales", {"o"}}}, {"public"}, false, {"+conn pg", "  +schema sales (1)", "    -table o"}},
        {{{"public", {"a"}}}, {"public"}, false, {"+conn pg", "  Tous les schémas sont masqués"}},
        {{{"public", {"a"}}, {"x", {}}}, {"public", "x"}, true,
         {"+conn pg", "  -schema public (1) hidden", "  -schema x (0) hidden"}},
    };
    // Each case gets its own fixture, so flags from one case cannot open rows in the next.
    for (const auto& c : cases) {
        Explorer e;
        e.config.connections = {saved("pg")};
        // Set before opened() takes its copy of the configuration, so that the open connection and
        // the configured one agree on the hidden schemas.
        e.config.connections[0].hidden_schemas = c.hidden;
        e.open["pg"] = opened(e.config.connections[0], c.tables);
        e.flags.set(connection_node_id("pg"), true);
        if (c.show_hidden) {
            e.flags.set(show_hidden_node_id("pg"), true);
        }
        EXPECT_EQ(e.lines(), c.expected);
    }
}

TEST(ExplorerRows, AFilterKeepsOnlyMatchingTablesOfOpenConnectionsAndNeverChangesFlags) {
    Explorer e;
    // No flag opens any of these connections. Under the filter shop opens by itself, hr goes
    // because "people" does not match, and closed goes because its tables are not known. The count
    // of Clients still includes closed, hence 2, while the schema counts cover just the matching
    // tables.
    e.config.connections = {saved("shop", cfg::DbType::Postgres, "Clients/EU"), saved("hr", cfg::DbType::Postgres, "HR"),
                            saved("closed", cfg::DbType::Postgres, "Clients")};
    e.open["shop"] = opened(e.config.connections[0], {{"public", {"Orders", "items"}}, {"arch", {"old_orders"}}});
    e.open["hr"] = opened(e.config.connections[1], {{"public", {"people"}}});
    e.flags.set(folder_node_id("Clients"), false);

    // Taken before filtering, to show further down that clearing the filter brings back the same
    // rows, the closed Clients folder included.
    const Lines unfiltered = e.lines();
    e.filter = "  ORD\u00a0";  // trimmed of Unicode white space, compared case-insensitively
    EXPECT_EQ(e.lines(), (Lines{"+folder Clients (2)", "  +folder Clients/EU (1)", "    +conn shop",
                                "      +schema public (1)", "        -table Orders", "      +schema arch (1)",
                                "        -table old_orders"}));
    e.filter.clear();
    EXPECT_EQ(e.lines(), unfiltered);
    EXPECT_EQ(unfiltered.front(), "-folder Clients (2)");
}

TEST(ExplorerRows, AnOpenedTableLoadsItsDetailsOnceThenShowsItsSections) {
    Explorer e;
    e.config.connections = {saved("pg")};
    e.open["pg"] = opened(e.config.connections[0], {{"public", {"orders"}}});
    e.flags.set(connection_node_id("pg"), true);
    e.flags.set(table_node_id("pg", "public", "orders"), true);

    // Kept in a variable because the test needs the load requests of this build, which lines()
    // does not return.
    auto rows = build_explorer_rows(e.inputs());
    EXPECT_EQ(e.lines().back(), "      loading");
    ASSERT_EQ(rows.detail_requests.size(), 1U);
    // The quoted, qualified name is the key for both the loading marks and the loaded details;
    // another spelling would make the table look as if it were not loaded.
    EXPECT_EQ(rows.detail_requests[0].second, "\"public\".\"orders\"");

    // While it loads, no second request.
    e.open["pg"].details_loading["\"public\".\"orders\""] = 7;
    EXPECT_TRUE(build_explorer_rows(e.inputs()).detail_requests.empty());

    auto details = orders_structure();
    // The structure keeps its index as well as the error, so the open section is expected to show
    // the item and then the unavailable line.
    details.indexes_error = "no permission";
    e.open["pg"].details_loading.clear();
    e.open["pg"].table_details["\"public\".\"orders\""] = details;
    // Section flags belong to one table of one schema. The columns section gets none and therefore
    // stays closed in the expected lines.
    e.flags.set(section_node_id("pg", "public", "orders", ExplorerSection::Keys), true);
    e.flags.set(section_node_id("pg", "public", "orders", ExplorerSection::Indexes), true);
    EXPECT_EQ(e.lines(), (Lines{"+conn pg", "  +schema public (1)", "    +table orders", "      -section 0 (3)",
                                "      +section 1 (2)", "        item 0", "        item 1", "      +section 2 (1)",
                                "        item 0", "        unavailable 2"}));
    EXPECT_TRUE(build_explorer_rows(e.inputs()).detail_requests.empty());

    // A failed load sits in the same map as a finished one, as an error value, and replaces the
    // sections with a single error line.
    e.open["pg"].table_details["\"public\".\"orders\""] = std::unexpected(std::string("gone"));
    EXPECT_EQ(e.lines().back(), "      details error");
}

TEST(ExplorerRows, MongoCollectionsHaveFieldsAndIndexesOnly) {
    Explorer e;
    e.config.connections = {saved("mg", cfg::DbType::MongoDB)};
    e.open["mg"] = opened(e.config.connections[0], {{"app", {"users"}}});
    e.flags.set(connection_node_id("mg"), true);
    e.flags.set(table_node_id("mg", "app", "users"), true);
    engine::db::TableStructure fields;
    fields.columns = {{"_id", "objectId", false, true}, {"age", "int", true, false}};
    // The key comes from the function that the panel uses for its own lookup, so the test does not
    // depend on how names are quoted for this engine.
    e.open["mg"].table_details[qualified_table_name(e.open["mg"], "app", "users")] = fields;
    // There is no section 1 although _id is marked as a key, and the index section appears even
    // with nothing in it.
    EXPECT_EQ(e.lines(), (Lines{"+conn mg", "  +schema app (1)", "    +table users", "      -section 0 (2)",
                                "      -section 2 (0)"}));
}

TEST(ExplorerRows, RedisDatabasesShowKeyTreesWithTheirStates) {
    using engine::nosql::redis::KeyInfo;
    Explorer e;
    e.config.connections = {saved("rd", cfg::DbType::Redis)};
    // The name "odd" does not give a database number. Its row opens but has no loading line below
    // it and asks for no keys.
    e.open["rd"] = opened(e.config.connections[0], {{"db0", {}}, {"db1", {}}, {"odd", {}}});
    e.flags.set(connection_node_id("rd"), true);
    e.flags.set(schema_node_id("rd", "db0"), true);
    e.flags.set(schema_node_id("rd", "db1"), true);
    e.flags.set(schema_node_id("rd", "odd"), true);

    auto rows = build_explorer_rows(e.inputs());
    EXPECT_EQ(e.lines(), (Lines{"+conn rd", "  +schema db0 (-)", "    loading", "  +schema db1 (-)", "    loading",
                                "  +schema odd (-)"}));
    // Each pair is the connection's index in the configuration and the database number.
    EXPECT_EQ(rows.key_tree_requests, (std::vector<std::pair<std::uint32_t, std::uint8_t>>{{0, 0}, {0, 1}}));

    // An empty tree means loaded with no keys, unlike a missing entry, which means not loaded. So
    // the count turns from "-" into 0 and the loading line becomes a placeholder.
    e.open["rd"].key_trees[0] = app::RedisKeyTree{};
    e.open["rd"].key_trees[1] = app::RedisKeyTree{{key("user:1"), key("user:2"), key("plain")}, true};
    // A group's id uses its full prefix, separator included, so "user" alone would address another
    // node.
    e.flags.set(key_group_node_id("rd", "db1", "user:"), true);
    EXPECT_EQ(e.lines(), (Lines{"+conn rd", "  +schema db0 (0)", "    Aucune clé", "  +schema db1 (3)",
                                "    +group user: (2)", "      key 1", "      key 2", "    key plain",
                                "    keys truncated", "  +schema odd (-)"}));

    // A filter opens the groups that hold matching keys and drops databases without one.
    e.filter = "2";
    // The group count falls to 1, the matching keys, while the database keeps its total of 3. The
    // truncation line stays under a filter too.
    EXPECT_EQ(e.lines(), (Lines{"+conn rd", "  +schema db1 (3)", "    +group user: (1)", "      key 2",
                                "    keys truncated"}));

    e.filter.clear();
    e.open["rd"].key_trees[0] = std::unexpected(std::string("NOPERM"));
    EXPECT_EQ(e.lines()[2], "    keys error");
}

TEST(ExplorerRows, DepthStopsAt255) {
    using engine::nosql::redis::KeyInfo;
    Explorer e;
    e.config.connections = {saved("rd", cfg::DbType::Redis)};
    std::string deep;
    // Makes 300 nested groups. With the connection at depth 0 and the database at depth 1, the
    // groups start at depth 2 and the key would lie at depth 302.
    for (int i = 0; i < 300; ++i) {
        deep += "a:";
    }
    deep += "leaf";
    e.open["rd"] = opened(e.config.connections[0], {{"db0", {}}});
    e.open["rd"].key_trees[0] = app::RedisKeyTree{{key(deep)}, false};
    e.filter = "leaf";  // opens every group on the way
    const auto rows = build_explorer_rows(e.inputs());
    ASSERT_GT(rows.rows.size(), 300U);
    // With no folder above the connection and one child per level, the row number equals the depth
    // until the limit is reached.
    EXPECT_EQ(rows.rows[10].depth, 10);
    // Held at the limit instead of wrapping round: 302 kept modulo 256 would give 46 and put the
    // key far to the left of its group.
    EXPECT_EQ(rows.rows.back().depth, 255);
    EXPECT_EQ(rows.rows.back().kind, RowKind::Key);
}

TEST(ExplorerCache, RebuildsOnlyWhenAnInputChanges) {
    Explorer e;
    e.config.connections = {saved("pg")};
    e.open["pg"] = opened(e.config.connections[0], {{"public", {"orders"}}});
    ExplorerCache cache;
    (void)cache.update(e.inputs());
    (void)cache.update(e.inputs());
    EXPECT_EQ(cache.rebuilds, 1U);

    // The changes build on each other in this order, each applied to the state the previous one
    // left. Erasing the open connection at the end has to be noticed without a new revision
    // number.
    const std::vector<std::function<void()>> changes = {
        [&] { e.filter = "o"; },
        [&] { e.filter = " o "; },  // trims to the same filter: no rebuild
        [&] { e.flags.set(connection_node_id("pg"), true); },
        [&] { e.revision++; },
        [&] { e.config.connections[0].folder = "X"; },
        [&] { e.config.connections[0].hidden_schemas = {"public"}; },
        [&] { e.config.folders.push_back("Y"); },
        [&] { e.connecting.insert("pg"); },
        [&] { e.errors["pg"] = "x"; },
        [&] { e.open.erase("pg"); },
    };
    // Running totals after the first build, not single steps. The repeated 2 is the filter that
    // differs only in spaces.
    const std::vector<std::uint64_t> expected = {2, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    for (std::size_t i = 0; i < changes.size(); ++i) {
        changes[i]();
        (void)cache.update(e.inputs());
        EXPECT_EQ(cache.rebuilds, expected[i]) << "change " << i;
    }
}

TEST(ExplorerFolders, FlagsFollowMovesRenamesAndDeletions) {
    const std::vector<std::string> folders = {"A", "A/B", "A/B/D", "AB", "Z"};
    ExplorerFlags flags;
    flags.set(folder_node_id("A"), false);
    flags.set(folder_node_id("A/B/D"), false);
    flags.set(folder_node_id("AB"), false);
    // The remapping covers A and the paths below it, so A/B/D becomes Q/A/B/D. Matching has to
    // stop at a slash, or AB would move as well.
    move_flags(flags, remap_folder_ids(folders, "A", "Q/A"));
    EXPECT_EQ(flags.get(folder_node_id("Q/A")), false);
    EXPECT_EQ(flags.get(folder_node_id("Q/A/B/D")), false);
    EXPECT_EQ(flags.get(folder_node_id("A")), std::nullopt);
    EXPECT_EQ(flags.get(folder_node_id("AB")), false);  // a sibling sharing the prefix stays

    // Swapped names: every old entry goes before any new one is written.
    ExplorerFlags swap;
    swap.set(folder_node_id("X"), false);
    swap.set(folder_node_id("Y"), true);
    // Moving the entries one at a time would lose a value: X's false would overwrite Y's true, and
    // the second move would then carry that false back to X.
    move_flags(swap, {{folder_node_id("X"), folder_node_id("Y")}, {folder_node_id("Y"), folder_node_id("X")}});
    EXPECT_EQ(swap.get(folder_node_id("Y")), false);
    EXPECT_EQ(swap.get(folder_node_id("X")), true);

    // Deleting A/B moves A/B/D up to A/D; the deleted folder's own flag is not carried.
    ExplorerFlags del;
    del.set(folder_node_id("A/B"), false);
    del.set(folder_node_id("A/B/D"), true);
    const auto before = del.revision;
    // Pairs are made for what lies below A/B and not for A/B itself, so its old flag is still
    // found under the old id.
    move_flags(del, moved_up_folder_ids(folders, "A/B"));
    EXPECT_EQ(del.get(folder_node_id("A/D")), true);
    EXPECT_EQ(del.get(folder_node_id("A/B")), false);
    EXPECT_GT(del.revision, before);
}

TEST(ExplorerFolders, PathHelpers) {
    EXPECT_EQ(join_folder_path("", "B"), "B");
    EXPECT_EQ(join_folder_path("A", "B"), "A/B");
    EXPECT_EQ(folder_hover_text("sales/eu/prod"), "sales › eu › prod");
    std::vector<ConnectionConfig> connections = {saved("a", cfg::DbType::Postgres, " X / Y "),
                                                 saved("b", cfg::DbType::Postgres, "bad//"), saved("c")};
    EXPECT_EQ(folder_path_of_connection(connections, "a"), "X/Y");
    EXPECT_EQ(folder_path_of_connection(connections, "c"), "");
    // An unknown connection and one at the root both give an empty path; a caller cannot tell them
    // apart from this result.
    EXPECT_EQ(folder_path_of_connection(connections, "nobody"), "");
    std::vector<std::string> names = {"a"};
    push_unique_name(names, "a");
    push_unique_name(names, "b");
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

TEST(ExplorerRows, RedisCountLabels) {
    using engine::nosql::redis::KeyInfo;
    app::OpenConnection open;
    struct Case {
        // Key totals by database number. No value means the totals are not known, which differs
        // from a map that leaves a database out.
        std::optional<std::map<std::uint8_t, std::uint64_t>> info;
        std::optional<app::RedisKeyTree> tree;
        std::string schema;
        std::string expected;
    };
    // Known totals give an exact number. Without them the loaded tree is counted, with a "+" when
    // it was cut short, since there are then at least that many keys. With neither, or with a name
    // that is no database, the label is empty.
    const std::vector<Case> cases = {
        {std::map<std::uint8_t, std::uint64_t>{{0, 1}}, std::nullopt, "db0", "1 clé"},
        {std::map<std::uint8_t, std::uint64_t>{{0, 12}}, std::nullopt, "db0", "12 clés"},
        // Not listed by INFO: zero keys, plural by the rule ("s" unless exactly 1).
        {std::map<std::uint8_t, std::uint64_t>{{0, 12}}, std::nullopt, "db3", "0 clés"},
        {std::nullopt, app::RedisKeyTree{std::vector<KeyInfo>(5000), true}, "db0", "+5000 clés"},
        {std::nullopt, app::RedisKeyTree{std::vector<KeyInfo>(1), false}, "db0", "1 clé"},
        {std::nullopt, std::nullopt, "db0", ""},
        {std::nullopt, app::RedisKeyTree{}, "notadb", ""},
    };
    for (const auto& c : cases) {
        open.key_counts = c.info;
        // The connection is shared by the cases, so a tree left over from the previous one would
        // change the label of the next.
        open.key_trees.clear();
        if (c.tree) {
            open.key_trees[0] = *c.tree;
        }
        EXPECT_EQ(redis_count_label(open, c.schema), c.expected) << c.schema;
    }
}

}  // namespace
}  // namespace ql::gui::explorer
