// The keys tab as data: the key list grid and footer, searching, selecting keys by their
// exact bytes, the TTL field, values that are not UTF-8, value grid edits, and the jobs'
// answers.
#include "gui/tabs/keys.hpp"

#include "engine/nosql/redis/bytes_text.hpp"
#include "gui/grid/mod.hpp"
#include "gui/grid/state.hpp"

#include <gtest/gtest.h>

namespace ql::gui::tabs {
namespace {

namespace redis = engine::nosql::redis;

redis::KeyInfo key(std::string name, std::optional<std::int64_t> ttl = std::nullopt) {
    return redis::KeyInfo{std::move(name), {}, ttl, 3};
}

worker::KeyValuePage string_page(std::string name, std::string bytes) {
    worker::KeyValuePage page;
    page.info = key(std::move(name), 30);
    page.page.value = redis::StringValue{std::move(bytes)};
    return page;
}

TEST(KeysTab, KeyGridFooterAndListWidth) {
    const auto grid = redis_keys_grid({key("a", 30), key("b\xff"), redis::KeyInfo{"c", {}, std::nullopt, std::nullopt}});
    ASSERT_EQ(grid.rows.size(), 3U);
    EXPECT_EQ(grid.columns[0].name, "clé");
    EXPECT_EQ(grid.rows[0][2], "30 s");
    EXPECT_EQ(grid.rows[1][2], "persistante");
    EXPECT_EQ(grid.rows[1][0], redis::display_bytes("b\xff"));
    EXPECT_EQ(grid.rows[0][3], "3");
    EXPECT_EQ(grid.rows[2][3], "");

    auto state = new_keys_state(4);
    EXPECT_EQ(scan_footer_text(state), "0 clés");
    apply_keys_page(state, worker::KeyList{{key("a")}, 17});
    EXPECT_EQ(scan_footer_text(state), "1 clé (scan non terminé)");
    EXPECT_TRUE(can_load_more(state));
    state.append_next_page = true;
    apply_keys_page(state, worker::KeyList{{key("b")}, 0});
    EXPECT_EQ(scan_footer_text(state), "2 clés");
    EXPECT_FALSE(can_load_more(state));
    EXPECT_EQ(state.keys_grid.rows.size(), 2U);

    // A failed scan keeps the list; a new scan replaces it.
    apply_keys_page(state, std::unexpected(std::string("panne")));
    EXPECT_EQ(state.keys_error, "panne");
    EXPECT_EQ(state.keys.size(), 2U);
    apply_keys_page(state, worker::KeyList{{key("z")}, 0});
    EXPECT_EQ(state.keys.size(), 1U);
    EXPECT_FALSE(state.keys_error);

    EXPECT_EQ(keys_list_width(400), 240.0F);
    EXPECT_EQ(keys_list_width(1000), 420.0F);
    EXPECT_EQ(keys_list_width(2000), 560.0F);
}

// Type, TTL and size take their widest text (header included) and the padding; the key
// column takes the rest of the list, never less than the grid's minimum.
TEST(KeysTab, KeyListColumnsLeaveTheRestToTheKey) {
    const auto seven_each = [](std::string_view text) { return 7.0F * static_cast<float>(text.size()); };
    const auto grid = redis_keys_grid({key("user:1001:profile", 3600), key("s")});
    // "string" 6, "3600 s" 6 ("persistante" 11), "taille" 6 characters, and 16 points more.
    const std::array<float, 3> fixed{6 * 7 + 16, 11 * 7 + 16, 6 * 7 + 16};
    const float fixed_sum = fixed[0] + fixed[1] + fixed[2];
    for (const float width : {420.0F, 240.0F, 150.0F}) {
        const auto widths = keys_list_columns(grid, width, seven_each);
        EXPECT_EQ(widths[1], fixed[0]);
        EXPECT_EQ(widths[2], fixed[1]);
        EXPECT_EQ(widths[3], fixed[2]);
        EXPECT_EQ(widths[0], std::max(width - fixed_sum, 40.0F)) << width;
    }
}

TEST(KeysTab, SearchAppliesTheTrimmedPattern) {
    auto state = new_keys_state(0);
    state.pattern_input = "  user:*  ";
    EXPECT_FALSE(start_key_search(state).append);
    EXPECT_EQ(state.pattern, "user:*");
    state.pattern_input = " ";
    (void)start_key_search(state);
    EXPECT_EQ(state.pattern, "*");
}

TEST(KeysTab, TtlInput) {
    EXPECT_EQ(parse_ttl_input(" ").value(), std::nullopt);
    EXPECT_EQ(parse_ttl_input(" 30 ").value(), std::optional<std::int64_t>(30));
    for (const char* bad : {"0", "-5", "abc", "3s", "99999999999999999999"}) {
        EXPECT_EQ(parse_ttl_input(bad).error(), "Expiration : un nombre de secondes positif, ou vide (persistante)")
            << bad;
    }
}

TEST(KeysTab, KeysAreSelectedAndSavedByTheirExactBytes) {
    auto state = new_keys_state(0);
    const std::string raw = "k\xff\xfe";
    auto action = select_key_or_confirm(state, raw);
    ASSERT_TRUE(action);
    EXPECT_TRUE(std::holds_alternative<keys_action::LoadValue>(*action));
    EXPECT_EQ(state.selected_key, raw);
    EXPECT_FALSE(select_key_or_confirm(state, raw));  // already selected

    auto target = key_value_target(state, {redis::edit::Delete{}});
    ASSERT_TRUE(target);
    EXPECT_EQ(target->key, raw);

    // An answer for another key is dropped.
    apply_key_value(state, "other", string_page("other", "v"));
    EXPECT_FALSE(state.value);
    apply_key_value(state, raw, string_page(raw, "text"));
    ASSERT_TRUE(state.value);
    EXPECT_EQ(state.ttl_input, "30");
    EXPECT_EQ(state.string_edit, "text");
    EXPECT_TRUE(string_editable(state));

    // An edited string holds the selection until the discard is confirmed.
    state.string_edit = "changed";
    action = select_key_or_confirm(state, "next");
    ASSERT_TRUE(action);
    EXPECT_TRUE(std::holds_alternative<keys_action::AskDiscardChanges>(*action));
    EXPECT_EQ(state.pending_selection, "next");
    EXPECT_EQ(state.selected_key, raw);

    apply_key_value(state, raw, worker::KeyGone{});
    EXPECT_EQ(state.value_error, "Clé introuvable (supprimée ou expirée)");
}

TEST(KeysTab, StringsThatAreNotUtf8StayExactAndReadOnlyUntilEditedAsBytes) {
    const std::string bytes = "caf\xe9 \x00!";
    const std::string value(bytes.data(), 7);
    auto state = new_keys_state(0);
    (void)select_key(state, "s");
    apply_key_value(state, "s", string_page("s", value));
    EXPECT_TRUE(state.string_bytes_only);
    EXPECT_FALSE(string_editable(state));
    EXPECT_FALSE(string_edit_bytes(state));
    state.string_byte_form = true;
    // Saving the byte form unchanged gives back exactly the bytes that were read.
    auto saved = string_edit_bytes(state);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, value);

