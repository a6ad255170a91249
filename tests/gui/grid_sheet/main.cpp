// The result grid sheet, run under Xvfb by the window tests:
//   gui_grid_sheet DIR
// Two grids over an SQLite file in DIR ("orders", whose customer_id is a foreign key to
// "customers", and "archive") and the value panel on the right. Prints "ready" once
// drawn, then a line for each change the test waits for: cursors, selections, pending
// counts, submits and the rows they left in the file, the preview. F5 saves
// DIR/grid-N.png, F12 quits.
#include "engine/db/connector.hpp"
#include "engine/db/indexes.hpp"
#include "engine/ops/rows.hpp"
#include "gui/fk/navigation.hpp"
#include "gui/grid/mod.hpp"
#include "gui/platform/host.hpp"
#include "../sheet_host.hpp"
#include "gui/value_panel/panel_view.hpp"
#include "gui/widgets/theme.hpp"

#include <imgui_internal.h>

#include <fmt/format.h>
#include <stb_image_write.h>

#include <cstdio>
#include <string>

namespace {

using namespace ql::gui;
using namespace ql::gui::widgets;
using ql::engine::config::DbType;
namespace db = ql::engine::db;

// Flushes after each line, because the test waits for these lines while the program is still
// running.
void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Keeps a value with line breaks or tabs on one output line. Other characters, backslashes
// included, pass through unchanged.
std::string escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += c;
        }
    }
    return out;
}

// One grid with the data it shows. The two strings at the end hold the lines last printed for it,
// so a line is printed again only when it changes.
struct Table {
    std::string name;
    grid::QueryResult result;
    grid::GridState state;
    // Goes up with each successful load, and is handed to the grid and the value panel along with
    // the result.
    std::uint64_t generation = 0;
    std::vector<std::optional<fk::FkTarget>> fk_columns;
    std::vector<db::ForeignKey> keys;
    std::string last;
    std::string layout;
};

// Redraws both grids and the value panel each frame, then turns differences from the last printed
// state into lines. The index into tables_ doubles as the tab id in cell keys, which is how the
// panel finds its way back to a table. Queries run directly inside the frame, so their results are
// in place before it ends.
class GridSheet : public platform::HostApp {
public:
    GridSheet(std::string dir, db::DbConnection connection) : dir_(std::move(dir)), db_(std::move(connection)) {
        tables_[0].name = "orders";
        tables_[1].name = "archive";
        // Names must be set first, as load() builds its query from them. The foreign key columns
        // below come last, since they are matched against the loaded result's columns.
        for (auto& t : tables_) load(t);
        auto keys = db::fetch_foreign_keys(db_, "orders", {});
        if (keys) {
            tables_[0].keys = *keys;
            tables_[0].fk_columns = fk::fk_columns_of(*keys, tables_[0].result.columns);
        }
    }

