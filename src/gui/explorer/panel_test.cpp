#include "gui/explorer/panel.hpp"

#include "gui/explorer/testing.hpp"
#include "gui/widgets/headless.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ql::gui::explorer {
namespace {

using testing::ExplorerHarness;
namespace cfg = engine::config;

// The explorer panel drawn headless in a left panel of its own.
struct PanelHarness : ExplorerHarness {
    widgets::HeadlessUi ui{ImVec2(400.0F, 600.0F)};
    PanelGeometry geometry;
    testing::FakeFileDialogs files;

    void frame() {
        ui.frame([&](widgets::Ui& u) {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(320, 600));
            ImGui::Begin("explorer", nullptr, ImGuiWindowFlags_NoDecoration);
            show_explorer_panel(u, *app, state, ExplorerEnv{&ui.clipboard(), &files}, &geometry);
            ImGui::End();
        });
    }

    // Where the name of the n-th row of that kind was drawn.
    ImVec2 label_of(RowKind kind, int nth = 0) {
        for (const auto& row : state.cache.rows->rows) {
            if (row.kind == kind && nth-- == 0) {
                return geometry.labels.at(explorer_row_id(row));
            }
        }
        ADD_FAILURE() << "no such row";
        return {};
    }

    void click(ImVec2 at) {
        ui.move(at);
        frame();
        ui.button(0, true);
        frame();
        ui.button(0, false);
    }

    // Presses at `from`, moves in steps to `to` and releases there.
    void drag(ImVec2 from, ImVec2 to, const std::function<void()>& before_release = {}) {
        ui.move(from);
        frame();
        ui.button(0, true);
        frame();
        for (int i = 1; i <= 6; ++i) {
            const float t = static_cast<float>(i) / 6.0F;
            ui.move(ImVec2(from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t));
            frame();
        }
        frame();
        if (before_release) {
            before_release();
        }
        ui.button(0, false);
        frame();
        frame();
    }
};

TEST(ExplorerPanel, DraggingMovesConnectionsAndFoldersAndRefusesWhatCannotMove) {
    PanelHarness h;
    h.storage.config.folders = {"X", "Y"};
    h.storage.config.connections = {testing::connection("inx", "X"), testing::connection("root")};
    h.reload();
    h.frame();
    h.frame();

    // A connection inside X: the root zone shows while it is dragged; dropping there moves it.
    bool zone = false;
    h.drag(h.label_of(RowKind::Connection, 0), ImVec2(160, 20), [&] { zone = h.geometry.root_zone_shown; });
    EXPECT_TRUE(zone);
    EXPECT_EQ(h.app->config.connections[0].folder, std::nullopt);
    EXPECT_EQ(h.saves(), 1U);

    // A root connection shows no root zone; dropped on folder Y it goes there.
    h.frame();
    h.drag(h.label_of(RowKind::Connection, 1), h.label_of(RowKind::Folder, 1),
           [&] { zone = h.geometry.root_zone_shown; });
    EXPECT_FALSE(zone);
    EXPECT_EQ(h.app->config.connections[1].folder, "Y");

    // Folder X onto folder Y: X becomes Y/X. Then Y onto Y/X (inside itself) is refused.
    h.frame();
    h.drag(h.label_of(RowKind::Folder, 0), h.label_of(RowKind::Folder, 1));
    EXPECT_TRUE(engine::config::folder_exists(h.app->config, "Y/X"));
    EXPECT_EQ(h.saves(), 3U);
    h.frame();
    h.drag(h.label_of(RowKind::Folder, 0), h.label_of(RowKind::Folder, 1));
    EXPECT_TRUE(engine::config::folder_exists(h.app->config, "Y/X"));
    EXPECT_EQ(h.saves(), 3U);

    // Released over nothing: nothing happens.
    h.frame();
    h.drag(h.label_of(RowKind::Connection, 0), ImVec2(160, 580));
    EXPECT_EQ(h.saves(), 3U);
    EXPECT_EQ(h.storage.config, h.app->config);
}

