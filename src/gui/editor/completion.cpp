/*
 * Drives the completion popup of a text editor and answers its questions about tables and columns
 * from what the open connection has already loaded. Each frame has two halves around the editor's
 * own drawing: handle_completion_keys first takes the popup's keys, then show_completion_popup
 * refreshes, closes or draws the list from the editor's output. Both work on one CompletionState,
 * whose items, selection and anchor outlive the frame. Enter, Tab and a click end in the same
 * replacement of the text between the word's start and the anchor.
 */
#include "gui/editor/completion.hpp"

#include "engine/nosql/mongo/complete.hpp"
#include "engine/nosql/redis/bytes_text.hpp"
#include "engine/ops/rows.hpp"
#include "engine/sql/completion_scan.hpp"
#include "gui/tabs/tabs.hpp"
#include "gui/widgets/focus.hpp"
#include "gui/widgets/fonts.hpp"
#include "gui/widgets/theme.hpp"

#include <imgui.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace ql::gui::editor {

namespace {

// The casts matter: std::tolower is undefined for negative values other than EOF, which a UTF-8
// byte in a signed char would give.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Quotes a part only when it holds a dot, which would otherwise read as the separator between
// schema and table. A closing quote inside is doubled so that it doesn't end the name: with double
// quotes, a."b becomes "a.""b".
std::string quoted_part(std::string_view part, engine::sql::IdentifierQuotes quotes) {
    if (part.find('.') == std::string_view::npos) {
        return std::string(part);
    }
    std::string out(1, quotes.open);
    for (const char c : part) {
        out += c;
        if (c == quotes.close) {
            out += c;
        }
    }
    out += quotes.close;
    return out;
}

// Items, selection and anchor stay as they are, because accept_popup_completion closes first and
// reads them afterwards. Clearing the pending tables stops a late column load from refreshing a
// popup that was closed.
void close_popup(engine::console::CompletionState& state) {
    state.open = false;
    state.pending.clear();
}

// Where the word that an accepted candidate replaces starts, by the language of the refresh.
std::size_t word_start(const engine::console::CompletionState& state, std::string_view text,
                       std::size_t anchor) {
    switch (state.language) {
        case engine::console::COMPLETION_LANGUAGE_MONGO:
            return engine::nosql::mongo::mongo_word_start(text, anchor);
        case engine::console::COMPLETION_LANGUAGE_REDIS:
            return engine::nosql::mongo::nosql_word_start(engine::config::DbType::Redis, text, anchor);
        default:
            return engine::sql::completion_word_start(text, anchor);
    }
}

void refresh(engine::console::CompletionState& state, std::string_view text, std::size_t cursor,
             const engine::sql::SchemaProvider& provider, const engine::console::CompletionMode& mode) {
    engine::console::complete_filter_input(state, text, cursor, provider, mode);
    // A word already written out in full has nothing left to complete; an open popup would
    // take the Enter or Tab meant for the text.
    if (state.open && state.items.size() == 1) {
        const std::size_t anchor = tabs::floor_char_boundary(text, state.anchor);
        // Offsets are unsigned, so a start beyond the anchor would make the length below wrap
        // around.
        const std::size_t start = std::min(word_start(state, text, anchor), anchor);
        // The comparison is exact: "Users" typed against the sole candidate "users" keeps the
        // popup open, so accepting can still correct the case.
        if (text.substr(start, anchor - start) == state.items.front().insert_text) {
            close_popup(state);
        }
    }
}

}  // namespace

engine::sql::IdentifierQuotes ConnectionSchema::quotes() const {
    if (connection_ == nullptr) {
        return {'"', '"'};
    }
    return engine::sql::identifier_quotes(connection_->config.db_type);
}

std::optional<engine::config::DbType> ConnectionSchema::engine() const {
    if (connection_ == nullptr) {
        return std::nullopt;
    }
    return connection_->config.db_type;
}