    void update(Ui& ui) override {
        // Only notes the wish for a picture; capture() takes it some frames later and clears the
        // flag.
        if (ui.keys().consume(kNoMods, Key::F5) > 0) shot_ = true;
        if (ui.keys().consume(kNoMods, Key::F12) > 0) ui.request_close();
        apply_theme(ui.theme(), Theme::Dark);
        const ImVec2 size = ImGui::GetIO().DisplaySize;
        const float panel_w = 420.0F;

        for (std::size_t i = 0; i < 2; ++i) {
            Table& t = tables_[i];
            ImGui::SetNextWindowPos({0, size.y / 2.0F * static_cast<float>(i)});
            ImGui::SetNextWindowSize({size.x - panel_w, size.y / 2.0F});
            ImGui::Begin(t.name.c_str(), nullptr, ImGuiWindowFlags_NoDecoration);
            // Where the first data cell sits, for the test's pointer.
            const ImVec2 origin = ImGui::GetCursorScreenPos();
            // The height of one row, also printed as the last number of the layout line, so a test
            // can reach row n by adding n times this to the first cell's position.
            const float pitch = ImGui::GetTextLineHeight() + 6.0F;
            const std::string layout =
                fmt::format("layout {} {:.0f} {:.0f} {:.0f}", t.name,
                            origin.x + grid::gutter_width(t.result.rows.size()),
                            origin.y + ImGui::GetFrameHeightWithSpacing() + pitch, pitch);
            // Assigns and prints in one go, so a steady layout prints once and a resize prints
            // again.
            if (layout != t.layout) say(t.layout = layout);
            grid::GridInput input;
            input.result = &t.result;
            input.result_generation = t.generation;
            input.editable = true;
            input.fk_columns = t.fk_columns;
            // The index is part of the id, which keeps the focus and state of the two grids apart.
            const grid::GridAction action = grid::show_grid(ui, WidgetId::of("sheet_grid", i), t.state, input);
            // The panel follows the grid that last held the keyboard focus.
            if (ui.focus().has(WidgetId::of("sheet_grid", i).with("focus"))) active_ = i;
            ImGui::End();
            // Runs once the grid is drawn, because a submit replaces the result that the grid's
            // input points to. The report follows it, so it shows the state after the action.
            handle(ui, t, action);
            report(t);
        }

        ImGui::SetNextWindowPos({size.x - panel_w, 0});
        ImGui::SetNextWindowSize({panel_w, size.y});
        ImGui::Begin("value panel", nullptr, ImGuiWindowFlags_NoDecoration);
        const ImVec2 panel_origin = ImGui::GetCursorScreenPos();
        value_panel::PanelContext context;
        Table& active = tables_[active_];
        // Without a cursor the context names no current cell and no foreign key target.
        if (!active.state.cursor.none()) {
            context.current = fk::ValueCellKey{static_cast<std::uint8_t>(active.state.cursor.kind), active.state.cursor.row,
                                               active.state.cursor.col, active_, 0};
            context.fk_target = value_panel::value_fk_target(active.keys, active.state, active.result, *context.current);
        }
        // Turns a cell key back into live data. Kind 0 counts rows in the loaded result and other
        // kinds count pending inserted rows, so with three loaded rows and one insert, row 1
        // exists for kind 0 only. Unknown tabs and cells out of range give nothing, which covers
        // keys kept from before a reload.
        context.find_target = [this](const fk::ValueCellKey& key) -> std::optional<value_panel::ValueTarget> {
            if (key.tab_id > 1) return std::nullopt;
            Table& t = tables_[key.tab_id];
            const std::size_t rows = key.kind == 0 ? t.result.rows.size() : t.state.pending.inserted.size();
            if (key.row >= rows || key.col >= t.result.columns.size()) return std::nullopt;
            return value_panel::ValueTarget{key, &t.state, &t.result, t.generation, &t.result.columns[key.col], true};
        };
        const value_panel::PanelOutput out = value_panel::show_value_panel(ui, panel_, context);
        if (out.status_error) say("status " + *out.status_error);
        if (out.follow) follow(active, out.follow->cell.row, out.follow->cell.col);
        // Where the preview's back button sits, for the test's pointer.
        const std::string preview =
            panel_.fk_preview ? fmt::format("preview {} steps={} back={:.0f},{:.0f}", panel_.fk_preview->steps[0].request.label,
                                            panel_.fk_preview->steps.size(), panel_origin.x + 30.0F,
                                            panel_origin.y + ImGui::GetFrameHeight() + ImGui::GetStyle().ItemSpacing.y +
                                                ImGui::GetFontSize() + 4.0F + ImGui::GetFrameHeight() * 0.5F)
                              : "preview closed";
        if (preview != last_preview_) say(last_preview_ = preview);
        // The editor's scroll area is found by name among ImGui's internal windows. Active limits
        // the match to windows submitted in this frame, as ImGui also keeps closed ones in the
        // list.
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
            if (std::string_view(w->Name).find("value_editor_scroll") != std::string_view::npos && w->Active) {
                const std::string editor = fmt::format("editor {:.0f},{:.0f}", w->Pos.x + 40.0F, w->Pos.y + 20.0F);
                if (editor != last_editor_) say(last_editor_ = editor);
            }
        }
        // Escaped so that a text of several lines still makes a single "panel" line.
        const std::string panel = fmt::format("panel {}", escaped(panel_.edit));
        if (panel != last_panel_) say(last_panel_ = panel);
        ImGui::End();

