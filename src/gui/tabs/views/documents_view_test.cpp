// The documents tab drawn without a display, with input played into it: when its grid takes
// edits, the toolbar's delete, Submit turning the grid's edits into one write by _id, and a
// change over unsent edits waiting for the user's answer. Jobs are held, never run: what is
// checked is what the tab starts and what it keeps.
#include "gui/app/app.hpp"
#include "gui/app/value_cells.hpp"
#include "gui/tabs/views/nosql_view.hpp"

#include "engine/nosql/mongo/flatten.hpp"
#include "engine/nosql/mongo/value.hpp"
#include "engine/nosql/redis/bytes_text.hpp"
#include "gui/explorer/testing.hpp"
#include "gui/grid/mod.hpp"
#include "gui/value_panel/panel_view.hpp"
#include "gui/widgets/headless.hpp"
#include "gui/widgets/icons.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui_internal.h>

namespace ql::gui::tabs {
namespace {

namespace mongo = engine::nosql::mongo;
using app::App;
using widgets::Key;

// A page as the find job builds it, from documents in shell syntax.
worker::DocumentsGrid page_of(const std::vector<std::string>& texts) {
    std::vector<mongo::BsonDoc> documents;
    for (const auto& text : texts) {
        auto parsed = mongo::parse_shell_document(text);
        EXPECT_TRUE(parsed) << text;
        documents.push_back(parsed ? std::move(*parsed) : mongo::BsonDoc{});
    }
    auto [grid, shown] = mongo::documents_to_grid(std::move(documents), false, std::chrono::steady_clock::now());
    return {std::move(grid), std::move(shown)};
}

std::size_t column_of(const DocumentsState& docs, std::string_view name) {
    const auto at = std::ranges::find(docs.column_names, name);
    EXPECT_NE(at, docs.column_names.end()) << name;
    return static_cast<std::size_t>(at - docs.column_names.begin());
}

struct DocumentsView : ::testing::Test {
    explorer::testing::MemoryStorage files;
    explorer::testing::RecordingSpawner spawner;
    base::Runtime runtime;
    App app{files, spawner, nullptr};
    widgets::HeadlessUi ui{ImVec2(1280.0F, 800.0F)};
    worker::TabId id = 0;

    void SetUp() override {
        app::OpenConnection open;
        open.config.name = "m";
        open.config.db_type = engine::config::DbType::MongoDB;
        // Any live handle will do: the held jobs never reach it.
        engine::config::ConnectionConfig sqlite;
        sqlite.db_type = engine::config::DbType::SQLite;
        sqlite.database = ":memory:";
        auto handle = engine::db::connect(std::nullopt, sqlite, {}, runtime);
        ASSERT_TRUE(handle) << handle.error().text;
        open.engine = std::make_shared<engine::db::DbConnection>(std::move(*handle));
        app.connections["m"] = std::move(open);
        id = app.open_documents_tab("m", "shop", "people");
        arrive(page_of({"{_id: 1, name: \"Ada\", age: 31}", "{_id: 2, name: \"Bob\", age: 25}",
                        "{_id: ObjectId(\"65a1b2c3d4e5f60718293a4b\"), name: \"Cy\"}"}));
    }

    Tab& tab() { return *app.find_tab(id); }
    [[nodiscard]] std::size_t spawned() const { return spawner.bodies.size(); }
    DocumentsState& docs() { return *tab().documents(); }
    // A page answered: the tab's find slot is free again.
    void arrive(worker::DocumentsGrid page) {
        tab().slots[worker::Slot::Load].reset();
        tab().slots[worker::Slot::Count].reset();
        apply_documents_page(docs(), std::move(page));
        docs().needs_load = false;
    }
    // The central panel's width beside the explorer in the default 1280-point window.
    float width = 1000.0F;
    std::optional<NosqlTabRequest> draw(widgets::Ui& u) {
        ImGui::SetNextWindowPos({0, 0});
        ImGui::SetNextWindowSize({width, 800});
        ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoDecoration);
        auto request = show_documents_tab(u, tab(), nosql_tab_context(app, tab()));
        ImGui::End();
        return request;
    }
    // One frame; what the tab asked for is carried out after it, as the central view does.
    void frame() {
        std::optional<NosqlTabRequest> request;
        ui.frame([&](widgets::Ui& u) { request = draw(u); });
        if (request) {
            apply_nosql_tab_request(app, id, std::move(*request));
        }
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) {
            frame();
        }
    }
    // The centre of the toolbar's icon button, found by moving the pointer along the row.
    std::optional<ImVec2> toolbar_button(char32_t icon) {
        const std::string glyph = widgets::icons::utf8(icon);
        ImGuiWindow* host = ImGui::FindWindowByName("host");
        const ImGuiID wanted = host->GetIDNoKeepAlive(glyph.c_str());
        const float y = host->Pos.y + host->WindowPadding.y + ImGui::GetFrameHeight() * 0.5F;
        for (float x = 4.0F; x < width; x += 4.0F) {
            ui.move({x, y});
            frame();
            if (GImGui->HoveredId == wanted) {
                return ImVec2(x + 4.0F, y);
            }
        }
        return std::nullopt;
    }
    void click(ImVec2 at) {
        ui.click(at);
        frames(3);
    }
    void focus_grid() {
        ui.frame([&](widgets::Ui& u) {
            grid::request_grid_focus(u, widgets::WidgetId::of("doc", id).with("doc_grid").with("focus"));
            (void)draw(u);
        });
        frames(2);
    }
    void press(Key key, widgets::Modifiers mods = {}) {
        ui.tap(key, mods);
        frames(2);
    }
    // Types into the cell under the cursor and keeps the text with Enter.
    void edit_cell(std::size_t row, std::size_t col, const std::string& text) {
        docs().documents_grid.cursor = {grid::RowKind::Row, row, col};
        press(Key::F2);
        ASSERT_EQ(docs().documents_grid.editing, (grid::CellPos{grid::RowKind::Row, row, col}));
        frames(3);  // the editor takes the focus, its text selected
        ui.type(text);
        frames(2);
        press(Key::Enter);
        ASSERT_TRUE(docs().documents_grid.editing.none());
    }
    // What the dialog layer does with one answer of the open dialog.
    void answer(const app::ModalAction& action, bool cancel = false) {
        ASSERT_TRUE(app.modal);
        app::Modal taken = std::move(*app.modal);
        app.modal.reset();
        const auto outcome = app::dialog_outcome(taken, action, cancel);
        app.settle_modal(std::move(taken), outcome);
    }
    void done(std::expected<std::uint64_t, std::string> result) {
        const auto job = tab().slots[worker::Slot::Submit];
        ASSERT_TRUE(job);
        app.apply_event(worker::SubmitDone{id, *job, std::move(result)});
    }
};