std::vector<std::string> ConnectionSchema::table_names() const {
    std::vector<std::string> names;
    if (connection_ == nullptr) {
        return names;
    }
    const auto& hidden = connection_->config.hidden_schemas;
    const auto q = quotes();
    // Counts the groups before hidden ones are skipped: with "public" hidden and "shop" visible,
    // the names still come out as "shop.orders".
    const bool qualified = connection_->tables.size() >= 2;
    for (const auto& schema : connection_->tables) {
        if (std::ranges::find(hidden, schema.name) != hidden.end()) {
            continue;
        }
        for (const auto& table : schema.tables) {
            names.push_back(qualified ? quoted_part(schema.name, q) + "." + quoted_part(table, q) : table);
        }
    }
    // std::unique drops only neighbouring duplicates, hence the sort before it. Qualified names
    // keep the connection's order.
    if (!qualified) {
        std::ranges::sort(names);
        names.erase(std::unique(names.begin(), names.end()), names.end());
    }
    return names;
}

// The two kinds of empty answer differ. No value means the details are not there yet, and
// show_completion_popup asks again on later frames; an empty list is final, given without a
// connection, for an unknown table or for an entry without details.
std::optional<std::vector<engine::sql::CompletionColumn>> ConnectionSchema::columns(
    const engine::sql::TableRef& table) const {
    using Columns = std::vector<engine::sql::CompletionColumn>;
    if (connection_ == nullptr) {
        return Columns{};
    }
    const auto key = resolve_table_ref(connection_->tables, table, quotes());
    if (!key) {
        return Columns{};
    }
    const auto it = connection_->table_details.find(*key);
    if (it == connection_->table_details.end()) {
        return std::nullopt;
    }
    Columns columns;
    if (!it->second) {
        return columns;
    }
    for (const auto& column : it->second->columns) {
        engine::sql::CompletionColumn c{column.name, column.type_name, std::nullopt, column.is_primary_key};
        // The first foreign key that contains the column gives the target, even if a later one
        // contains it too.
        for (const auto& fk : it->second->foreign_keys) {
            if (std::ranges::find(fk.columns, column.name) != fk.columns.end()) {
                c.fk_target = fk.referenced_table;
                break;
            }
        }
        columns.push_back(std::move(c));
    }
    return columns;
}

engine::console::NosqlConsole nosql_console_mode(engine::config::DbType engine,
                                                 const app::OpenConnection* connection,
                                                 std::string_view scope) {
    engine::console::NosqlConsole mode;
    mode.engine = engine;
    mode.current_database = std::string(scope);
    if (connection == nullptr) {
        return mode;
    }
    const auto quotes = engine::sql::identifier_quotes(engine);
    mode.open_quote = quotes.open;
    mode.close_quote = quotes.close;
    for (const auto& group : connection->tables) {
        mode.databases.push_back({group.name, group.tables});
        // Needs the exact group name: "shop" finds its collections, while a Redis scope "3" does
        // not match a group called "db3" and leaves the table names empty.
        if (group.name == scope) {
            mode.table_names = group.tables;
        }
    }
    if (engine == engine::config::DbType::Redis) {
        std::uint8_t db = 0;
        // The whole scope must be a number that fits eight bits. "3" selects tree 3; "x1" and
        // "256" give an error, and "3x" stops before the end, so none of these three adds key
        // names.
        const auto [end, error] = std::from_chars(scope.data(), scope.data() + scope.size(), db);
        if (error == std::errc{} && end == scope.data() + scope.size() && !scope.empty()) {
            if (const auto tree = connection->key_trees.find(db); tree != connection->key_trees.end() && tree->second) {
                // Keys are added in the tree's order, duplicates included; an absent or failed
                // tree adds none.
                for (const auto& key : tree->second->keys) {
                    mode.known_names.push_back(engine::nosql::redis::display_bytes(key.key));
                }
            }
        }
    }
    return mode;
}

std::optional<std::string> resolve_table_ref(const std::vector<engine::ops::TableGroup>& schemas,
                                             const engine::sql::TableRef& ref, engine::sql::IdentifierQuotes quotes) {
    // The exact pass covers all schemas before case is ignored. With "Users" in the first schema
    // and "users" in the second, the reference "users" finds the second. Within a pass, the first
    // match in list order wins.
    for (const bool exact : {true, false}) {
        for (const auto& schema : schemas) {
            // The schema's case is ignored in both passes; a reference without a schema searches
            // them all.
            if (ref.schema && !iequals(*ref.schema, schema.name)) {
                continue;
            }
            for (const auto& table : schema.tables) {
                if (exact ? table == ref.name : iequals(table, ref.name)) {
                    return engine::ops::quote_qualified_name(schema.name, table, quotes.open, quotes.close);
                }
            }
        }
    }
    return std::nullopt;
}

