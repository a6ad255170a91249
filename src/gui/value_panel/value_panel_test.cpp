/*
 * Checks the panel's rules at three levels. The JSON and foreign-key functions are called directly
 * with literal inputs. The life of a loaded cell goes through a fixture that repeats the frame's
 * order without drawing: leave the old cell, then load the new one, with the panel state carried
 * from one move to the next. The last test draws whole frames headlessly to see when the preview
 * takes the cell's place.
 */
#include "gui/value_panel/panel_view.hpp"

#include "base/marks.hpp"
#include "gui/grid/view.hpp"
#include "gui/widgets/headless.hpp"

#include <gtest/gtest.h>

namespace ql::gui::value_panel {
namespace {

using grid::RowKind;

TEST(ValueJson, IndentsAndCompactsKeepingTextAsTyped) {
    // The number keeps its trailing zero, and an empty array closes on the same line even though
    // the input has a space inside it.
    EXPECT_EQ(reformat_json(R"({"n": 1.50, "a":[ ]})", true), "{\n  \"n\": 1.50,\n  \"a\": []\n}");
    EXPECT_EQ(reformat_json("{\n  \"n\": 1.50,\n  \"a\": []\n}", false), R"({"n":1.50,"a":[]})");
    // Quotes, commas and braces inside a string are not structure: the escaped quote must not end
    // the string, and its spaces survive compacting.
    EXPECT_EQ(reformat_json(R"([{"k y":"a \" , { b"},2])", false), R"([{"k y":"a \" , { b"},2])");
    EXPECT_EQ(reformat_json(R"([{"x":{"y":[1]}}])", true),
              "[\n  {\n    \"x\": {\n      \"y\": [\n        1\n      ]\n    }\n  }\n]");
    // The checker follows the JSON grammar: escapes, numbers, literals, nesting, one value.
    EXPECT_EQ(reformat_json(R"([-0.5e+3, 0, "\u00e9\n", true, false, null, {"a": [[]]}])", false),
              R"([-0.5e+3,0,"\u00e9\n",true,false,null,{"a":[[]]}])");
    // Ten thousand levels must be accepted, a depth at which a check that recursed once per level
    // could exhaust the stack.
    EXPECT_TRUE(reformat_json(std::string(10000, '[') + std::string(10000, ']'), false));
    // The scalars are valid JSON but are refused because only an object or array is reformatted.
    // The others each break the grammar, for example a leading zero, a raw tab in a string, or a
    // closer that does not match its opener.
    for (const char* not_json : {"", "12", "\"s\"", "{x: 1}", "{\"a\":1", "[1] [2]", "[01]", "[1.]", "[.5]",
                                 "[-]", "[1e]", "[\"\\x\"]", "[\"\\u12g4\"]", "[\"a\tb\"]", "[tru]", "[1,]",
                                 "{\"a\" 1}", "{\"a\":1,}", "[1}", "{\"a\":1]", "{1:2}", "[nul]", "[\"open]"}) {
        EXPECT_FALSE(reformat_json(not_json, true)) << not_json;
    }
    // The same unfinished text gives both outcomes: it is an error while the value is indented,
    // since it must be parsed to be compacted, and is stored as typed otherwise.
    ValuePanelState s;
    s.indented = true;
    s.edit = "{\"a\": ";
    EXPECT_EQ(value_to_write(s), std::unexpected(std::string("JSON invalide")));
    s.indented = false;
    EXPECT_EQ(value_to_write(s), "{\"a\": ");
}

// Two rows of three columns, with NULL in the second row's `doc`. The targets it hands out point
// into its own members, so neither they nor a context may outlive it.
struct Fixture {
    Fixture() {
        result.columns = {{"id", "int4", false, true}, {"doc", "jsonb"}, {"name", "text"}};
        result.rows = {{"1", R"({"a":1})", "abc"}, {"2", std::string_view(base::NULL_MARK), "xyz"}};
        grid::sort_grid_rows(grid, result, 1);
    }
    PanelContext context(std::optional<ValueCellKey> current) {
        PanelContext c;
        c.current = current;
        c.find_target = [this](const ValueCellKey& key) -> std::optional<ValueTarget> {
            if (key.tab_id != 9 || key.row >= result.rows.size() || key.col >= result.columns.size()) return std::nullopt;
            // `editable` and `generation` are copied at each lookup, so a test that changes them
            // after loading a cell affects the next leave, not the load already done.
            return ValueTarget{key, &grid, &result, generation, &result.columns[key.col], editable};
        };
        return c;
    }
    static ValueCellKey key(std::size_t row, std::size_t col) { return {0, row, col, 9, 0}; }
    // One cursor move. The leave must come first, because it needs the old cell's text, which
    // loading replaces. `status` holds the result of the latest move only.
    void show(const ValueCellKey& k) {
        const PanelContext c = context(k);
        status = leave_cell(state, c);
        if (auto t = c.find_target(k)) load_cell(state, *t);
    }