TEST_F(DocumentsView, TheGridTakesEditsOnlyOverAWholeIdleEditablePage) {
    struct Case {
        const char* what;
        std::string projection;
        bool loading;
        bool submitting;
        bool editable;
        std::optional<std::string_view> notice;
    };
    const Case cases[] = {
        {"idle", "", false, false, true, std::nullopt},
        {"empty projection", "{}", false, false, true, std::nullopt},
        {"projection", "{ name: 1 }", false, false, false, std::nullopt},
        {"projection, loading", "{ name: 1 }", true, false, false, std::nullopt},
        {"find running", "", true, false, false, "Chargement…"},
        {"write running", "", false, true, false, "Envoi en cours…"},
        {"both running", "", true, true, false, "Envoi en cours…"},
    };
    for (const auto& c : cases) {
        docs().projection = c.projection;
        EXPECT_EQ(documents_grid_editable(docs(), c.loading, c.submitting), c.editable) << c.what;
        EXPECT_EQ(documents_busy_notice(docs(), c.loading, c.submitting), c.notice) << c.what;
    }
    // Without _id among its columns a page is not editable, whatever runs.
    auto state = new_documents_state("d", "c");
    apply_documents_page(state, page_of({"{a: 1}"}));
    EXPECT_FALSE(documents_grid_editable(state, false, false));
    EXPECT_FALSE(documents_busy_notice(state, true, false));

    // Drawn: with a projection, F2 opens no cell editor; once it is cleared it does.
    docs().projection = "{ name: 1 }";
    frame();
    focus_grid();
    docs().documents_grid.cursor = {grid::RowKind::Row, 0, column_of(docs(), "name")};
    press(Key::F2);
    EXPECT_TRUE(docs().documents_grid.editing.none());
    docs().projection.clear();
    press(Key::F2);
    EXPECT_FALSE(docs().documents_grid.editing.none());
    press(Key::Escape);
    // A find running: read-only again.
    tab().slots[worker::Slot::Load] = 99;
    press(Key::F2);
    EXPECT_TRUE(docs().documents_grid.editing.none());
}

// Nothing of the tab reaches past the panel's right edge, whatever it shows.
// The find inputs complete as the argument of their call, the pipeline as the aggregate's.
TEST_F(DocumentsView, TheFindInputsAndThePipelineCompleteAsShellText) {
    auto& open = app.connections.at("m");
    open.tables = {{"shop", {"people", "orders"}}};
    const auto filter = widgets::WidgetId::of("doc", id).with("doc_bars").with(std::size_t{0});
    frame();
    ui.context().focus().request(filter);
    frames(2);
    ui.type("{ age: { ");
    frames(2);
    ui.type("$g");
    frames(2);
    ASSERT_TRUE(docs().find_completion[0].open);
    std::vector<std::string> offered;
    for (const auto& item : docs().find_completion[0].items) {
        offered.push_back(item.insert_text);
    }
    EXPECT_EQ(offered, (std::vector<std::string>{"$gt", "$gte"}));
    press(Key::ArrowDown);
    press(Key::Enter);  // takes the candidate: no find yet
    EXPECT_EQ(docs().filter_input, "{ age: { $gte");
    EXPECT_EQ(docs().filter, "");

    // The sort input is a sort document: no query operators there.
    const auto sort = widgets::WidgetId::of("doc", id).with("doc_bars").with(std::size_t{1});
    ui.context().focus().request(sort);
    frames(2);
    ui.type("{ ");
    frames(2);
    ui.type("$");
    frames(2);
    EXPECT_FALSE(docs().find_completion[1].open);

    docs().mode = DocumentsMode::Aggregation;
    docs().pipeline = "[\n  { ";
    frame();
    ui.context().focus().request(widgets::WidgetId::of("doc_pipeline", id));
    frames(2);
    ui.type("$ma");
    frames(2);
    ASSERT_TRUE(docs().pipeline_completion.open);
    EXPECT_EQ(docs().pipeline_completion.items.front().insert_text, "$match");
    press(Key::Tab);
    EXPECT_EQ(docs().pipeline, "[\n  { $match");
}

