// The keys tab in the window frame at its usual 1280 x 800, over the test Redis server (a
// database of its own, db6): the key list's columns all in view, its highlight on the key
// the value view shows, a stream entry added in the value grid taking the id the server
// gives it, and strings edited in their field (a large one asked for whole) saved exactly.
#include "engine/nosql/redis/bytes_text.hpp"
#include "gui/frame.hpp"
#include "gui/app/nosql_dialogs.hpp"
#include "gui/app_fixtures.hpp"
#include "gui/dialog_testing.hpp"
#include "gui/grid/mod.hpp"
#include "gui/grid/state.hpp"
#include "gui/tabs/keys.hpp"
#include "gui/widgets/grid_view.hpp"
#include "gui/widgets/field_testing.hpp"
#include "gui/widgets/headless.hpp"
#include "lib/resp/client.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <imgui_internal.h>

#include <algorithm>
#include <regex>

namespace ql::gui {
namespace {

namespace redis = engine::nosql::redis;

constexpr std::uint8_t kDb = 6;

struct KeysWindow : ::testing::Test {
    widgets::HeadlessUi ui;
    std::unique_ptr<App> app;
    std::optional<test::FixtureLock> lock;
    worker::TabId tab = 0;

    // Connects to the test server and leaves db6 holding only `keys`; false when the
    // server is not running (the test then skips).
    bool start(const std::vector<std::pair<std::string, redis::RedisValue>>& keys) {
        const auto config = app::testing::redis_test_config();
        if (!config) {
            return false;
        }
        lock.emplace("redis-db6");
        ::setenv("QUIETLIGHTHOUSE_UPDATE_URL", "https://127.0.0.1:9/latest.json", 1);
        auto storage = std::make_unique<app::testing::MemoryStorage>();
        storage->config.connections = {*config};
        platform::CreationContext context{ui.context(), platform::RepaintHandle{}};
        app = std::make_unique<App>(context, nullptr, std::move(storage));
        auto& state = app->state();
        state.connect("redis");
        EXPECT_TRUE(frames_until([&] { return state.connections.contains("redis"); })) << state.status_text;
        app::start_destructive_nosql(state, "redis", worker::nosql_write::FlushDb{kDb});
        EXPECT_TRUE(frames_until([&] { return state.status_text == "Base db6 vidée"; })) << state.status_text;
        for (const auto& [key, value] : keys) {
            state.status_text.clear();
            app::start_destructive_nosql(state, "redis", worker::nosql_write::CreateKey{kDb, key, value, 3600});
            EXPECT_TRUE(frames_until([&] { return state.status_text.ends_with(" créée"); })) << state.status_text;
        }
        return true;
    }
    void TearDown() override {
        if (app) {
            app::start_destructive_nosql(app->state(), "redis", worker::nosql_write::FlushDb{kDb});
            (void)frames_until([&] { return app->state().status_text == "Base db6 vidée"; });
        }
    }
    void frame() {
        ui.frame([this](widgets::Ui& u) { app->update(u); });
    }
    template <typename Pred>
    bool frames_until(Pred pred) {
        return gui::frames_until([this] { frame(); }, pred);
    }
    tabs::KeysState& keys() { return *app->state().find_tab(tab)->keys(); }
    // Opens `key` in the keys tab as the explorer does, and waits for its value.
    void open(const std::string& key) {
        tab = app->state().open_keys_tab("redis", kDb, key);
        ASSERT_TRUE(frames_until([&] {
            return keys().scanned && keys().value.has_value() && keys().selected_key == key &&
                   !app->state().find_tab(tab)->slots[worker::Slot::Value];
        })) << key;
    }
    std::optional<std::size_t> highlighted() { return keys().keys_grid_state.cursor_row; }
    std::size_t listed_row(std::string_view key) {
        const auto& listed = keys().keys;
        return static_cast<std::size_t>(std::ranges::find(listed, key, &redis::KeyInfo::key) - listed.begin());
    }
    // The key list's grid as drawn last frame: its view, and its columns.
    ImGuiWindow* key_grid_window() {
        for (ImGuiWindow* window : ui.context().imgui()->Windows) {
            const std::string_view name = window->Name;
            if (window->WasActive && name.find("##keys_list") != std::string_view::npos &&
                name.find("/grid_") != std::string_view::npos) {
                return window;
            }
        }
        return nullptr;
    }
    widgets::ColumnModel& key_grid_columns() {
        widgets::Ui u(ui.context());
        return widgets::grid_columns(u, widgets::WidgetId::of("keys", tab).with("keys_grid"));
    }
    // Clicks the middle of the key list's row `row` (its first column).
    void click_key_row(std::size_t row) {
        ImGuiWindow* grid = key_grid_window();
        ASSERT_NE(grid, nullptr);
        const ImGuiContext& g = *ui.context().imgui();
        const float pitch = g.FontSize + 2.0F * g.Style.FramePadding.y;
        const ImVec2 at(grid->InnerRect.Min.x + 20.0F,
                        grid->InnerRect.Min.y + pitch * (1.5F + static_cast<float>(row)) - grid->Scroll.y);
        ui.click(at);
        frame();
        frame();
    }
};

// At 1280 pixels the list pane is about 420 wide: its four columns fit in it without a
// horizontal scroll, and keys of ordinary length are not cut.
TEST_F(KeysWindow, TheKeyListShowsAllItsColumnsAtTheUsualWindowWidth) {
    const std::vector<std::pair<std::string, redis::RedisValue>> fill{
        {"user:1001:profile", redis::HashValue{{{"name", "ann"}, {"city", "Lyon"}}}},
        {"session:8f3a2c", redis::StringValue{"token"}},
        {"orders:2024:pending", redis::ListValue{{"a", "b", "c"}}},
        {"events", redis::StreamValue{{{"1-1", {{"kind", "click"}}}}}},
        {"leaderboard", redis::ZSetValue{{{"ann", 12.0}}}},
    };
    if (!start(fill)) {
        GTEST_SKIP() << "no Redis test server";
    }
    ASSERT_NO_FATAL_FAILURE(open("user:1001:profile"));
    frame();
    ImGuiWindow* grid = key_grid_window();
    ASSERT_NE(grid, nullptr);
    const auto& columns = key_grid_columns();
    ASSERT_EQ(columns.count(), 4U);
    const float view = grid->InnerRect.GetWidth();
    EXPECT_GT(view, 300.0F);
    EXPECT_LE(columns.total(), view) << "the size column is out of view";
    EXPECT_EQ(grid->ScrollMax.x, 0.0F);
    ImGui::SetCurrentContext(ui.context().imgui());
    const auto text_width = [](std::string_view text) {
        return ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
    };
    const auto& result = keys().keys_grid;
    for (std::size_t row = 0; row < result.rows.size(); ++row) {
        for (std::size_t column = 0; column < 4; ++column) {
            EXPECT_LT(text_width(result.rows[row][column]) + 4.0F, columns.width(column))
                << result.rows[row][column] << " is cut";
        }
    }
}

// Opening another key (from the explorer) moves the list's highlight to that key's row, or
// to none when the key is not listed; a row clicked while unsaved edits are kept gives the
// highlight back to the key still shown.
TEST_F(KeysWindow, TheKeyListHighlightFollowsTheKeyShown) {
    if (!start({{"a", redis::StringValue{"1"}}, {"b", redis::StringValue{"2"}}, {"c", redis::StringValue{"3"}}})) {
        GTEST_SKIP() << "no Redis test server";
    }
    ASSERT_NO_FATAL_FAILURE(open("a"));
    EXPECT_EQ(highlighted(), listed_row("a"));
    ASSERT_NO_FATAL_FAILURE(open("b"));
    EXPECT_EQ(highlighted(), listed_row("b"));

    // Clicked, the row of "c" takes the highlight and its value.
    ASSERT_NO_FATAL_FAILURE(click_key_row(listed_row("c")));
    ASSERT_TRUE(frames_until([&] { return keys().selected_key == "c" && keys().value.has_value(); }));
    EXPECT_EQ(highlighted(), listed_row("c"));

    // With "c" edited, a click on "a" asks first; cancelled, "c" stays shown and highlighted.
    keys().string_edit = "changed";
    ASSERT_NO_FATAL_FAILURE(click_key_row(listed_row("a")));
    ASSERT_EQ(keys().pending_selection, "a");
    show_dialog([this] { frame(); });
    click_dialog_button(ui, *app, "Annuler", [this] { show_dialog([this] { frame(); }); });
    EXPECT_FALSE(app->state().modal.has_value());
    EXPECT_EQ(keys().selected_key, "c");
    EXPECT_EQ(highlighted(), listed_row("c"));
    keys().string_edit = keys().string_text;

    // A key the list's pattern leaves out is shown with no row highlighted; a scan that
    // lists it highlights it.
    auto& state = app->state();
    const auto scan = [&](std::string pattern) {
        keys().pattern_input = std::move(pattern);
        state.apply_keys_tab_action(tab, tabs::KeysAction{tabs::start_key_search(keys())});
        ASSERT_TRUE(frames_until([&] { return !state.find_tab(tab)->slots[worker::Slot::Load]; }));
    };
    ASSERT_NO_FATAL_FAILURE(scan("a*"));
    ASSERT_EQ(keys().keys.size(), 1U);
    EXPECT_EQ(highlighted(), std::nullopt);  // "c" is not listed
    ASSERT_NO_FATAL_FAILURE(open("a"));
    EXPECT_EQ(highlighted(), 0U);
    ASSERT_NO_FATAL_FAILURE(open("b"));
    EXPECT_EQ(highlighted(), std::nullopt);
    ASSERT_NO_FATAL_FAILURE(scan("*"));
    ASSERT_EQ(keys().keys.size(), 3U);
    EXPECT_EQ(highlighted(), listed_row("b"));
}

// A row added to a stream's value grid shows "*" as its id; saved with the id untouched or
// typed as "*", the server gives the entry its id.
TEST_F(KeysWindow, ANewStreamEntryTakesTheIdTheServerGives) {
    if (!start({{"events", redis::StreamValue{{{"1-1", {{"kind", "click"}}}}}}})) {
        GTEST_SKIP() << "no Redis test server";
    }
    ASSERT_NO_FATAL_FAILURE(open("events"));
    const std::regex server_id(R"(\d{10,}-\d+)");
    for (const std::optional<std::string>& typed : {std::optional<std::string>{}, std::optional<std::string>{"*"}}) {
        SCOPED_TRACE(typed.value_or("(untouched)"));
        auto& k = keys();
        const std::size_t before = k.value_grid.rows.size();
        grid::add_inserted_row(k.value_grid_state, k.value_grid);
        grid::cancel_cell_edit(k.value_grid_state);
        grid::GridInput input;
        input.unset_labels = tabs::value_grid_unset_labels(k);
        EXPECT_EQ(grid::unset_cell_label(input, 0), "*");
        if (typed) {
            grid::set_cell_value(k.value_grid_state, k.value_grid, grid::RowKind::Inserted, 0, 0, *typed);
        }
        grid::set_cell_value(k.value_grid_state, k.value_grid, grid::RowKind::Inserted, 0, 1, "kind view");
        frame();
        app->state().apply_keys_tab_action(tab, tabs::keys_action::SaveValueEdits{});
        ASSERT_TRUE(frames_until([&] {
            return keys().value_grid.rows.size() == before + 1 && !keys().value_grid_state.has_pending_changes();
        })) << keys().value_error.value_or(app->state().status_text);
        const auto& grid = keys().value_grid;
        const std::string id(grid.rows[before][0]);
        EXPECT_TRUE(std::regex_match(id, server_id)) << id;
        EXPECT_EQ(grid.rows[before][1], "kind view");
    }
}

// What is typed and pasted into a string value's field is saved with every byte of the
// value around it: ImGui's field stored "… \xef\xbf\xbd !\x00" (U+FFFD and a NUL) after
// a string ending with an emoji. A value that is not UTF-8 text (stray bytes, a NUL) is
// edited in its quoted byte form, inside the quotes.
TEST_F(KeysWindow, AStringValueEditedInItsFieldKeepsItsBytes) {
    namespace wt = widgets::testing;
    std::vector<std::pair<std::string, redis::RedisValue>> values;
    for (std::size_t i = 0; i < wt::byte_cases().size(); ++i) {
        values.emplace_back(fmt::format("k{}", i), redis::StringValue{wt::byte_cases()[i].text});
    }
    if (!start(values)) {
        GTEST_SKIP() << "no Redis test server";
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto& value = wt::byte_cases()[i];
        SCOPED_TRACE(value.what);
        const std::string key = values[i].first;
        ASSERT_NO_FATAL_FAILURE(open(key));
        const bool quoted = keys().string_bytes_only || keys().string_edit.starts_with('"');
        if (keys().string_bytes_only) {
            keys().string_byte_form = true;  // "Modifier les octets"
        }
        const std::string shown = keys().string_edit;
        const auto field = widgets::WidgetId::of("keys", tab).with("keys_string");
        ui.context().focus().request(field);
        frame();
        frame();
        ASSERT_TRUE(ui.context().focus().has(field));
        ui.tap(widgets::Key::End, widgets::kCtrl);
        ui.key(widgets::Key::None, false);  // Ctrl let go
        if (quoted) {
            ui.tap(widgets::Key::ArrowLeft);  // inside the closing quote
        }
        frame();
        wt::type_and_paste(ui, [&] { (void)frames_until([&] { return keys().string_edit != shown; }); });
        ASSERT_TRUE(frames_until([&] {
            return keys().string_edit.size() == shown.size() + std::string_view(wt::kTyped).size() +
                                                   std::string_view(wt::kPasted).size();
        })) << keys().string_edit;
        app->state().apply_keys_tab_action(tab, tabs::keys_action::SaveString{});
        ASSERT_TRUE(frames_until([&] { return !app->state().find_tab(tab)->slots[worker::Slot::Submit]; }));
        EXPECT_FALSE(keys().value_error) << *keys().value_error;
        keys().value.reset();
        ASSERT_NO_FATAL_FAILURE(open(key));
        ASSERT_TRUE(keys().value);
        EXPECT_EQ(std::get<redis::StringValue>(keys().value->value).bytes, value.text + wt::kTyped + wt::kPasted);
    }
}

// The server's bytes of `key` in db6, read on a connection of their own.
std::optional<std::string> server_bytes(const std::string& key) {
    const auto config = app::testing::redis_test_config();
    resp::ClientSettings settings;
    settings.host = config->host.value_or("127.0.0.1");
    settings.port = config->port.value_or(6379);
    settings.password = config->password;
    settings.db = kDb;
    auto connection = resp::Connection::open(settings);
    if (!connection) {
        return std::nullopt;
    }
    auto reply = (*connection)->command({"GET", key});
    if (!reply || reply->kind != resp::Kind::Bulk) {
        return std::nullopt;
    }
    return std::move(reply->text);
}

// Where two byte strings first differ (their shorter size when one begins the other).
std::size_t first_difference(std::string_view a, std::string_view b) {
    return static_cast<std::size_t>(std::ranges::mismatch(a, b).in1 - a.begin());
}

// A string past the preview limit whose bytes are not UTF-8 (lone bytes, NULs, CR LF,
// quotes, backslashes among text) is asked for whole, edited in its byte form in the field,
// saved, and lands on the server byte for byte, its TTL kept.
TEST_F(KeysWindow, ALargeStringEditedWholeIsSavedByteForByte) {
    std::string value;
    for (int line = 0; value.size() <= redis::LARGE_VALUE_BYTES + (256U << 10); ++line) {
        value += fmt::format("line {:06} of the export\t", line);
        if (line % 997 == 0) {
            value += std::string("\xff\x00\xc3\r\n\"\\\x80", 8);
        }
    }
    if (!start({{"big", redis::StringValue{value}}})) {
        GTEST_SKIP() << "no Redis test server";
    }
    ASSERT_NO_FATAL_FAILURE(open("big"));
    ASSERT_TRUE(keys().string_preview);
    ASSERT_TRUE(keys().string_bytes_only);
    EXPECT_FALSE(tabs::string_editable(keys()));

    // What "Modifier la valeur entière", then "Modifier les octets", do.
    tabs::edit_whole_string(keys());
    keys().string_byte_form = true;
    frame();
    ASSERT_TRUE(tabs::string_editable(keys()));
    ASSERT_TRUE(keys().string_edit.starts_with('"') && keys().string_edit.ends_with('"'));

    // Typed at the end of the byte form, inside its closing quote: text and one escaped byte.
    const widgets::WidgetId field = widgets::WidgetId::of("keys", tab).with("keys_string");
    ui.context().focus().request(field);
    frame();
    frame();
    ASSERT_TRUE(ui.context().focus().has(field));
    ui.tap(widgets::Key::End, widgets::kCtrl);
    ui.key(widgets::Key::None, false);  // Ctrl let go
    frame();
    ui.tap(widgets::Key::ArrowLeft);
    frame();
    const std::string shown = keys().string_edit;
    ui.type(" +ok\\xfe");
    ASSERT_TRUE(frames_until([&] { return keys().string_edit != shown; }));
    ASSERT_TRUE(keys().string_edit.ends_with(" +ok\\xfe\"")) << keys().string_edit.substr(keys().string_edit.size() - 40);

    app->state().apply_keys_tab_action(tab, tabs::keys_action::SaveString{});
    ASSERT_TRUE(frames_until([&] { return !app->state().find_tab(tab)->slots[worker::Slot::Submit]; }));
    EXPECT_EQ(app->state().status_text, "1 modification(s) appliquée(s)") << keys().value_error.value_or("");

    const std::string expected = value + " +ok\xfe";
    const auto stored = server_bytes("big");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->size(), expected.size());
    EXPECT_TRUE(*stored == expected) << "first difference at byte " << first_difference(*stored, expected);
    ASSERT_TRUE(frames_until([&] { return keys().value_info && !app->state().find_tab(tab)->slots[worker::Slot::Value]; }));
    ASSERT_TRUE(keys().value_info->ttl.has_value());
    EXPECT_GT(*keys().value_info->ttl, 3000);
    // Read again, the saved value is previewed as before.
    EXPECT_TRUE(keys().string_preview);
}

}  // namespace
}  // namespace ql::gui