    // A text value that starts with a double quote also comes back exact.
    apply_key_value(state, "s", string_page("s", "\"quoted"));
    EXPECT_TRUE(string_editable(state));
    EXPECT_EQ(string_edit_bytes(state).value(), "\"quoted");
}

// A large string is shown as a bounded preview, read-only, its size said; asked for, the
// whole value comes into the editor and saves back byte for byte.
TEST(KeysTab, LargeStringsArePreviewedUntilEditedWhole) {
    std::string value(3 << 20, 'a');
    value[100] = '\n';
    value += "\xff";
    auto state = new_keys_state(0);
    (void)select_key(state, "big");
    apply_key_value(state, "big", string_page("big", value));
    EXPECT_TRUE(state.string_preview);
    EXPECT_FALSE(string_editable(state));
    EXPECT_FALSE(string_edit_bytes(state));
    EXPECT_LT(state.string_text.size(), 2 * redis::PREVIEW_BYTES);
    EXPECT_TRUE(state.string_text.ends_with("… (aperçu : 64 Kio sur 3,0 Mio)")) << state.string_text.substr(state.string_text.size() - 60);
    EXPECT_LT(state.value_grid.rows[0][0].size(), 2 * redis::PREVIEW_BYTES);
    EXPECT_FALSE(keys_tab_next_action(state));
    edit_whole_string(state);
    EXPECT_FALSE(state.string_preview);
    state.string_byte_form = true;
    ASSERT_TRUE(string_editable(state));
    EXPECT_EQ(string_edit_bytes(state).value(), value);
    // Another key starts from its own state.
    (void)select_key(state, "small");
    apply_key_value(state, "small", string_page("small", "v"));
    EXPECT_FALSE(state.string_preview);
    EXPECT_EQ(state.string_text, "v");
}

// A value read after a save (a TTL set or cleared from the value pane) carries the key's
// current TTL and size: its row in the list follows, other rows stay as listed.
TEST(KeysTab, TheKeyRowFollowsTheValueReadAfterAChange) {
    auto state = new_keys_state(0);
    apply_keys_page(state, worker::KeyList{{key("a"), key("b", 20), key("c")}, 0});
    (void)select_key(state, "b");
    ASSERT_EQ(state.keys_grid.rows[1][2], "20 s");
    struct Step {
        std::optional<std::int64_t> ttl;
        std::uint64_t size;
        const char* shown_ttl;
    };
    for (const Step& step : {Step{500, 3, "500 s"}, Step{std::nullopt, 3, "persistante"}, Step{7, 5, "7 s"}}) {
        auto page = string_page("b", "v");
        page.info.ttl = step.ttl;
        page.info.size = step.size;
        apply_key_value(state, "b", page);
        EXPECT_EQ(state.keys_grid.rows[1][2], step.shown_ttl);
        EXPECT_EQ(state.keys_grid.rows[1][3], std::to_string(step.size));
        EXPECT_EQ(state.keys[1].ttl, step.ttl);
    }
    EXPECT_EQ(state.keys_grid.rows.size(), 3U);
    EXPECT_EQ(state.keys_grid.rows[0][2], "persistante");
    EXPECT_EQ(state.keys_grid.rows[2][2], "persistante");
    // An answer for a key no longer selected changes nothing.
    auto late = string_page("c", "v");
    late.info.ttl = 99;
    apply_key_value(state, "c", late);
    EXPECT_EQ(state.keys_grid.rows[2][2], "persistante");
}

// The list's highlighted row is the shown key's: selecting, a new scan and a key that is
// not listed.
TEST(KeysTab, TheHighlightedRowIsTheShownKeys) {
    auto state = new_keys_state(0);
    apply_keys_page(state, worker::KeyList{{key("a"), key("b"), key("c")}, 0});
    EXPECT_EQ(state.keys_grid_state.cursor_row, std::nullopt);
    (void)select_key(state, "c");
    EXPECT_EQ(state.keys_grid_state.cursor_row, 2U);
    (void)select_key(state, "late");  // opened from the explorer, not listed yet
    EXPECT_EQ(state.keys_grid_state.cursor_row, std::nullopt);
    apply_keys_page(state, worker::KeyList{{key("late"), key("a")}, 0});
    EXPECT_EQ(state.keys_grid_state.cursor_row, 0U);
    EXPECT_EQ(shown_key_row(state), 0U);
    // A click elsewhere that does not change the shown key is undone.
    state.keys_grid_state.cursor_row = 1;
    follow_shown_key(state);
    EXPECT_EQ(state.keys_grid_state.cursor_row, 0U);
}

TEST(KeysTab, SaveOutcomes) {
    auto state = new_keys_state(0);
    (void)select_key(state, "s");
    apply_key_value(state, "s", string_page("s", "a"));
    state.string_edit = "b";
    auto next = apply_key_save(state, 1U);
    EXPECT_TRUE(std::holds_alternative<keys_action::SaveSucceeded>(next));
    EXPECT_EQ(state.string_edit, "b") << "the saved text stays until the value is read again";
    apply_key_value(state, "s", string_page("s", "b"));
    EXPECT_EQ(state.string_edit, "b");
    state.close_after_save = true;
    next = apply_key_save(state, std::unexpected(std::string("refus")));
    EXPECT_EQ(std::get<keys_action::SaveFailed>(next).error, "refus");
    EXPECT_EQ(state.value_error, "Modification interrompue : refus");
    EXPECT_FALSE(state.close_after_save);
}

worker::KeyValuePage collection_page(redis::RedisType::Kind kind, redis::RedisValue value) {
    worker::KeyValuePage page;
    page.info = redis::KeyInfo{"k", {kind, {}}, std::nullopt, 2};
    page.page.value = std::move(value);
    return page;
}

// Each collection type's usual edit made in the value grid the way the grid makes it (a
// cell typed over, a row added and filled), and the edits a save then sends.
TEST(KeysTab, ValueGridEditsBecomeTheKeysEdits) {
    using K = redis::RedisType::Kind;
    using grid::RowKind;
    namespace e = redis::edit;
    struct Cell {
        RowKind kind;
        std::size_t row;
        std::size_t col;
        std::string text;
    };
    struct Case {
        const char* what;
        K kind;
        redis::RedisValue value;
        std::size_t added_rows;
        std::vector<Cell> cells;
        std::vector<redis::RedisEdit> sent;
    };
    const std::vector<Case> cases{
        {"hash: a value changed and a field added", K::Hash, redis::HashValue{{{"name", "ann"}, {"age", "31"}}}, 1,
         {{RowKind::Row, 0, 1, "anna"}, {RowKind::Inserted, 0, 0, "city"}, {RowKind::Inserted, 0, 1, "Lyon"}},
         {e::HashSet{"name", "anna"}, e::HashSet{"city", "Lyon"}}},
        {"list: an element changed", K::List, redis::ListValue{{"a", "b", "c"}}, 0, {{RowKind::Row, 1, 1, "B"}},
         {e::ListSet{"b", "B", 1}}},
        {"set: a member added", K::Set, redis::SetValue{{"x", "y"}}, 1, {{RowKind::Inserted, 0, 0, "z"}},
         {e::SetAdd{"z"}}},
        {"zset: a score changed", K::ZSet, redis::ZSetValue{{{"one", 1.0}, {"two", 2.0}}}, 0,
         {{RowKind::Row, 1, 1, "20.5"}}, {e::ZSetAdd{"two", 20.5}}},
        {"stream: an entry added, its id left to the server", K::Stream,
         redis::StreamValue{{{"1-0", {{"kind", "click"}}}}}, 1, {{RowKind::Inserted, 0, 1, "kind view page \"a b\""}},
         {e::StreamAdd{std::nullopt, {{"kind", "view"}, {"page", "a b"}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto state = new_keys_state(0);
        (void)select_key(state, "k");
        EXPECT_FALSE(value_grid_save_request(state));  // nothing loaded, nothing to send
        apply_key_value(state, "k", collection_page(c.kind, c.value));
        EXPECT_TRUE(value_grid_editable(state, true, false));
        // An added row's untouched cell: the server's default, but for a stream's id "*".
        grid::GridInput input;
        input.unset_labels = value_grid_unset_labels(state);
        EXPECT_EQ(grid::unset_cell_label(input, 0), c.kind == K::Stream ? "*" : "DEFAULT");
        EXPECT_EQ(grid::unset_cell_label(input, 1), "DEFAULT");
        EXPECT_FALSE(value_grid_editable(state, true, true));
        EXPECT_FALSE(value_grid_editable(state, false, false));
        EXPECT_FALSE(value_grid_save_request(state));  // no change yet
        for (std::size_t i = 0; i < c.added_rows; ++i) {
            grid::add_inserted_row(state.value_grid_state, state.value_grid);
            grid::cancel_cell_edit(state.value_grid_state);
        }
        // The last cell stays in its editor, as when Ctrl+Enter submits from the editor.
        for (std::size_t i = 0; i < c.cells.size(); ++i) {
            const Cell& cell = c.cells[i];
            if (i + 1 < c.cells.size()) {
                grid::set_cell_value(state.value_grid_state, state.value_grid, cell.kind, cell.row, cell.col,
                                     cell.text);
            } else {
                grid::start_cell_edit(state.value_grid_state, state.value_grid, cell.kind, cell.row, cell.col);
                state.value_grid_state.edit_buffer = cell.text;
            }
        }
        const auto request = value_grid_save_request(state);
        ASSERT_TRUE(request) << state.value_error.value_or("");
        const auto next = keys_tab_next_action(state);
        EXPECT_TRUE(next && std::holds_alternative<keys_action::SaveValueEdits>(*next));
        EXPECT_EQ(request->key, "k");
        EXPECT_EQ(request->edits, c.sent);
        // A successful save drops the sent changes.
        (void)apply_key_save(state, request->edits.size());
        EXPECT_FALSE(has_unsaved_value_edits(state));
        EXPECT_FALSE(keys_tab_next_action(state));
    }
}

TEST(KeysTab, ValueGridEditsATypeCannotTakeAreRefusedAndKept) {
    using K = redis::RedisType::Kind;
    auto state = new_keys_state(0);
    (void)select_key(state, "k");
    apply_key_value(state, "k", collection_page(K::Stream, redis::StreamValue{{{"1-0", {{"a", "b"}}}}}));
    grid::set_cell_value(state.value_grid_state, state.value_grid, grid::RowKind::Row, 0, 1, "a c");
    EXPECT_FALSE(value_grid_save_request(state));
    EXPECT_EQ(state.value_error,
              "Modification impossible : Une entrée de flux ne se modifie pas : la supprimer puis en ajouter une");
    EXPECT_TRUE(has_unsaved_value_edits(state));

    // A string is edited in its text editor, never in the grid; the editor's text goes first.
    (void)select_key(state, "s");
    apply_key_value(state, "s", string_page("s", "v"));
    EXPECT_FALSE(value_grid_editable(state, true, false));
    state.string_edit = "w";
    EXPECT_TRUE(std::holds_alternative<keys_action::SaveString>(keys_tab_next_action(state).value()));
}

}  // namespace
}  // namespace ql::gui::tabs
