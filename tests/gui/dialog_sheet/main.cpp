// The window application with one dialog open, for looking at the dialogs on a real
// window: $QL_DIALOG names the dialog, $QL_THEME is "dark" or "light". The dialog opens
// after a few frames, as a user would open it, and stays until the window is closed.
#include "gui/frame.hpp"
#include "gui/app/table_dialogs.hpp"
#include "gui/dialogs/connection_form/connection_form.hpp"
#include "gui/grid/state.hpp"
#include "gui/tabs/data_tab.hpp"
#include "gui/platform/host.hpp"
#include "../sheet_window.hpp"
#include "gui/widgets/theme.hpp"
#include "engine/nosql/mongo/value.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

using namespace ql;
namespace dg = gui::dialogs;

// Reads an environment variable so that an unset one and an empty one look the same to the
// callers. The null test matters because building a std::string from a null pointer is undefined.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// A table-data tab of `connection` whose page holds one edit not sent yet.
gui::app::TabId add_edited_table(gui::app::App& app, const std::string& connection) {
    // The id returned here is also the key the table state is filed under below, which ties the
    // tab to its page.
    const auto id = gui::tabs::add_tab({app.tabs, app.active, app.next_tab_id}, connection, "orders",
                                       gui::tabs::TableTab{});
    auto state = gui::tabs::new_table_data_state("orders", engine::config::DbType::Postgres);
    engine::records::QueryResult page;
    page.columns = {{"id", "int4", false, true}, {"note", "text", true, false}};
    // Values follow the order of the columns above, so each row gives an id and then a note.
    page.rows.append_row({"1", "first"});
    page.rows.append_row({"2", "second"});
    page.primary_key = {"id"};
    state.loaded = std::move(page);
    // The edit is made after the page has moved into the state, since it is applied against the
    // page held there and the local one is no longer usable. Row 0, column 1 is the note of the
    // first row: "first" becomes "changed", while the primary key "id" keeps its value.
    gui::grid::set_cell_value(state.grid, *state.loaded, gui::grid::RowKind::Row, 0, 1, "changed");
    app.data_tabs.emplace(id, std::move(state));
    return id;
}

// Each dialog as the window opens it, with contents long enough to show wrapping.
void open_dialog(gui::app::App& app, const std::string& which) {
    namespace nw = gui::worker::nosql_write;
    const std::vector<engine::ops::TableGroup> groups{
        {"public", {"orders", "customers", "a_table_with_a_rather_long_name_for_the_list"}, false},
        {"sales", {"orders"}, false}};
    // Building the map opens nothing; only the entry picked by name at the end is run. The lambdas
    // capture app and groups by reference, which holds because the chosen one is called before
    // this function returns.
    std::map<std::string, std::function<void()>> openers{
        {"connection", [&] { app.open_connection_form(std::nullopt); }},
        {"folder", [&] { app.open_folder_dialog(dg::FolderDialogKind::Create, ""); }},
        {"confirm", [&] { app.open_modal(dg::confirm_delete_redis_key("redis", 0, std::string("user:1\xff", 7))); }},
        {"dangerous",
         [&] {
             gui::app::DangerousCommandDialog d;
             d.warnings = {{"db.orders.drop()", "Supprime la collection orders et ses index"},
                           {"db.users.deleteMany({})\n// every user", "Supprime tous les documents de users"}};
             d.run = gui::tabs::run_request::Script{"db.orders.drop()"};
             app.open_modal(std::move(d));
         }},
        {"collection",
         [&] { app.open_modal(dg::name_input_modal("mongo", dg::name_input::NewCollection{"shop"}, "")); }},
        {"rename", [&] { app.open_modal(dg::open_rename_key_dialog("redis", 2, "session:42")); }},
        {"newkey", [&] { app.open_modal(dg::new_key_dialog_state("redis", 3)); }},
        {"document",
         [&] {
             auto d = dg::new_document_modal("mongo", "shop", "orders", 1);
             // Replaces the dialog's text with a document of five lines in shell notation, with
             // unquoted field names, a nested array and a fractional number.
             d.text = "{\n  name: \"Ada\",\n  total: 12.5,\n  tags: [\"a\", \"b\"]\n}";
             app.open_modal(std::move(d));
         }},
        {"index",
         [&] {
             auto d = dg::new_index_dialog("mongo", "shop", "orders");
             // The default index, whose bin is never offered, and one that can be dropped.
             dg::index_list::Loaded loaded;
             for (const char* name : {"_id_", "email_1"}) {
                 engine::nosql::mongo::IndexInfo index;
                 index.name = name;
                 // Comparing with a string_view compares the characters; two plain char pointers
                 // would be compared by address. "_id_" gives the field "_id", and "email_1" gives
                 // "email".
                 const std::string field = name == std::string_view("_id_") ? "_id" : "email";
                 // Doubled braces are literal ones to fmt, so "email" becomes "{ email: 1 }". The
                 // result is dereferenced directly, so any name added to the loop must lead to
                 // text that parses.
                 index.key = *engine::nosql::mongo::parse_shell_document(fmt::format("{{ {}: 1 }}", field));
                 index.unique = field == "email";
                 loaded.indexes.push_back(std::move(index));
             }
             // Fills the list by hand, so the dialog has indexes to show without a server's
             // answer.
             d.indexes = std::move(loaded);
             app.open_modal(std::move(d));
         }},
        {"redis-export", [&] { app.open_modal(dg::new_redis_transfer_dialog("redis", dg::TransferMode::Export, 0)); }},
        {"sql-export", [&] { app.open_modal(dg::new_sql_transfer_dialog("pg", dg::TransferMode::Export, groups, std::nullopt)); }},
        {"truncate", [&] { app.open_modal(dg::TruncateDialog{"pg", {"\"public\".\"orders\"", "\"sales\".\"orders\""}, false}); }},
        {"update", [&] { app.open_modal(gui::app::UpdateDialog{}); }},
        {"table-search", [&] { app.open_table_search(); }},
        {"delete-connection",
         [&] {
             // The connection has to be in the list first: its name, read back from the last
             // entry, is given to both the edited tab and the dialog. The deletion is therefore
             // shown for a connection with an unsent edit in an open tab.
             app.config.connections.push_back(dg::default_connection_config());
             add_edited_table(app, app.config.connections.back().name);
             app.open_delete_connection(app.config.connections.back().name);
         }},
        // No dialog: the value panel beside a row marked for deletion, which it shows
        // read-only.
        {"deleted-row",
         [&] {
             const auto id = add_edited_table(app, "pg");
             auto& state = app.data_tabs.at(id);
             // The helper leaves row 0 edited. Dropping that edit before marking the row leaves
             // the deletion as its one pending change.
             gui::grid::discard_pending_changes(state.grid);
             gui::grid::delete_grid_row(state.grid, {gui::grid::RowKind::Row, 0});
             // Puts the cursor on the note cell of the deleted row, so that the panel has a value
             // of that row to show.
             state.grid.cursor = {gui::grid::RowKind::Row, 0, 1};
             app.value_panel_visible = true;
         }},
        {"pending-changes", [&] { app.open_modal(gui::app::PendingChangesDialog{add_edited_table(app, "pg")}); }},
    };
    // An unknown name, or the empty one from an unset variable, is reported on stderr and the
    // window stays open without a dialog.
    if (auto it = openers.find(which); it != openers.end()) {
        it->second();
    } else {
        std::fprintf(stderr, "no dialog named %s\n", which.c_str());
    }
}