    grid::QueryResult result;
    grid::GridState grid;
    std::uint64_t generation = 1;
    bool editable = true;
    ValuePanelState state;
    std::optional<std::string> status;
};

TEST(ValuePanel, LoadsJsonIndentedAndNullEmptyAndWritesOnLeaving) {
    Fixture f;
    f.show(Fixture::key(0, 1));
    EXPECT_TRUE(f.state.indented);
    EXPECT_EQ(f.state.edit, "{\n  \"a\": 1\n}");
    EXPECT_FALSE(f.state.dirty());
    f.state.edit = "{\n  \"a\": 2\n}";
    f.show(Fixture::key(1, 1));
    EXPECT_FALSE(f.status);
    EXPECT_EQ(grid::cell_text_at(f.grid.pending, f.result, RowKind::Row, 0, 1), R"({"a":2})");
    // NULL is shown as an empty text plus a flag, so the mark itself never reaches the editor
    // here.
    EXPECT_TRUE(f.state.is_null);
    EXPECT_EQ(f.state.edit, "");
    // Leaving without a change writes nothing.
    f.show(Fixture::key(0, 2));
    // The empty text equals its baseline, so the NULL stays; writing it back would have turned
    // NULL into an empty string.
    EXPECT_FALSE(f.grid.pending.edits.contains({1, 1}));
}

// A new value of the same length must be noticed, and the old text never written back.
TEST(ValuePanel, ReloadsWhenTheCellChangesEvenToATextOfTheSameLength) {
    Fixture f;
    f.show(Fixture::key(0, 2));
    EXPECT_EQ(f.state.edit, "abc");
    // Changes the cell behind the panel's back. The panel's own text is still clean, so the next
    // move has nothing to write and must reload on the changed identity alone.
    grid::set_cell_value(f.grid, f.result, RowKind::Row, 0, 2, "abd");
    f.show(Fixture::key(0, 2));
    EXPECT_EQ(f.state.edit, "abd");
    EXPECT_EQ(f.state.baseline, "abd");
    f.show(Fixture::key(1, 2));
    EXPECT_EQ(grid::cell_text_at(f.grid.pending, f.result, RowKind::Row, 0, 2), "abd");
}

TEST(ValuePanel, ALeftEditIsRefusedWhenTheGridChangedUnderIt) {
    Fixture f;
    f.show(Fixture::key(0, 2));
    f.state.edit = "typed";
    // The reset changes the identity the panel recorded at load, so the typed text no longer
    // belongs to what the grid holds.
    grid::reset_grid_state(f.grid);  // the page was reloaded
    f.show(Fixture::key(1, 2));
    EXPECT_EQ(f.status, "Valeur non appliquée : la cellule n'est plus modifiable");
    EXPECT_FALSE(f.grid.pending.any());

    f.show(Fixture::key(0, 2));
    f.state.edit = "typed";
    // Here the identity still matches and only the permission is gone, which has to lead to the
    // same refusal.
    f.editable = false;
    f.show(Fixture::key(1, 2));
    EXPECT_EQ(f.status, "Valeur non appliquée : la cellule n'est plus modifiable");
}

// Invalid JSON is not applied, but the draft waits for the user's return.
TEST(ValuePanel, InvalidJsonLeftBehindIsKeptAsADraft) {
    Fixture f;
    f.show(Fixture::key(0, 1));
    // The trailing comma makes compacting fail, so there is no value to write when the cell is
    // left.
    f.state.edit = "{\n  \"a\": 1,\n}";
    f.show(Fixture::key(0, 2));
    EXPECT_EQ(f.status, "Valeur non appliquée : JSON invalide (brouillon conservé)");
    EXPECT_FALSE(f.grid.pending.any());
    f.show(Fixture::key(0, 1));
    // The draft comes back over the freshly loaded text, while the baseline remains that loaded
    // text; this is why the panel is dirty again at once.
    EXPECT_EQ(f.state.edit, "{\n  \"a\": 1,\n}");
    EXPECT_EQ(f.state.error, "JSON invalide");
    EXPECT_TRUE(f.state.dirty());
    // Once the cell changed the draft no longer applies.
    f.show(Fixture::key(0, 2));
    // The move just before left the draft dirty and invalid a second time. This edit then changes
    // the identity, so returning loads the new value and clears the error.
    grid::set_cell_value(f.grid, f.result, RowKind::Row, 0, 1, "[]");
    f.show(Fixture::key(0, 1));
    EXPECT_EQ(f.state.edit, "[]");
    EXPECT_FALSE(f.state.error);
}

TEST(ValuePanel, TheKeyRowIsOfferedOnlyForAnUntouchedLoadedNonNullCell) {
    Fixture f;
    // The column is now `Name` while the key lists `name`, so the match has to ignore case.
    f.result.columns[2].name = "Name";
    const std::vector<fk::ForeignKey> keys{{"k", {"name"}, "s.people", {"login"}}};
    EXPECT_EQ(value_fk_target(keys, f.grid, f.result, Fixture::key(0, 2)),
              (fk::FkTarget{"s.people.login", "s.people", 0, false}));
    EXPECT_FALSE(value_fk_target(keys, f.grid, f.result, Fixture::key(0, 1)));  // not a key column
    grid::add_inserted_row(f.grid, f.result);
    // The leading 1 addresses the inserted row, which has no loaded text to follow.
    EXPECT_FALSE(value_fk_target(keys, f.grid, f.result, ValueCellKey{1, 0, 2, 9, 0}));
    f.result.rows = {{"1", "{}", "abc"}, {"2", "[]", std::string_view(base::NULL_MARK)}};
    EXPECT_FALSE(value_fk_target(keys, f.grid, f.result, Fixture::key(1, 2)));  // NULL
    grid::set_cell_value(f.grid, f.result, RowKind::Row, 0, 2, "edited");
    EXPECT_FALSE(value_fk_target(keys, f.grid, f.result, Fixture::key(0, 2)));
    // Clears the edit first, so that the deletion alone accounts for the last refusal.
    grid::discard_pending_changes(f.grid);
    grid::delete_grid_row(f.grid, {RowKind::Row, 0});
    EXPECT_FALSE(value_fk_target(keys, f.grid, f.result, Fixture::key(0, 2)));
}

TEST(ValuePanel, DrawsTheCellAndAPreviewInItsPlace) {
    Fixture f;
    widgets::HeadlessUi ui({900, 700});
    PanelOutput out;
    const auto frame = [&](std::optional<ValueCellKey> current) {
        ui.frame([&](widgets::Ui& u) {
            ImGui::SetNextWindowPos({0, 0});
            ImGui::SetNextWindowSize({400, 700});
            ImGui::Begin("panel", nullptr, ImGuiWindowFlags_NoDecoration);
            out = show_value_panel(u, f.state, f.context(current));
            ImGui::End();
        });
    };
    frame(Fixture::key(0, 1));
    EXPECT_EQ(f.state.cell, Fixture::key(0, 1));
    EXPECT_TRUE(f.state.indented);
    frame(std::nullopt);
    EXPECT_FALSE(f.state.cell);

    // A preview anchored on the current cell replaces the panel until the cursor leaves.
    fk::FkStep step;
    // The 4 and the "c" are given again to `apply_fk_rows` below, so the rows are addressed to
    // this step.
    step.job_id = 4;
    step.request.label = "public.customers";
    add_preview_step(f.state.fk_preview, Fixture::key(0, 1), "c", "orders", step);
    grid::QueryResult row;
    row.columns = {{"id", "int4", false, true}};
    row.rows = {{"7"}};
    fk::apply_fk_rows(f.state.fk_preview, "c", 4, row);
    // The previous frame unloaded the cell, so finding it still unset shows that this frame drew
    // only the preview.
    frame(Fixture::key(0, 1));
    EXPECT_TRUE(f.state.fk_preview);
    EXPECT_FALSE(f.state.cell);  // the normal content was not drawn
    frame(Fixture::key(1, 1));
    EXPECT_FALSE(f.state.fk_preview);
}

}  // namespace
}  // namespace ql::gui::value_panel