TEST_F(DocumentsView, TheAggregationIsTheReadOnlyResultGridAndExportsItsResult) {
    docs().mode = DocumentsMode::Aggregation;
    apply_aggregate_result(docs(), page_of({"{_id: \"a\", total: 3}", "{_id: \"b\", total: 1}"}));
    frames(2);
    docs().aggregation_grid.cursor = {grid::RowKind::Row, 1, 0};
    ASSERT_NE(selected_document(docs()), nullptr);
    EXPECT_EQ(selected_document(docs()), &docs().aggregation->documents[1]);
    apply_nosql_tab_request(app, id, ExportAggregation{});
    ASSERT_TRUE(app.result_export_request);
    EXPECT_EQ(app.result_export_request->connection, "m");
    EXPECT_EQ(app.result_export_request->table, "people");
    EXPECT_EQ(app.result_export_request->result.rows.size(), 2U);
    // A new result starts with nothing selected.
    apply_aggregate_result(docs(), page_of({"{_id: \"c\"}"}));
    EXPECT_EQ(selected_document(docs()), nullptr);
}

// The value panel follows the documents and keys grids: the cell and its document, editable
// as the grid itself is.
TEST_F(DocumentsView, TheValuePanelShowsAndEditsTheCellsOfTheDocumentsAndKeysGrids) {
    const std::size_t name = column_of(docs(), "name");
    docs().documents_grid.cursor = {grid::RowKind::Row, 0, name};
    auto key = app::active_value_cell(app);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->grid, 0U);
    auto target = app::find_value_target(app, *key);
    ASSERT_TRUE(target);
    EXPECT_TRUE(target->editable);
    EXPECT_EQ(target->result->rows[0][name], "Ada");
    const auto document = app::shown_document(app, *key);
    ASSERT_TRUE(document);
    EXPECT_NE(document->find("Ada"), std::string::npos) << *document;
    docs().projection = "{ name: 1 }";  // a projection hides fields: the grid is read-only, so is the panel
    EXPECT_FALSE(app::find_value_target(app, *key)->editable);
    docs().projection.clear();
    tab().slots[worker::Slot::Submit] = 5;
    EXPECT_FALSE(app::find_value_target(app, *key)->editable);
    tab().slots[worker::Slot::Submit].reset();

    // The aggregation: shown, never written.
    docs().mode = DocumentsMode::Aggregation;
    apply_aggregate_result(docs(), page_of({"{_id: \"a\", total: 3}"}));
    EXPECT_FALSE(app::active_value_cell(app));  // nothing chosen in it yet
    docs().aggregation_grid.cursor = {grid::RowKind::Row, 0, 1};
    key = app::active_value_cell(app);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->grid, 1U);
    target = app::find_value_target(app, *key);
    ASSERT_TRUE(target);
    EXPECT_FALSE(target->editable);
    EXPECT_NE(app::shown_document(app, *key)->find("total"), std::string::npos);

    // A hash value in a keys tab: its field grid.
    const auto keys_tab = app.open_keys_tab("m", 4, std::nullopt);
    auto& keys = *app.find_tab(keys_tab)->keys();
    worker::KeyValuePage page;
    page.info.key = "h";
    page.info.key_type = engine::nosql::redis::RedisType{engine::nosql::redis::RedisType::Kind::Hash, {}};
    page.info.size = 1;
    page.page.value = engine::nosql::redis::HashValue{{{"f", "v"}}};
    keys.selected_key = "h";
    apply_key_value(keys, "h", worker::KeyValueResult(std::move(page)));
    ASSERT_TRUE(keys.value);
    keys.value_grid_state.cursor = {grid::RowKind::Row, 0, 1};
    key = app::active_value_cell(app);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->grid, 2U);
    target = app::find_value_target(app, *key);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->result->rows[0][1], "v");
    EXPECT_TRUE(target->editable);
    EXPECT_FALSE(app::shown_document(app, *key));
    app.find_tab(keys_tab)->slots[worker::Slot::Value] = 8;  // a read of the value runs
    EXPECT_FALSE(app::find_value_target(app, *key)->editable);
    app.find_tab(keys_tab)->slots[worker::Slot::Value].reset();

    // The key list: with no cell chosen in the value grid, the panel shows the list's cell,
    // read-only.
    const engine::nosql::redis::RedisType hash{engine::nosql::redis::RedisType::Kind::Hash, {}};
    apply_keys_page(keys, worker::KeyList{{{"h", hash, std::nullopt, 1}, {"user:\xff", hash, 30, 2}}, 0});
    keys.value_grid_state.cursor = {};
    keys.keys_grid_state.cursor_row = 1;
    keys.keys_grid_state.cursor_column = 2;
    key = app::active_value_cell(app);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->grid, 3U);
    EXPECT_EQ(key->row, 1U);
    target = app::find_value_target(app, *key);
    ASSERT_TRUE(target);
    EXPECT_FALSE(target->editable);
    EXPECT_EQ(target->column->name, "TTL");
    EXPECT_EQ(target->result->rows[1][2], "30 s");
    app.active = static_cast<std::size_t>(std::ranges::find(app.tabs, keys_tab, &Tab::id) - app.tabs.begin());
    std::string drawn;
    const auto panel = [&] {
        ui.frame([&](widgets::Ui& u) {
            ImGui::SetNextWindowPos({0, 0});
            ImGui::SetNextWindowSize({400, 800});
            ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoDecoration);
            drawn = widgets::logged_text([&] {
                const auto out = value_panel::show_value_panel(u, app.value_panel, app::value_panel_context(app));
                EXPECT_FALSE(out.status_error);
            });
            ImGui::End();
        });
    };
    panel();
    EXPECT_EQ(app.value_panel.edit, "30 s");
    EXPECT_NE(drawn.find("TTL"), std::string::npos) << drawn;
    EXPECT_EQ(drawn.find("Appliquer"), std::string::npos) << "the key list is never edited: " << drawn;
    // The shown key's row changes (a TTL read with its value): the panel reads the cell again.
    keys.keys_grid_state.cursor_row = 0;
    panel();
    EXPECT_EQ(app.value_panel.edit, "persistante");
    worker::KeyValuePage reread;
    reread.info = {"h", hash, 90, 1};
    reread.page.value = engine::nosql::redis::HashValue{{{"f", "v"}}};
    apply_key_value(keys, "h", worker::KeyValueResult(std::move(reread)));
    panel();
    EXPECT_EQ(app.value_panel.edit, "90 s");
    keys.keys_grid_state.cursor_row = 1;
    keys.keys_grid_state.cursor_column = 0;
    panel();
    EXPECT_EQ(app.value_panel.edit, engine::nosql::redis::display_bytes("user:\xff"));
    keys.keys_grid_state.cursor_row = 2;  // past the list
    EXPECT_FALSE(app::find_value_target(app, *app::active_value_cell(app)));
    // A cell of the value grid takes the panel back.
    keys.keys_grid_state.cursor_row = 0;
    keys.value_grid_state.cursor = {grid::RowKind::Row, 0, 1};
    EXPECT_EQ(app::active_value_cell(app)->grid, 2U);
}