        if (++frames_ == 3) say("ready");
        // Frames 1 to 3 each ask for another, so "ready" on the third does not depend on input. A
        // pending picture keeps frames coming until capture() has counted enough of them.
        if (frames_ < 4 || shot_) ui.repaint();
    }

    void capture(int width, int height) {
        // The first two calls after F5 are skipped and the third saves the picture. The counter
        // goes back to zero at the end, so the next F5 waits just as long.
        if (!shot_ || ++shot_frames_ < 3) return;
        const std::vector<unsigned char> rgb = platform::read_frame_rgb(width, height);
        const std::string path = fmt::format("{}/grid-{}.png", dir_, ++shots_);
        stbi_write_png(path.c_str(), width, height, 3, rgb.data(), width * 3);
        say(fmt::format("shot {}", shots_));
        shot_ = false;
        shot_frames_ = 0;
    }

private:
    // Replaces the result only when the query succeeds; on an error the old rows, generation and
    // grid state stay. The fixed order by id keeps row numbers the same from one load to the next.
    void load(Table& t) {
        auto result = db::execute_query(std::nullopt, db_, "SELECT * FROM " + t.name + " ORDER BY id", {});
        if (!result) {
            say("error " + result.error().text);
            return;
        }
        t.result = std::move(*result);
        // Both tables have id as their first column, so with SELECT * it is always column 0. The
        // columns are passed on when a submit builds its statements.
        t.result.columns[0].is_primary_key = true;
        ++t.generation;
        // The grid state belongs to the old rows, so it is reset together with them.
        grid::reset_grid_state(t.state);
    }

    // A submit goes from pending edits to row changes, to SQL statements, to the file. A failure
    // in the first two steps prints a status and returns before the reload, so the edits stay in
    // the grid.
    void handle(Ui& ui, Table& t, const grid::GridAction& action) {
        if (std::holds_alternative<grid::action::Submit>(action)) {
            auto changes = grid::build_row_changes(t.state.pending, t.result);
            if (!changes) {
                say("status " + changes.error());
                return;
            }
            auto statements = ql::engine::ops::build_change_statements(DbType::SQLite, t.name, t.result.columns, *changes);
            if (!statements) {
                say("status " + statements.error());
                return;
            }
            // The expected row counts go along with the statements they were built with.
            auto done = db::apply_row_changes(db_, statements->statements, statements->expected_rows, {});
            say(done ? fmt::format("submitted {} {}", t.name, *done) : "status " + done.error().text);
            // Reloads after a success and after a failure alike, so the grid goes back to what the
            // file holds.
            load(t);
            auto rows = db::execute_query(std::nullopt, db_, "SELECT * FROM " + t.name + " ORDER BY id", {});
            if (rows) {
                // Prints one line per row, with " | " before each cell, so a test can compare what
                // was written without opening the file itself.
                for (const auto row : rows->rows) {
                    std::string line = "db " + t.name;
                    for (const auto cell : row) line += " | " + std::string(grid::cell_display_text(cell));
                    say(line);
                }
            }
        } else if (const auto* f = std::get_if<grid::action::FollowForeignKey>(&action)) {
            follow(t, f->cell.row, f->cell.col);
        }
        (void)ui;
    }

    // Reached from both a grid's own action and the value panel. It plans the jump, adds a step to
    // the preview, then runs the query and hands its rows to that step.
    void follow(Table& t, std::size_t row, std::size_t col) {
        ql::engine::db::TableStructure structure;
        structure.foreign_keys = t.keys;
        // Tells the tables apart by address, giving the same 0 or 1 that find_target expects as a
        // tab id.
        const std::uint64_t tab = &t == &tables_[0] ? 0 : 1;
        const fk::FollowPlan plan = fk::plan_cell_reference(DbType::SQLite, {}, t.name, structure, t.result, 0, row,
                                                            fk::FollowWhich::ForeignKey, false, col, tab);
        // A plan may carry only a message. It is printed here, and the missing preview then ends
        // the function below.
        if (const auto* info = std::get_if<fk::follow::Info>(&plan)) say("status " + info->text);
        const auto* preview = std::get_if<fk::follow::Preview>(&plan);
        if (preview == nullptr) return;
        const auto statement = fk::fk_page_statement(preview->request, DbType::SQLite);
        fk::FkStep step;
        // The step must be added before its rows arrive, and both calls use this same number and
        // the same "sheet" key. The query blocks, so jobs_ cannot move on in between.
        step.job_id = ++jobs_;
        step.request = preview->request;
        fk::add_preview_step(panel_.fk_preview, preview->origin, "sheet", preview->origin_label, std::move(step));
        auto rows = db::execute_query_params(2, db_, statement.sql, statement.params, {});
        if (rows) {
            fk::apply_fk_rows(panel_.fk_preview, "sheet", jobs_, std::move(*rows));
        } else {
            // An error is delivered to the step as well, in place of its rows.
            fk::apply_fk_rows(panel_.fk_preview, "sheet", jobs_, std::unexpected(rows.error().text));
        }
    }

    void report(Table& t) {
        // A missing cursor prints as -1,-1, for example "orders cursor=-1,-1 pending=0"; rows and
        // columns otherwise count from 0.
        std::string line = fmt::format("{} cursor={},{} pending={}", t.name, t.state.cursor.none() ? -1L : static_cast<long>(t.state.cursor.row),
                                       t.state.cursor.none() ? -1L : static_cast<long>(t.state.cursor.col),
                                       grid::pending_change_count(t.state.pending));
        // Added only when there is a selection, as rows by columns: two rows of three columns read
        // "selection=2x3".
        if (const auto rect = grid::selection_rect(t.state, t.result.columns.size())) {
            line += fmt::format(" selection={}x{}", rect->rows(), rect->cols());
        }
        if (!t.state.editing.none()) line += " editing";
        if (line != t.last) say(t.last = line);
    }

    std::string dir_;
    db::DbConnection db_;
    Table tables_[2];
    // Changes only when a grid has the focus, so it keeps its value while the user works in the
    // value panel.
    std::size_t active_ = 0;
    value_panel::ValuePanelState panel_;
    std::uint64_t jobs_ = 0;
    std::string last_preview_;
    std::string last_editor_;
    std::string last_panel_;
    bool shot_ = false;
    int shot_frames_ = 0;
    int shots_ = 0;
    int frames_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: gui_grid_sheet DIR\n", stderr);
        return 2;
    }
    const std::string dir = argv[1];
    // Declared ahead of the connection made with it, so it is destroyed after it.
    ql::base::Runtime runtime;
    ql::engine::config::ConnectionConfig config;
    config.name = "sheet";
    config.db_type = DbType::SQLite;
    // The rwc mode lets SQLite create the file if it does not exist. The tables below are created
    // without IF NOT EXISTS, so DIR must not already hold a sheet.db that has them.
    config.database = dir + "/sheet.db?mode=rwc";
    auto connection = db::connect(std::nullopt, config, {}, runtime);
    if (!connection) {
        std::fputs((connection.error().text + "\n").c_str(), stderr);
        return 1;
    }
    // Run one by one, stopping at the first failure. Orders 10 and 12 point to customer 1 and
    // order 11 to customer 2, so following a key has two different outcomes. The archive's
    // customer_id has no REFERENCES clause and holds only NULL.
    for (const char* sql : {
             "CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT, city TEXT)",
             "INSERT INTO customers VALUES (1, 'Ann', 'Oslo'), (2, 'Bob', 'Rome')",
             "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers (id), "
             "note TEXT, details TEXT)",
             "INSERT INTO orders VALUES (10, 1, 'first', '{\"qty\":1,\"tags\":[]}'), (11, 2, 'second', '[1,2]'), "
             "(12, 1, 'third', NULL)",
             "CREATE TABLE archive (id INTEGER PRIMARY KEY, customer_id INTEGER, note TEXT, details TEXT)",
             "INSERT INTO archive VALUES (100, NULL, 'a', NULL), (101, NULL, 'b', NULL), (102, NULL, 'c', NULL)",
         }) {
        auto done = db::execute_query(std::nullopt, *connection, sql, {});
        if (!done) {
            std::fputs((done.error().text + "\n").c_str(), stderr);
            return 1;
        }
    }
    // The connection is moved into the app, so the factory can be used only once. It refers to
    // locals of main, which live until run_sheet returns.
    return ql::gui::testing::run_sheet("grid sheet", "quietLighthouse-grid-sheet",
                                       [&] { return std::make_unique<GridSheet>(dir, std::move(*connection)); });
}