bool is_typed_word(std::string_view typed) {
    // Bytes from 0x80 up belong to multi-byte UTF-8 characters, so "é" counts as a letter. An
    // empty text also passes, which callers have to rule out themselves.
    return std::ranges::all_of(typed, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x80 || std::isalnum(u) != 0 || c == '_' || c == '.' || c == '$' || c == ':';
    });
}

bool handle_completion_keys(engine::console::CompletionState& state, widgets::Ui& ui, std::string& text,
                            widgets::WidgetId editor) {
    // Without focus no key is consumed, so another widget can still receive it.
    if (!ui.focus().has(editor)) {
        close_popup(state);
        return false;
    }
    auto& keys = ui.keys();
    // Read before the check for an open popup, since this shortcut also has to work while the
    // popup is closed.
    const bool requested = keys.consume(widgets::kCtrl, widgets::Key::Space) > 0;
    // Leaving here keeps arrows, Enter and Tab unconsumed, so they act on the text as usual.
    if (!state.open || state.items.empty()) {
        return requested;
    }
    const auto n = state.items.size();
    // Several presses can arrive in one frame, and each moves the selection one row, from the last
    // back to the first.
    for (int i = keys.consume(widgets::kNoMods, widgets::Key::ArrowDown); i > 0; --i) {
        state.selected = (state.selected + 1) % n;
    }
    for (int i = keys.consume(widgets::kNoMods, widgets::Key::ArrowUp); i > 0; --i) {
        // Adding n first keeps the unsigned value from going below zero: with three items and row
        // 0 selected, (3 + 0 - 1) % 3 gives row 2.
        state.selected = (n + state.selected - 1) % n;
    }
    const bool escape = keys.consume(widgets::kNoMods, widgets::Key::Escape) > 0;
    if (escape) {
        close_popup(state);
    }
    bool accept = keys.consume(widgets::kNoMods, widgets::Key::Enter) > 0;
    if (!accept) {
        accept = keys.consume(widgets::kNoMods, widgets::Key::Tab) > 0;
    }
    // Escape wins when both come in one frame. The test is needed because closing leaves the items
    // in place, and accepting would still find one.
    if (accept && !escape) {
        accept_popup_completion(state, ui, text, editor);
    }
    return requested;
}

void accept_popup_completion(engine::console::CompletionState& state, widgets::Ui& ui, std::string& text,
                             widgets::WidgetId editor) {
    close_popup(state);
    if (state.selected >= state.items.size()) {
        return;
    }
    // The anchor is the position of the last refresh; text after it is kept.
    const std::size_t anchor = tabs::floor_char_boundary(text, state.anchor);
    const std::size_t start = std::min(word_start(state, text, anchor), anchor);
    const std::string insert = state.items[state.selected].insert_text;
    // Through the editor, so that the insertion is one step of its undo history.
    widgets::editor::editor_replace(ui, editor, text, start, anchor, insert);
    // Offsets count bytes in the new text: a word starting at 4 replaced by "archive" puts the
    // cursor at 11.
    widgets::editor::set_editor_cursor(ui, editor, start + insert.size());
}