// A key of a module type (ReJSON here) is never read: the tab shows its facts, a locked
// notice and no value, and nothing in it can be edited; it can still be renamed, deleted
// and given a TTL. Its read used to end in a red "not supported" error with the facts lost,
// so rename and delete stayed disabled.
TEST_F(DocumentsView, AModuleTypeKeyShowsItsFactsUnderALockedNoticeAndTakesNoEdits) {
    namespace redis = engine::nosql::redis;
    const auto keys_tab = app.open_keys_tab("m", 4, std::string("doc:1"));
    auto& keys = *app.find_tab(keys_tab)->keys();
    const auto job = app.find_tab(keys_tab)->slots[worker::Slot::Value];
    ASSERT_TRUE(job) << "selecting the key reads it";
    app.apply_event(worker::KeyValue{keys_tab, *job, "doc:1",
                                     worker::ModuleKey{redis::KeyInfo{"doc:1", redis::parse_redis_type("ReJSON-RL"),
                                                                      120, std::nullopt}}});
    EXPECT_FALSE(app.find_tab(keys_tab)->slots[worker::Slot::Value]);
    EXPECT_FALSE(keys.value_error) << *keys.value_error;
    ASSERT_TRUE(keys.value_info);
    EXPECT_EQ(redis::redis_type_name(keys.value_info->key_type), "ReJSON-RL");
    EXPECT_EQ(keys.ttl_input, "120");
    EXPECT_FALSE(keys.value);

    std::string drawn;
    for (int i = 0; i < 2; ++i) {
        ui.frame([&](widgets::Ui& u) {
            ImGui::SetNextWindowPos({0, 0});
            ImGui::SetNextWindowSize({width, 800});
            ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoDecoration);
            drawn = widgets::logged_text([&] {
                (void)show_keys_tab(u, *app.find_tab(keys_tab), nosql_tab_context(app, *app.find_tab(keys_tab)));
            });
            ImGui::End();
        });
    }
    const std::string lock = widgets::icons::utf8(0xE2FA);
    EXPECT_NE(drawn.find(lock + " Type de module : lecture seule"), std::string::npos) << drawn;
    EXPECT_NE(drawn.find(widgets::icons::utf8(0xE596) + " doc:1"), std::string::npos) << drawn;  // the module icon
    EXPECT_NE(drawn.find("ReJSON-RL"), std::string::npos) << drawn;
    EXPECT_EQ(drawn.find("élément(s)"), std::string::npos) << "its size is never asked for: " << drawn;
    EXPECT_EQ(drawn.find("Enregistrer"), std::string::npos) << "no string editor: " << drawn;

    EXPECT_FALSE(value_grid_editable(keys, true, false));
    EXPECT_FALSE(has_unsaved_value_edits(keys));
    EXPECT_FALSE(keys_tab_next_action(keys));
    apply_nosql_tab_request(app, keys_tab, KeysAction{keys_action::SaveValueEdits{}});
    EXPECT_FALSE(app.find_tab(keys_tab)->slots[worker::Slot::Submit]) << "nothing is written to a module key";
    EXPECT_FALSE(app::active_value_cell(app) && app::active_value_cell(app)->grid == 2);

    // Read again (Recharger), it stays as it is.
    apply_nosql_tab_request(app, keys_tab, KeysAction{keys_action::LoadValue{0}});
    const auto again = app.find_tab(keys_tab)->slots[worker::Slot::Value];
    ASSERT_TRUE(again);
    app.apply_event(worker::KeyValue{keys_tab, *again, "doc:1",
                                     worker::ModuleKey{redis::KeyInfo{"doc:1", redis::parse_redis_type("ReJSON-RL"),
                                                                      std::nullopt, std::nullopt}}});
    EXPECT_TRUE(key_value_shown(keys));
    EXPECT_EQ(keys.ttl_input, "");
}

