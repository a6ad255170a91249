// The console's text editor: SQL colouring, an engine-fitting placeholder, and the
// completion popup taking its keys before the editor sees them.
#pragma once

#include "engine/config/config.hpp"
#include "engine/console/completion_front.hpp"
#include "gui/widgets/ids.hpp"
#include "gui/widgets/ui.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ql::gui::editor {

struct ConsoleEditorInput {
    std::string& text;
    float editor_height = 220.0F;
    const std::vector<std::string>& column_names;
    engine::console::CompletionState& completion;
    widgets::WidgetId id;
    const engine::sql::SchemaProvider& provider;
    std::optional<engine::config::DbType> nosql_engine;  // MongoDB or Redis consoles
    // Their completion's names (databases, collections, keys); the engine alone without it.
    const engine::console::NosqlConsole* nosql_mode = nullptr;
    bool dark = true;
};

struct ConsoleEditorOutput {
    std::optional<std::pair<std::size_t, std::size_t>> selection;
    std::size_t cursor = 0;
    bool changed = false;
};

ConsoleEditorOutput console_editor(widgets::Ui& ui, ConsoleEditorInput input);

// The hint shown while the console is empty.
[[nodiscard]] std::string_view console_placeholder(std::optional<engine::config::DbType> engine);

}  // namespace ql::gui::editor