void show_completion_popup(engine::console::CompletionState& state, widgets::Ui& ui,
                           const widgets::editor::EditorOutput& output, bool typed_word, std::string& text,
                           widgets::WidgetId editor, const engine::sql::SchemaProvider& provider,
                           const engine::console::CompletionMode& mode, bool requested) {
    if (!output.focused && !requested) {
        close_popup(state);
        return;
    }
    const std::size_t cursor = output.cursor;
    // An explicit request refreshes even without an edit, whereas a change of the text counts only
    // if word characters were typed.
    if (requested || (output.changed && typed_word)) {
        refresh(state, text, cursor, provider, mode);
    } else if (output.changed || cursor != state.anchor) {
        // Other edits, such as a typed blank or a deletion, and plain cursor moves make the list
        // stale.
        close_popup(state);
    } else {
        // Nothing moved: columns that were loading may have arrived.
        for (const auto& ref : std::vector(state.pending)) {
            // An empty list counts as arrived too, so a table without details doesn't keep the
            // wait going. One refresh suffices for all pending tables, and the loop runs over a
            // copy because refreshing can clear the original.
            if (provider.columns(ref)) {
                refresh(state, text, cursor, provider, mode);
                ui.repaint();
                break;
            }
        }
    }
    if (!state.open || state.items.empty()) {
        return;
    }
    const ImGuiStyle& style = ImGui::GetStyle();
    const float p = style.ItemInnerSpacing.x;
    ImFont* mono = ui.fonts().font(widgets::TextStyle::Mono);
    float widest = 0.0F;
    for (const auto& item : state.items) {
        float w = mono->CalcTextSizeA(mono->FontSize, FLT_MAX, 0.0F, item.label.c_str()).x;
        if (!item.detail.empty()) {
            // Measured in the font it is drawn with, so label and detail never overlap.
            w += ImGui::CalcTextSize(item.detail.c_str()).x + 16.0F;
        }
        widest = std::max(widest, w);
    }
    // The inner maximum keeps the upper bound at or above the lower one, as std::clamp requires: a
    // display 300 wide would give 180, which is raised to 220.
    const float width = std::clamp(widest + 2.0F * p, 220.0F, std::max(220.0F, ImGui::GetIO().DisplaySize.x * 0.6F));
    const float row_height = std::max(mono->FontSize, ImGui::GetFrameHeight());
    ImGui::SetNextWindowPos(ImVec2(output.caret.min.x, output.caret.max.y));
    // The rows and the spacing between them, up to 220 points, so the last row shows whole;
    // the window's padding comes around them.
    const auto rows = static_cast<float>(state.items.size());
    // Spacing falls between rows only: three rows of 20 with a spacing of 4 take 68.
    const float rows_height = row_height * rows + style.ItemSpacing.y * std::max(0.0F, rows - 1.0F);
    ImGui::SetNextWindowSize(ImVec2(width + style.WindowPadding.x * 2.0F,
                                    std::min(220.0F, rows_height) + style.WindowPadding.y * 2.0F));
    // ImGui identifies windows by name, so the editor's id keeps the popups of two editors apart.
    const std::string name = "##completion" + std::to_string(editor.with("completion").value());
    ImGui::Begin(name.c_str(), nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav);
    // A click is only noted here and handled after the window has ended, so the text and state
    // don't change while the rows are being drawn.
    std::optional<std::size_t> clicked;
    for (std::size_t i = 0; i < state.items.size(); ++i) {
        const auto& item = state.items[i];
        // Taken before the button, which moves the layout cursor; background and text are then
        // drawn over the button's area.
        const ImVec2 at = ImGui::GetCursorScreenPos();
        // All buttons share the label "row", so the index is what makes their ids distinct.
        ImGui::PushID(static_cast<int>(i));
        if (ImGui::InvisibleButton("row", ImVec2(ImGui::GetContentRegionAvail().x, row_height))) {
            clicked = i;
        }
        const bool hovered = ImGui::IsItemHovered();
        ImGui::PopID();
        auto* draw = ImGui::GetWindowDrawList();
        const ImVec2 end(at.x + ImGui::GetContentRegionAvail().x, at.y + row_height);
        if (i == state.selected) {
            draw->AddRectFilled(at, end, ImGui::GetColorU32(ImGuiCol_Header), 2.0F);
            // Scrolls to the selected row when the arrow keys take it outside the visible height.
            ImGui::SetScrollHereY();
        } else if (hovered) {
            draw->AddRectFilled(at, end, ImGui::GetColorU32(ImGuiCol_HeaderHovered), 2.0F);
        }
        draw->AddText(mono, mono->FontSize, ImVec2(at.x + p, at.y + (row_height - mono->FontSize) * 0.5F),
                      ImGui::GetColorU32(ImGuiCol_Text), item.label.c_str());
        if (!item.detail.empty()) {
            const ImVec2 size = ImGui::CalcTextSize(item.detail.c_str());
            draw->AddText(ImVec2(end.x - p - size.x, at.y + (row_height - size.y) * 0.5F),
                          ImGui::GetColorU32(ImGuiCol_TextDisabled), item.detail.c_str());
        }
    }
    ImGui::End();
    if (clicked) {
        // Accepting reads the selection from the state, so the clicked row has to become the
        // selected one first.
        state.selected = *clicked;
        accept_popup_completion(state, ui, text, editor);
        // The click went to the popup's window; asking for focus lets typing continue in the
        // editor.
        ui.focus().request(editor);
    }
}

}  // namespace ql::gui::editor