TEST_F(DocumentsView, AJsonStringValueIsPreviewedIndentedAndKeptAsWritten) {
    const auto keys_tab = app.open_keys_tab("m", 4, std::nullopt);
    auto& keys = *app.find_tab(keys_tab)->keys();
    const std::string stored = R"({"a":[1,2],"b":{"c":"é🎉"}})";
    worker::KeyValuePage page;
    page.info.key = "j";
    page.info.key_type = engine::nosql::redis::RedisType{engine::nosql::redis::RedisType::Kind::String, {}};
    page.page.value = engine::nosql::redis::StringValue{stored};
    keys.selected_key = "j";
    apply_key_value(keys, "j", worker::KeyValueResult(std::move(page)));
    for (int i = 0; i < 2; ++i) {
        ui.frame([&](widgets::Ui& u) {
            ImGui::SetNextWindowPos({0, 0});
            ImGui::SetNextWindowSize({width, 800});
            ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoDecoration);
            (void)show_keys_tab(u, *app.find_tab(keys_tab), nosql_tab_context(app, *app.find_tab(keys_tab)));
            ImGui::End();
        });
    }
    ASSERT_TRUE(keys.string_json);
    EXPECT_EQ(*keys.string_json, "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {\n    \"c\": \"é🎉\"\n  }\n}");
    EXPECT_EQ(keys.string_edit, stored);  // the editor holds the value as stored: nothing to save
    EXPECT_EQ(keys.string_edit, keys.string_text);

    for (const char* text : {"hello", "[1,", "  42", ""}) {
        keys.string_edit = text;
        EXPECT_FALSE(string_json_rendering(keys)) << text;
    }
    keys.string_edit = " [true]";
    EXPECT_EQ(string_json_rendering(keys), "[\n  true\n]");
}