// Owns the real application and passes input, updates and exit on to it, adding only a frame count
// that decides when the dialog opens.
class Sheet : public gui::platform::HostApp {
public:
    Sheet(std::unique_ptr<gui::App> app, std::string dialog) : app_(std::move(app)), dialog_(std::move(dialog)) {}
    void raw_input_hook(std::vector<gui::widgets::InputEvent>& events) override { app_->raw_input_hook(events); }
    void update(gui::widgets::Ui& ui) override {
        // The count is raised before the test, so the dialog opens on the third update, and the
        // equality makes that happen once. The application is updated afterwards in the same call,
        // so it already sees the dialog in that frame.
        if (++frames_ == 3) {
            open_dialog(app_->state(), dialog_);
        }
        // Frames 1 and 2 each ask for another, so that the third is reached without waiting for
        // input.
        if (frames_ < 3) {
            ui.repaint();
        }
        app_->update(ui);
    }
    void on_exit() override { app_->on_exit(); }
    // The reference is valid only as long as this Sheet lives; main uses it to set the theme
    // before handing the sheet over.
    gui::App& app() { return *app_; }

private:
    std::unique_ptr<gui::App> app_;
    std::string dialog_;
    int frames_ = 0;
};

}  // namespace

int main() {
    const gui::NativeOptions options = gui::testing::sheet_window_options();
    auto slot = std::make_shared<updater::PendingUpdateSlot>();
    const auto create = gui::create_app(slot);
    auto ran = gui::platform::run_host(options, [&](gui::CreationContext& context) {
        auto sheet = std::make_unique<Sheet>(create(context), env("QL_DIALOG"));
        auto& state = sheet->app().state();
        // Only the exact text "light" selects the light theme; an unset variable or any other
        // spelling gives the dark one.
        state.theme = env("QL_THEME") == "light" ? gui::widgets::Theme::Light : gui::widgets::Theme::Dark;
        // The choice is kept in the application state and applied to the window's theme as well,
        // so the two agree from the start.
        gui::widgets::apply_theme(context.ui.theme(), state.theme);
        return sheet;
    });
    // Only a failure of the window host gives exit status 1; a wrong dialog name still ends with
    // 0.
    if (!ran) {
        std::fprintf(stderr, "window: %s\n", ran.error().c_str());
        return 1;
    }
    return 0;
}