TEST(ExplorerPanel, ADropOnAConnectionInAFolderGoesIntoThatFolderAndAHeldDragScrolls) {
    PanelHarness h;
    h.storage.config.folders = {"X"};
    h.storage.config.connections = {testing::connection("a", "X")};
    for (int i = 0; i < 100; ++i) {
        h.storage.config.connections.push_back(testing::connection(fmt::format("root{:03}", i)));
    }
    h.reload();
    h.frame();
    h.frame();
    // root000 dropped on the row of "a", which sits in X.
    h.drag(h.label_of(RowKind::Connection, 1), h.label_of(RowKind::Connection, 0));
    EXPECT_EQ(h.app->config.connections[1].folder, "X");

    // Held near the bottom edge without moving: about 600 points a second.
    h.frame();
    const ImVec2 from = h.label_of(RowKind::Connection, 2);
    h.ui.move(from);
    h.frame();
    h.ui.button(0, true);
    h.frame();
    h.ui.move(ImVec2(from.x, 590.0F));
    h.frame();
    h.frame();
    const float before = h.geometry.scroll;
    for (int i = 0; i < 30; ++i) {
        h.frame();
    }
    const float scrolled = h.geometry.scroll - before;
    EXPECT_NEAR(scrolled, 600.0F * 30.0F / 60.0F, 20.0F);
    h.ui.move(ImVec2(from.x, 300.0F));
    h.frame();
    h.ui.button(0, false);
    h.frame();
}

TEST(ExplorerPanel, ClicksToggleConnectAndTheHeaderAsks) {
    PanelHarness h;
    h.storage.config.connections = {testing::connection("pg")};
    h.reload();
    h.frame();
    h.frame();

    // Opening a closed, disconnected connection opens it and connects it.
    h.click(h.label_of(RowKind::Connection));
    h.frame();
    h.frame();
    EXPECT_EQ(h.state.flags.get(connection_node_id("pg")), true);
    EXPECT_TRUE(h.app->connecting.contains("pg"));
    h.frame();
    // Clicking it again while it connects only closes it.
    const auto spawned = h.spawner.bodies.size();
    h.click(h.label_of(RowKind::Connection));
    h.frame();
    h.frame();
    EXPECT_EQ(h.state.flags.get(connection_node_id("pg")), false);
    EXPECT_EQ(h.spawner.bodies.size(), spawned);

    h.click(h.geometry.new_connection);
    h.frame();
    h.frame();
    // "+" opens a new connection's form at the root.
    ASSERT_TRUE(h.app->modal);
    ASSERT_TRUE(std::holds_alternative<app::ConnectionForm>(*h.app->modal));
    EXPECT_FALSE(std::get<app::ConnectionForm>(*h.app->modal).saved_name);
    EXPECT_EQ(std::get<app::ConnectionForm>(*h.app->modal).folder, "");
    EXPECT_TRUE(h.state.requests.empty());
    h.app->modal.reset();
    // With no open connection the refresh button does nothing.
    h.click(h.geometry.refresh);
    h.frame();
    h.frame();
    EXPECT_EQ(h.spawner.bodies.size(), spawned);
    h.click(h.geometry.new_folder);
    h.frame();
    h.frame();
    ASSERT_TRUE(h.app->modal);
    const auto* folder = std::get_if<app::FolderDialog>(&*h.app->modal);
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->kind, dialogs::FolderDialogKind::Create);
    EXPECT_EQ(folder->context, "");
}

TEST(ExplorerPanel, TheWheelScrollsAHugeList) {
    PanelHarness h;
    h.storage.config.connections = {testing::connection("big")};
    h.reload();
    auto& open = h.app->connections["big"];
    open.config = h.app->config.connections[0];
    for (int s = 0; s < 50; ++s) {
        engine::ops::TableGroup group;
        group.name = fmt::format("schema_{:02}", s);
        for (int t = 0; t < 400; ++t) {
            group.tables.push_back(fmt::format("t{:03}", t));
        }
        h.state.flags.set(schema_node_id("big", group.name), true);
        open.tables.push_back(std::move(group));
    }
    h.state.flags.set(connection_node_id("big"), true);
    h.ui.move(ImVec2(150, 400));
    h.frame();
    h.frame();
    for (int i = 0; i < 3; ++i) {
        h.ui.send(widgets::Wheel{ImVec2(0.0F, -5.0F)});
        h.frame();
    }
    h.frame();
    EXPECT_GT(h.geometry.scroll, 100.0F);
    // Only the rows in view are laid out.
    EXPECT_LT(h.geometry.labels.size(), 40U);
}