TEST_F(DocumentsView, EveryStateFitsTheCentralPanel) {
    const std::string wide(400, 'w');
    struct Case {
        const char* what;
        std::function<void()> set;
    };
    const Case cases[] = {
        {"page", [] {}},
        {"long names and huge values",
         [&] {
             arrive(page_of({fmt::format("{{_id: 1, \"{}\": \"{}\", nested: {{ deep: {{ deeper: \"{}\" }} }} }}",
                                         wide, wide, wide)}));
         }},
        {"pending edits and a failed write",
         [&] {
             grid::set_cell_value(docs().documents_grid, docs().documents->grid, grid::RowKind::Row, 0, 1, wide);
             grid::add_inserted_row(docs().documents_grid, docs().documents->grid);
             docs().submit_error = "Modification interrompue : " + wide;
             docs().load_error = wide;
         }},
        {"projection", [&] { docs().projection = "{ name: 1 }"; }},
        {"loading", [&] { tab().slots[worker::Slot::Load] = 5; }},
        {"writing", [&] { tab().slots[worker::Slot::Submit] = 6; }},
        {"find error", [&] { docs().find_error = FindError{2, wide}; }},
        {"empty collection", [&] { arrive(page_of({})); }},
        {"a billion documents", [&] { docs().row_count = 1'000'000'000ULL; docs().page = 1'999'998; }},
        {"long names",
         [&] {
             docs().database = std::string(120, 'd');
             docs().collection = std::string(120, 'c');
         }},
    };
    // The default width, then the narrowest the window and the explorer leave.
    for (const float panel : {1000.0F, 540.0F}) {
        width = panel;
        for (const auto& c : cases) {
            c.set();
            frames(3);
            const ImGuiWindow* host = ImGui::FindWindowByName("host");
            EXPECT_LE(host->ContentSize.x, width - 2.0F * host->WindowPadding.x + 0.5F) << c.what << " at " << width;
        }
    }
}

// The pager's first and last buttons beside previous and next, each live only where it
// leads to another page.
TEST_F(DocumentsView, ThePagerGoesToTheFirstAndTheLastPage) {
    docs().row_count = 1600;  // four pages of 500
    docs().page = 1;
    docs().skip = 500;
    frame();
    const auto first = toolbar_button(0xE132);
    const auto last = toolbar_button(0xE130);
    ASSERT_TRUE(first && last);
    EXPECT_LT(first->x, last->x);
    click(*last);
    EXPECT_EQ(docs().page, 3U);
    EXPECT_EQ(docs().skip, 1500U);
    click(*last);  // already on the last page
    EXPECT_EQ(docs().page, 3U);
    click(*first);
    EXPECT_EQ(docs().page, 0U);
    EXPECT_EQ(docs().skip, 0U);

    // Without a count the last page is unknown.
    docs().row_count.reset();
    docs().page = 2;
    click(*last);
    EXPECT_EQ(docs().page, 2U);
}

TEST_F(DocumentsView, TheTrashButtonMarksTheSelectedDocumentDeletedUntilSubmit) {
    frame();
    const auto trash = toolbar_button(0xE4A6);
    ASSERT_TRUE(trash);
    const auto duplicate = toolbar_button(0xE1CC);
    const auto copy_json = toolbar_button(0xE860);
    ASSERT_TRUE(duplicate && copy_json);
    EXPECT_LT(duplicate->x, trash->x);  // between duplicate and "Copier le document en JSON"
    EXPECT_LT(trash->x, copy_json->x);

    // No row selected: nothing happens.
    click(*trash);
    EXPECT_FALSE(docs().documents_grid.has_pending_changes());

    docs().documents_grid.cursor = {grid::RowKind::Row, 1, 0};
    click(*trash);
    EXPECT_EQ(docs().documents_grid.pending.deleted, (std::set<std::size_t>{1}));
    click(*trash);  // a second press keeps it deleted
    EXPECT_EQ(docs().documents_grid.pending.deleted, (std::set<std::size_t>{1}));
    EXPECT_EQ(spawned(), 0U);  // nothing written yet

    // With a projection, or while the write runs, it is disabled like the duplicate.
    docs().documents_grid.cursor = {grid::RowKind::Row, 0, 0};
    docs().projection = "{ name: 1 }";
    click(*trash);
    docs().projection.clear();
    tab().slots[worker::Slot::Submit] = 77;
    click(*trash);
    tab().slots[worker::Slot::Submit].reset();
    EXPECT_EQ(docs().documents_grid.pending.deleted, (std::set<std::size_t>{1}));

    // The selected document is still the one under the cursor for the JSON copy.
    ASSERT_NE(selected_document(docs()), nullptr);
    EXPECT_EQ(selected_document(docs())->get().len, docs().documents->documents[0].get().len);
    // Ctrl+C in the grid copies the cell, as every grid does.
    focus_grid();
    docs().documents_grid.cursor = {grid::RowKind::Row, 0, column_of(docs(), "name")};
    press(Key::C, widgets::kCtrl);
    EXPECT_EQ(ui.clipboard().text, "Ada");
}

TEST_F(DocumentsView, SubmitWritesEditedInsertedAndDeletedRowsByIdInOneWrite) {
    frame();
    focus_grid();
    const std::size_t age = column_of(docs(), "age");
    const std::size_t name = column_of(docs(), "name");
    edit_cell(1, age, "26");
    docs().documents_grid.cursor = {grid::RowKind::Row, 2, 0};
    press(Key::Delete, widgets::kCtrl);
    press(Key::I, widgets::kCtrl);
    ASSERT_EQ(docs().documents_grid.pending.inserted.size(), 1U);
    press(Key::Escape);  // the new row opens its first cell
    docs().documents_grid.cursor = {grid::RowKind::Inserted, 0, name};
    press(Key::F2);
    frames(3);
    ui.type("Dee");
    frames(2);
    press(Key::Enter);

    auto edits = documents_submit_edits(docs());
    ASSERT_TRUE(edits) << edits.error();
    using namespace mongo::edit;
    ASSERT_EQ(edits->size(), 3U);
    const auto* set = std::get_if<SetField>(&(*edits)[0]);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->field, "age");
    EXPECT_EQ(set->id, mongo::BsonValue::from_int32(2));
    EXPECT_EQ(set->value, mongo::BsonValue::from_int32(26));  // the stored kind is kept
    const auto* insert = std::get_if<InsertDocument>(&(*edits)[1]);
    ASSERT_NE(insert, nullptr);
    EXPECT_TRUE(insert->document.has_key("name"));
    EXPECT_FALSE(insert->document.has_key("_id"));  // the server gives it one
    const auto* deleted = std::get_if<DeleteDocument>(&(*edits)[2]);
    ASSERT_NE(deleted, nullptr);
    EXPECT_EQ(deleted->id.get().value_type, BSON_TYPE_OID);

    // Ctrl+Enter in the grid: one write job, and the grid is read-only while it runs.
    focus_grid();
    press(Key::Enter, widgets::kCtrl);
    EXPECT_EQ(spawned(), 1U);
    ASSERT_TRUE(tab().slots[worker::Slot::Submit]);
    EXPECT_FALSE(documents_grid_editable(docs(), false, true));
    press(Key::Enter, widgets::kCtrl);
    EXPECT_EQ(spawned(), 1U);  // not twice

    // A failed write keeps every edit and the page, and says why.
    done(std::unexpected(std::string("1 modification appliquée, échec : document introuvable (_id 2)")));
    EXPECT_EQ(docs().documents_grid.pending.edits.size(), 1U);
    EXPECT_EQ(docs().documents_grid.pending.inserted.size(), 1U);
    EXPECT_EQ(docs().documents_grid.pending.deleted.size(), 1U);
    EXPECT_EQ(docs().submit_error,
              "Modification interrompue : 1 modification appliquée, échec : document introuvable (_id 2)");
    EXPECT_EQ(app.status_kind, app::StatusKind::Error);
    EXPECT_FALSE(tab().slots[worker::Slot::Load]);  // the page is not read again over the edits
    EXPECT_EQ(spawned(), 1U);

    // Written: the edits are gone and the page and its count are read again.
    ASSERT_TRUE(app.submit_documents(id));
    done(3U);
    EXPECT_FALSE(docs().documents_grid.has_pending_changes());
    EXPECT_FALSE(docs().submit_error);
    EXPECT_EQ(app.status_text, "3 document(s) modifié(s)");
    EXPECT_TRUE(tab().slots[worker::Slot::Load]);
    EXPECT_TRUE(tab().slots[worker::Slot::Count]);
}

TEST_F(DocumentsView, AChangeOverUnsentEditsWaitsForTheUsersAnswer) {
    frame();
    const std::size_t age = column_of(docs(), "age");
    // The cell still open in its editor counts as an edit.
    grid::start_cell_edit(docs().documents_grid, docs().documents->grid, grid::RowKind::Row, 0, age);
    docs().documents_grid.edit_buffer = "40";
    const std::size_t before = spawned();
    for (const DocumentsChange& change :
         {DocumentsChange{documents_change::Refresh{}}, DocumentsChange{documents_change::GoToPage{1}},
          DocumentsChange{documents_change::ApplyFind{}}, DocumentsChange{documents_change::SortBy{"{age: 1}"}}}) {
        app.apply_documents_change_or_confirm(id, change);
        ASSERT_TRUE(app.modal);
        EXPECT_TRUE(std::holds_alternative<app::PendingChangesDialog>(*app.modal));
        EXPECT_EQ(spawned(), before);  // nothing reloaded
        EXPECT_EQ(docs().page, 0U);
        EXPECT_EQ(docs().sort, "");
        answer(app::modal_action::Cancel{}, true);
        EXPECT_FALSE(docs().pending_change);
    }
    EXPECT_EQ(docs().documents_grid.pending.edits.size(), 1U);  // cancelling keeps the edits

    // Discarding drops the edits and applies the change.
    app.apply_documents_change_or_confirm(id, documents_change::GoToPage{1});
    answer(app::modal_action::Discard{});
    EXPECT_FALSE(docs().documents_grid.has_pending_changes());
    EXPECT_EQ(docs().page, 1U);
    EXPECT_TRUE(tab().slots[worker::Slot::Load]);

    // Writing first: the change waits for the write's success.
    arrive(page_of({"{_id: 1, age: 31}"}));
    grid::set_cell_value(docs().documents_grid, docs().documents->grid, grid::RowKind::Row, 0, 1, "32");
    app.apply_documents_change_or_confirm(id, documents_change::SortBy{"{age: -1}"});
    answer(app::modal_action::ApplyThenContinue{});
    ASSERT_TRUE(tab().slots[worker::Slot::Submit]);
    EXPECT_FALSE(tab().slots[worker::Slot::Load]);
    EXPECT_EQ(docs().sort, "");
    done(1U);
    EXPECT_EQ(docs().sort, "{age: -1}");
    EXPECT_EQ(docs().page, 0U);
    EXPECT_TRUE(tab().slots[worker::Slot::Load]);

    // The toolbar's refresh and Ctrl+R go through the same question.
    arrive(page_of({"{_id: 1, age: 31}"}));
    grid::set_cell_value(docs().documents_grid, docs().documents->grid, grid::RowKind::Row, 0, 1, "33");
    app.refresh_active_tab();
    EXPECT_TRUE(app.modal);
    answer(app::modal_action::Cancel{}, true);
    // Closing the tab counts its edits.
    EXPECT_EQ(app.count_unsaved_tabs(), 1U);

    // A write from elsewhere (the document editor, the explorer) reloads the collection's tabs,
    // but not over unsent edits.
    const worker::NosqlOpDone written{"m", worker::refresh::Documents{"shop", "people"}, false, "Document enregistré"};
    app.apply_event(written);
    EXPECT_FALSE(tab().slots[worker::Slot::Load]);
    EXPECT_EQ(docs().documents_grid.pending.edits.size(), 1U);
    grid::discard_pending_changes(docs().documents_grid);
    app.apply_event(written);
    EXPECT_TRUE(tab().slots[worker::Slot::Load]);
}

TEST_F(DocumentsView, GridActionsBecomeTheTabsRequestsOnlyWhenTheTabCanCarryThemOut) {
    const std::size_t age = column_of(docs(), "age");
    const NosqlTabContext idle{.connected = true};
    const NosqlTabContext closed{};
    const NosqlTabContext writing{.connected = true, .submitting = true};
    const NosqlTabContext finding{.connected = true, .loading = true};
    using Want = std::optional<NosqlTabRequest>;
    const auto sort = [](std::string text) { return Want{DocumentsChange{documents_change::SortBy{std::move(text)}}}; };
    const auto same = [](const Want& a, const Want& b) {
        if (a.has_value() != b.has_value()) {
            return false;
        }
        if (!a) {
            return true;
        }
        if (a->index() != b->index()) {
            return false;
        }
        const auto* x = std::get_if<DocumentsChange>(&*a);
        const auto* y = std::get_if<DocumentsChange>(&*b);
        return x == nullptr || std::get<documents_change::SortBy>(*x).sort == std::get<documents_change::SortBy>(*y).sort;
    };
    struct Case {
        const char* what;
        grid::GridAction action;
        NosqlTabContext context;
        bool pending;
        Want want;
    };
    const std::vector<Case> cases = {
        {"header", grid::action::SortRequested{age}, idle, false, sort("{age: 1}")},
        {"header while a write runs", grid::action::SortRequested{age}, writing, false, std::nullopt},
        {"header while closed", grid::action::SortRequested{age}, closed, false, std::nullopt},
        {"header past the columns", grid::action::SortRequested{99}, idle, false, std::nullopt},
        {"submit", grid::action::Submit{}, idle, true, Want{SubmitDocuments{}}},
        {"submit without edits", grid::action::Submit{}, idle, false, std::nullopt},
        {"submit while a find runs", grid::action::Submit{}, finding, true, std::nullopt},
        {"submit while a write runs", grid::action::Submit{}, writing, true, std::nullopt},
        {"export", grid::action::Export{}, idle, false, Want{ExportDocuments{}}},
        {"export while closed", grid::action::Export{}, closed, false, std::nullopt},
        {"cursor moved", grid::action::CursorMoved{}, idle, true, std::nullopt},
    };
    for (const auto& c : cases) {
        grid::discard_pending_changes(docs().documents_grid);
        if (c.pending) {
            grid::set_cell_value(docs().documents_grid, docs().documents->grid, grid::RowKind::Row, 0, age, "1");
        }
        EXPECT_TRUE(same(documents_grid_request(c.action, docs(), c.context), c.want)) << c.what;
    }
    // The second click on the same header sorts the other way.
    docs().sort = "{ age : 1 }";
    EXPECT_TRUE(same(documents_grid_request(grid::action::SortRequested{age}, docs(), idle), sort("{age: -1}")));
    EXPECT_EQ(documents_sort_indicator(docs()), (std::pair{age, true}));
    // With a projection the page is read-only: Submit asks nothing.
    docs().projection = "{ age: 1 }";
    EXPECT_FALSE(documents_grid_request(grid::action::Submit{}, docs(), idle));
}

// Closing a tab over unsent edits: "Submit" writes them and closes the tab once written; a
// failed write keeps the tab and its edits.
TEST_F(DocumentsView, ClosingOverUnsentEditsWritesThenClosesOnlyOnSuccess) {
    const std::size_t age = column_of(docs(), "age");
    grid::set_cell_value(docs().documents_grid, docs().documents->grid, grid::RowKind::Row, 0, age, "30");
    app.request_close_tab(*app.tab_index(id));
    ASSERT_TRUE(app.modal);
    answer(app::modal_action::ApplyThenContinue{});
    ASSERT_TRUE(tab().slots[worker::Slot::Submit]);
    done(std::unexpected(std::string("0 modification appliquée, échec : refus")));
    ASSERT_NE(app.find_tab(id), nullptr);
    EXPECT_TRUE(docs().documents_grid.has_pending_changes());

    app.request_close_tab(*app.tab_index(id));
    answer(app::modal_action::ApplyThenContinue{});
    done(1U);
    EXPECT_EQ(app.find_tab(id), nullptr);
}

}  // namespace
}  // namespace ql::gui::tabs
