// The completion popup of the console editor, and the schema provider over an open
// connection that feeds it. Columns come from the connection's structure store; missing
// ones are handed to the central view to load, and the popup refreshes once they arrive.
#pragma once

#include "engine/console/completion_front.hpp"
#include "engine/sql/quoting.hpp"
#include "gui/app/app.hpp"
#include "gui/widgets/text_editor.hpp"
#include "gui/widgets/ui.hpp"

#include <optional>
#include <string>
#include <vector>

namespace ql::gui::editor {

// The answers of completion over one open connection (or none): never waits for the server.
class ConnectionSchema : public engine::sql::SchemaProvider {
public:
    explicit ConnectionSchema(const app::OpenConnection* connection) : connection_(connection) {}
    [[nodiscard]] engine::sql::IdentifierQuotes quotes() const override;
    [[nodiscard]] std::optional<engine::config::DbType> engine() const override;
    [[nodiscard]] std::vector<std::string> table_names() const override;
    [[nodiscard]] std::optional<std::vector<engine::sql::CompletionColumn>> columns(
        const engine::sql::TableRef& table) const override;

private:
    const app::OpenConnection* connection_;
};

// What a MongoDB or Redis console completes with: the console's database, the databases
// with their listed collections, and the key names the browser has read for that database.
[[nodiscard]] engine::console::NosqlConsole nosql_console_mode(engine::config::DbType engine,
                                                               const app::OpenConnection* connection,
                                                               std::string_view scope);

// The key of the table a reference names, its quoted qualified name: exact name first, then
// ignoring ASCII case; none when unknown.
[[nodiscard]] std::optional<std::string> resolve_table_ref(const std::vector<engine::ops::TableGroup>& schemas,
                                                           const engine::sql::TableRef& ref,
                                                           engine::sql::IdentifierQuotes quotes);

// Before the editor draws: the popup's keys (arrows, Escape, Enter, Tab) and Ctrl+Space.
// Returns whether Ctrl+Space asked for completion; may already have accepted a candidate.
bool handle_completion_keys(engine::console::CompletionState& state, widgets::Ui& ui, std::string& text,
                            widgets::WidgetId editor);
// After the editor drew: refreshes, closes or redraws the popup under the caret.
void show_completion_popup(engine::console::CompletionState& state, widgets::Ui& ui,
                           const widgets::editor::EditorOutput& output, bool typed_word, std::string& text,
                           widgets::WidgetId editor, const engine::sql::SchemaProvider& provider,
                           const engine::console::CompletionMode& mode, bool requested);
// Replaces the word before the anchor with the selected candidate.
void accept_popup_completion(engine::console::CompletionState& state, widgets::Ui& ui, std::string& text,
                             widgets::WidgetId editor);
// A typed text made only of word characters (letters, digits, "_", ".", "$", ":").
[[nodiscard]] bool is_typed_word(std::string_view typed);

}  // namespace ql::gui::editor