// A double click on a table, a collection or a key opens its tab (data, documents in
// find mode, keys with the key selected); a single click on those names opens nothing.
// The truncated key tree's last row opens the keys tab with one click.
TEST(ExplorerPanel, DoubleClicksOpenTablesCollectionsAndKeysSingleClicksDoNothing) {
    PanelHarness h;
    auto pg = testing::connection("pg");
    auto mg = testing::connection("mg");
    mg.db_type = cfg::DbType::MongoDB;
    auto rd = testing::connection("rd");
    rd.db_type = cfg::DbType::Redis;
    h.storage.config.connections = {pg, mg, rd};
    h.reload();
    const auto open = [&](const std::string& name, std::string schema, std::vector<std::string> tables) {
        auto& c = h.app->connections[name];
        c.config = *cfg::find_connection(h.app->config.connections, name);
        c.tables.push_back(engine::ops::TableGroup{std::move(schema), std::move(tables)});
        h.state.flags.set(connection_node_id(name), true);
        return &c;
    };
    open("pg", "public", {"orders"});
    open("mg", "shop", {"orders"});
    engine::nosql::redis::KeyInfo key;
    key.key = "solo";
    open("rd", "db0", {})->key_trees[0] = app::RedisKeyTree{{key}, true};
    h.frame();
    h.frame();

    const auto double_click = [&](ImVec2 at, double start) {
        h.ui.move(at);
        h.frame();
        for (double t : {start, start + 0.08}) {
            h.ui.send(widgets::PointerButton{0, true, {}, widgets::EventTime{t, t}});
            h.ui.send(widgets::PointerButton{0, false, {}, widgets::EventTime{t + 0.02, t + 0.02}});
        }
        for (int i = 0; i < 8; ++i) {
            h.frame();
        }
    };
    struct Case {
        RowKind kind;
        int nth;
        std::function<bool(app::Tab&)> opened;
    };
    // Root connections show by name: mg's collection, then pg's table.
    const std::vector<Case> cases = {
        {RowKind::Table, 0,
         [](app::Tab& t) {
             return t.documents() != nullptr && t.documents()->collection == "orders" &&
                    t.documents()->mode == tabs::DocumentsMode::Documents;
         }},
        {RowKind::Table, 1, [&](app::Tab& t) { return h.app->data_tabs.contains(t.id) && t.connection == "pg"; }},
        {RowKind::Key, 0, [](app::Tab& t) { return t.keys() != nullptr && t.keys()->selected_key == "solo"; }},
    };
    double time = 10.0;
    for (const auto& c : cases) {
        const auto tabs = h.app->tabs.size();
        h.click(h.label_of(c.kind, c.nth));
        for (int i = 0; i < 4; ++i) {
            h.frame();
        }
        EXPECT_EQ(h.app->tabs.size(), tabs) << "a single click opened a tab";
        double_click(h.label_of(c.kind, c.nth), time += 10.0);
        ASSERT_EQ(h.app->tabs.size(), tabs + 1);
        EXPECT_TRUE(c.opened(h.app->tabs[h.app->active])) << h.app->tabs[h.app->active].title;
    }
    // One click on "… 5000 premières clés" brings the keys tab of db0 to the front.
    h.app->active = 0;
    h.click(h.label_of(RowKind::KeysTruncated));
    for (int i = 0; i < 4; ++i) {
        h.frame();
    }
    ASSERT_NE(h.app->tabs[h.app->active].keys(), nullptr);
    EXPECT_EQ(h.app->tabs[h.app->active].keys()->database, 0);
}

