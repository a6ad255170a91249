/*
 * Runs one frame of the console's editor in a fixed order: completion keys, the text editor
 * itself, then the popup placed from the editor's output. The keys must come first so that an
 * Enter accepting a candidate doesn't also break the line.
 */
#include "gui/editor/console_editor.hpp"

#include "gui/editor/completion.hpp"
#include "gui/editor/highlight.hpp"
#include "gui/widgets/text_editor.hpp"

namespace ql::gui::editor {

std::string_view console_placeholder(std::optional<engine::config::DbType> engine) {
    if (engine == engine::config::DbType::Redis) {
        return "GET clé";
    }
    if (engine == engine::config::DbType::MongoDB) {
        return "db.collection.find({})";
    }
    return "SELECT * FROM …";
}

ConsoleEditorOutput console_editor(widgets::Ui& ui, ConsoleEditorInput input) {
    // Measured before the completion keys, since an accepted candidate can alter the text outside
    // the editor's own call.
    const std::size_t length_before = input.text.size();
    // The typed text is read before the editor takes it.
    const std::string typed = ui.keys().typed_text();
    const bool requested = handle_completion_keys(input.completion, ui, input.text, input.id);

    widgets::editor::EditorOptions options;
    options.multiline = true;
    options.min_height = input.editor_height;
    options.hint = console_placeholder(input.nosql_engine);
    options.style = widgets::TextStyle::Mono;
    options.colouring = sql_colouring(input.column_names, input.dark);
    options.colouring_key = sql_colouring_key(input.column_names, input.dark);
    const auto out = widgets::editor::text_editor(ui, input.id, input.text, options);

    engine::console::CompletionMode mode = engine::console::SqlConsole{input.column_names};
    if (input.nosql_mode != nullptr) {
        // Full connection names take precedence; with the engine alone, completion gets no
        // databases, collections or keys.
        mode = *input.nosql_mode;
    } else if (input.nosql_engine) {
        engine::console::NosqlConsole nosql;
        nosql.engine = *input.nosql_engine;
        mode = std::move(nosql);
    }
    // The empty check is needed because is_typed_word accepts an empty text.
    const bool typed_word = !typed.empty() && is_typed_word(typed);
    show_completion_popup(input.completion, ui, out, typed_word, input.text, input.id, input.provider, mode,
                          requested);

    ConsoleEditorOutput result;
    // A candidate clicked in the popup can shorten the text after the editor reported its cursor.
    result.cursor = std::min(out.cursor, input.text.size());
    result.selection = out.selection;
    result.changed = out.changed || input.text.size() != length_before;
    return result;
}

}  // namespace ql::gui::editor