// Names too long for the panel end in "…" before what follows them on the line (count,
// engine); short names are drawn whole.
TEST(ExplorerPanel, LongNamesAreCutWithAnEllipsisBeforeWhatFollowsThem) {
    PanelHarness h;
    const std::string long_connection = "production_reporting_warehouse_replica_eu_west_3";
    const std::string long_folder = "Clients_with_a_very_long_folder_name_indeed";
    h.storage.config.folders = {long_folder};
    h.storage.config.connections = {testing::connection(long_connection, long_folder), testing::connection("pg")};
    h.reload();
    auto& open = h.app->connections[long_connection];
    open.config = h.app->config.connections[0];
    engine::ops::TableGroup group;
    group.name = "public";
    group.tables = {"orders", "customer_order_line_items_archive_2019_2020_compressed"};
    open.tables.push_back(group);
    h.state.flags.set(connection_node_id(long_connection), true);
    h.frame();
    h.frame();

    const auto id_of = [&](RowKind kind, int nth = 0) {
        for (const auto& row : h.state.cache.rows->rows) {
            if (row.kind == kind && nth-- == 0) {
                return explorer_row_id(row);
            }
        }
        ADD_FAILURE() << "no such row";
        return std::uint64_t{0};
    };
    const auto& cut = h.geometry.cut_labels;
    ASSERT_TRUE(cut.contains(id_of(RowKind::Folder)));
    ASSERT_TRUE(cut.contains(id_of(RowKind::Connection, 0)));
    ASSERT_TRUE(cut.contains(id_of(RowKind::Table, 1)));
    EXPECT_FALSE(cut.contains(id_of(RowKind::Connection, 1)));  // pg
    EXPECT_FALSE(cut.contains(id_of(RowKind::Schema)));
    EXPECT_FALSE(cut.contains(id_of(RowKind::Table, 0)));  // orders
    // The panel is 320 wide: the folder's count and the engine label ("PostgreSQL") still fit.
    EXPECT_LT(cut.at(id_of(RowKind::Folder)), 320.0F - 15.0F);
    EXPECT_LT(cut.at(id_of(RowKind::Connection, 0)), 320.0F - 50.0F);
    EXPECT_LE(cut.at(id_of(RowKind::Table, 1)), 320.0F);
}

TEST(ExplorerPanel, RowRangeKeepsItsLengthAtTheEnd) {
    EXPECT_EQ(explorer_row_range(0, 100, 20, 1000).first, 0);
    EXPECT_EQ(explorer_row_range(0, 100, 20, 1000).end, 6);
    EXPECT_EQ(explorer_row_range(45, 145, 20, 1000).first, 2);
    EXPECT_EQ(explorer_row_range(45, 145, 20, 1000).end, 9);
    const auto last = explorer_row_range(19900, 20000, 20, 1000);
    EXPECT_EQ(last.end, 1000);
    EXPECT_EQ(last.first, 994);
    EXPECT_EQ(explorer_row_range(0, 100, 20, 3).first, 0);
    EXPECT_EQ(explorer_row_range(0, 100, 20, 3).end, 3);
    EXPECT_EQ(explorer_row_range(0, 100, 20, 0).end, 0);
}

}  // namespace
}  // namespace ql::gui::explorer

namespace ql::gui::explorer {
namespace {
TEST(ExplorerPanel, ASecondaryClickOnANameOpensItsMenu) {
    PanelHarness h;
    h.storage.config.folders = {"X"};
    h.reload();
    h.frame();
    h.frame();
    const ImVec2 at = h.label_of(RowKind::Folder);
    h.ui.move(at);
    h.frame();
    h.ui.button(1, true);
    h.frame();
    h.ui.button(1, false);
    h.frame();
    h.frame();
    bool open = false;
    h.ui.frame([&](widgets::Ui&) { open = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel); });
    EXPECT_TRUE(open);
}

TEST(ExplorerPanel, AFailureShowsItsFirstLineThatSaysSomething) {
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"connexion refusée", "connexion refusée"},
        {"connexion refusée\ndétail", "connexion refusée …"},
        {"\n\nERROR: relation absente\n", "ERROR: relation absente"},
        {"  \r\nERROR: x  \r\n\n  \nHINT: y", "ERROR: x …"},
        {"ERROR: x\n \n\t\n", "ERROR: x"},
        {"\n \n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(error_headline(c.text), c.shown) << c.text;
}
}  // namespace
}  // namespace ql::gui::explorer
