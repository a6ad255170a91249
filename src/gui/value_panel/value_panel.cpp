/*
 * Shows the current cell's text in an editor, indents JSON for reading and compacts it for
 * writing, and puts changed values into the grid's pending edits. In each frame show_value_panel
 * first lets leave_cell settle the cell being left, then draws either the foreign-key preview or
 * the current cell, which load_cell copies into the shared ValuePanelState. A loaded cell is tied
 * to the grid counters and result generation it was read under, so a draft is not written into a
 * grid that has moved on. reformat_json, built on JsonRewriter, decides in both directions what
 * counts as JSON.
 */
#include "gui/value_panel/value_panel.hpp"
#include "gui/value_panel/panel_view.hpp"

#include "base/marks.hpp"
#include "base/text.hpp"
#include "engine/nosql/mongo/print.hpp"
#include "engine/nosql/mongo/value.hpp"
#include "gui/fk/preview_view.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/text_editor.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/theme.hpp"

#include <imgui.h>

#include <fmt/format.h>

namespace ql::gui::value_panel {

using widgets::icons::utf8;

namespace {

constexpr ImU32 kRed = IM_COL32(229, 92, 108, 255);
constexpr ImU32 kJsonTag = IM_COL32(179, 107, 255, 255);

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// JSON (RFC 8259) of a whole text checked and rewritten in one pass, without building
// values: whitespace between tokens dropped, or replaced by line breaks and two spaces per
// level; strings, numbers and literals copied as typed. An explicit stack, so a deeply
// nested value cannot exhaust the thread's stack.
class JsonRewriter {
public:
    JsonRewriter(std::string_view text, bool indent) : text_(text), indent_(indent) {
        out_.reserve(indent ? text.size() * 2 : text.size());
    }

    // Each turn of the loop starts just after a complete value, with open holding the containers
    // around it. Then only a comma, the matching closing bracket or, with nothing open, the end of
    // the text may follow: "[1 2]" fails on the 2 and "[1,]" fails because value() finds a
    // bracket. The result is moved out, so an object serves for one run.
    std::optional<std::string> run() {
        std::vector<char> open;  // '{' or '['
        space();
        if (!value(open)) return std::nullopt;
        for (;;) {
            space();
            if (open.empty()) {
                if (at_ != text_.size()) return std::nullopt;
                return std::move(out_);
            }
            const char c = next();
            if (c == ',') {
                out_ += ',';
                line(open.size());
                space();
                if (open.back() == '{' && !member_key()) return std::nullopt;
                if (!value(open)) return std::nullopt;
            } else if ((c == '}' && open.back() == '{') || (c == ']' && open.back() == '[')) {
                open.pop_back();
                // The container is popped before the line break, so its closing bracket lines up
                // with the line that opened it: in {"a":[1]} the 1 is indented by four spaces, the
                // ] by two and the } by none.
                line(open.size());
                out_ += c;
            } else {
                return std::nullopt;
            }
        }
    }

private:
    // The zero returned at the end of the text matches no token, so callers need no bounds check
    // of their own. A real zero byte in the text is refused in the same way.
    char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
    char next() { return at_ < text_.size() ? text_[at_++] : '\0'; }
    void space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
            ++at_;
        }
    }
    void line(std::size_t depth) {
        if (!indent_) return;
        out_ += '\n';
        out_.append(depth * 2, ' ');
    }
    bool member_key() {
        if (!string()) return false;
        space();
        if (next() != ':') return false;
        out_ += indent_ ? ": " : ":";
        space();
        return true;
    }
    // One value; an opened container is pushed and its first member or element read.
    bool value(std::vector<char>& open) {
        // Goes down through opening brackets until it has read a scalar or an empty container. For
        // [[1]] it pushes twice and returns after the 1, and run() closes both. False means the
        // text is not JSON, and what out_ holds by then is of no use.
        for (;;) {
            const char c = peek();
            if (c == '{' || c == '[') {
                ++at_;
                out_ += c;
                space();
                const char close = c == '{' ? '}' : ']';
                // An empty container is finished here without being pushed, so it stays {} or []
                // on one line even when indenting.
                if (peek() == close) {
                    ++at_;
                    out_ += close;
                    return true;
                }
                open.push_back(c);
                line(open.size());
                if (c == '{' && !member_key()) return false;
                continue;  // the first member's value or the first element
            }
            const std::size_t start = at_;
            bool ok = false;
            if (c == '"') {
                ok = string_body();
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                ok = number();
            } else {
                for (const std::string_view word : {"true", "false", "null"}) {
                    // Only the start is compared: for "nullx" the word is accepted here and run()
                    // then refuses the x.
                    if (text_.substr(at_, word.size()) == word) {
                        at_ += word.size();
                        ok = true;
                        break;
                    }
                }
            }
            // The source characters are copied, not a parsed number, so 1.0, 1e5 or a very long
            // integer come out digit for digit.
            if (ok) out_.append(text_.substr(start, at_ - start));
            return ok;
        }
    }
    bool string() {
        const std::size_t start = at_;
        if (!string_body()) return false;
        out_.append(text_.substr(start, at_ - start));
        return true;
    }
    bool string_body() {
        if (next() != '"') return false;
        while (at_ < text_.size()) {
            // Read as unsigned because, where char is signed, bytes from 0x80 up would be negative
            // and fail the control-character test, refusing accented letters in UTF-8.
            const auto c = static_cast<unsigned char>(text_[at_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c == '\\') {
                // The escaped character is consumed here, so an escaped quote does not end the
                // string. After u, exactly four hex digits must follow.
                const char e = next();
                if (e == 'u') {
                    for (int i = 0; i < 4; ++i) {
                        if (base::hex_digit_value(next()) < 0) return false;
                    }
                } else if (e == '\0' || std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                    return false;
                }
            }
        }
        return false;
    }
    bool digits() {
        const std::size_t start = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
        return at_ > start;
    }
    bool number() {
        if (peek() == '-') ++at_;
        // A leading zero stands alone: for 012 the number ends after the 0 and run() refuses the
        // 1. A lone minus, or a point or exponent without digits, fails here.
        if (peek() == '0') {
            ++at_;
        } else if (!digits()) {
            return false;
        }
        if (peek() == '.') {
            ++at_;
            if (!digits()) return false;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++at_;
            if (peek() == '+' || peek() == '-') ++at_;
            if (!digits()) return false;
        }
        return true;
    }

    // A view only: the caller's text must outlive the rewriter.
    std::string_view text_;
    bool indent_;
    std::size_t at_ = 0;
    std::string out_;
};

// Tells whether a cell still holds what was loaded. Without a grid there are no edits to count, so
// only the result's generation matters.
LoadedIdentity identity_of(const ValueTarget& target) {
    if (target.grid == nullptr) return {0, 0, target.generation};
    return {target.grid->edit_counter, target.grid->revision, target.generation};
}

// With a grid, the text comes through its pending edits; without one, straight from the result,
// where a row or column out of range reads as empty. It is a view, so load_cell copies it into the
// state.
std::string_view target_text(const ValueTarget& target) {
    const auto kind = static_cast<grid::RowKind>(target.key.kind);
    if (target.grid != nullptr) {
        return grid::cell_text_at(target.grid->pending, *target.result, kind, target.key.row, target.key.col);
    }
    if (kind != grid::RowKind::Row || target.key.row >= target.result->rows.size()) return {};
    const auto cells = target.result->rows[target.key.row];
    return target.key.col < cells.size() ? cells[target.key.col] : std::string_view{};
}

bool writable(const ValueTarget& target) { return target.editable && target.grid != nullptr; }

}  // namespace

// Only a whole object or array qualifies: a cell with 12 or "abc" gives nothing and is shown as
// plain text. Form feeds are trimmed at both ends, but between tokens the rewriter refuses them.
std::optional<std::string> reformat_json(std::string_view text, bool indent) {
    while (!text.empty() && json_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && json_space(text.back())) text.remove_suffix(1);
    if (text.empty() || (text.front() != '{' && text.front() != '[')) return std::nullopt;
    return JsonRewriter(text, indent).run();
}

std::optional<fk::FkTarget> value_fk_target(std::span<const fk::ForeignKey> keys, const grid::GridState& grid,
                                            const grid::QueryResult& result, const ValueCellKey& key) {
    if (key.kind != 0 || key.row >= result.rows.size() || key.col >= result.columns.size()) return std::nullopt;
    // On a deleted row or an edited cell, the stored value is no longer what the grid shows, so no
    // link is offered for it.
    if (grid.pending.deleted.contains(key.row) || grid.pending.edits.contains({key.row, key.col})) return std::nullopt;
    const auto cells = result.rows[key.row];
    if (key.col >= cells.size() || cells[key.col] == base::NULL_MARK) return std::nullopt;
    return fk::foreign_key_for_column(keys, result.columns[key.col].name);
}

// Undoes the indentation made by load_cell, so an indented {"a": 1} is written as {"a":1}. A cell
// loaded as JSON must remain an object or array: emptying it gives the error too. Text loaded as
// plain is written as typed.
std::expected<std::string, std::string> value_to_write(const ValuePanelState& state) {
    if (!state.indented) return state.edit;
    if (auto compact = reformat_json(state.edit, false)) return std::move(*compact);
    return std::unexpected(std::string("JSON invalide"));
}

std::optional<std::string> leave_cell(ValuePanelState& state, const PanelContext& context) {
    if (!state.cell || (context.current && *context.current == *state.cell)) return std::nullopt;
    std::optional<std::expected<std::string, std::string>> value;
    // Worked out before the state is cleared below, as value_to_write reads both the text and the
    // indented flag.
    if (state.dirty()) value = value_to_write(state);
    const ValueCellKey old_key = *state.cell;
    const std::optional<LoadedIdentity> old_loaded = state.loaded;
    std::string draft = std::move(state.edit);
    state.cell.reset();
    state.loaded.reset();
    state.edit = state.baseline;
    if (!value) return std::nullopt;
    if (!*value) {
        // Invalid JSON is not lost: the draft waits for the user to come back to the cell.
        if (old_loaded) state.kept = KeptDraft{old_key, *old_loaded, std::move(draft)};
        return fmt::format("Valeur non appliquée : {} (brouillon conservé)", value->error());
    }
    const auto target = context.find_target ? context.find_target(old_key) : std::nullopt;
    // The row and column are only positions, so the target is looked up again and must carry the
    // identity seen at loading. Otherwise, after a reload or another edit, the same position could
    // hold a different value, and the user gets a message instead of a write.
    if (target && writable(*target) && old_loaded && identity_of(*target) == *old_loaded) {
        grid::set_cell_value(*target->grid, *target->result, static_cast<grid::RowKind>(old_key.kind), old_key.row,
                             old_key.col, std::move(**value));
        return std::nullopt;
    }
    return std::string("Valeur non appliquée : la cellule n'est plus modifiable");
}

void load_cell(ValuePanelState& state, const ValueTarget& target) {
    const LoadedIdentity identity = identity_of(target);
    // Called on each frame, so this return is what keeps the user's typing; without it the text
    // would be read from the grid again every time.
    if (state.cell == target.key && state.loaded == identity) return;
    const std::string_view text = target_text(target);
    state.cell = target.key;
    state.loaded = identity;
    state.error.reset();
    state.is_null = text == base::NULL_MARK;
    // The indented flag is set only here and holds until the next load, whatever is typed
    // meanwhile; value_to_write relies on it.
    if (auto pretty = reformat_json(text, true)) {
        state.edit = std::move(*pretty);
        state.indented = true;
    } else {
        state.edit = state.is_null ? std::string() : std::string(text);
        state.indented = false;
    }
    // Taken in the displayed form, indentation included, and before a kept draft is put back, so a
    // restored draft still differs from it.
    state.baseline = state.edit;
    // The draft returns only if the cell is unchanged since it was left. It is cleared in both
    // cases, so an outdated one cannot turn up later.
    if (state.kept && state.kept->cell == target.key) {
        if (state.kept->loaded == identity) {
            state.edit = std::move(state.kept->edit);
            state.error = "JSON invalide";
        }
        state.kept.reset();
    }
}

void show_value_document(widgets::Ui& ui, std::string& text) {
    widgets::editor::EditorOptions options;
    options.read_only = true;
    widgets::editor::text_editor(ui, widgets::WidgetId::of("value_document"), text, options);
}

PanelOutput show_value_panel(widgets::Ui& ui, ValuePanelState& state, const PanelContext& context) {
    PanelOutput out;
    // Has to run before anything else: load_cell below overwrites the draft of the previous cell,
    // and the preview branch returns early.
    out.status_error = leave_cell(state, context);

    if (state.fk_preview) {
        const auto* origin = std::get_if<ValueCellKey>(&state.fk_preview->origin);
        // A preview opened from a cell lasts only while that cell is current; one with another
        // kind of origin is not tied to the cursor here.
        if (origin == nullptr || (context.current && *context.current == *origin)) {
            if (auto command = fk::show_preview(ui, *state.fk_preview, context.preview_structure)) {
                // Navigation inside the preview is handled on the spot; other commands go to the
                // caller.
                if (!fk::apply_preview_navigation(state.fk_preview, *command)) out.preview_command = command;
            }
            return out;
        }
        state.fk_preview.reset();
    }

    widgets::label(ui, "Valeur", {.strong = true});
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();
    auto nothing = [&] {
        // Forgetting the cell makes load_cell read it afresh next time. The returned output still
        // carries any message from leave_cell.
        state.cell.reset();
        widgets::label(ui, "Sélectionnez une cellule.", {.weak = true});
        return out;
    };
    if (!context.current) return nothing();
    if (context.document) {
        if (ImGui::CollapsingHeader(fmt::format("{} Document###value_document", utf8(0xE860)).c_str(),
                                    ImGuiTreeNodeFlags_DefaultOpen)) {
            ImGui::BeginChild("value_document_scroll", {0, 260.0F}, false);
            // The editor takes a string it could change, so it gets a copy that is dropped after
            // the frame.
            std::string doc = *context.document;
            show_value_document(ui, doc);
            ImGui::EndChild();
        }
    }
    const auto target = context.find_target ? context.find_target(*context.current) : std::nullopt;
    if (!target) return nothing();
    load_cell(state, *target);

    // Header: column name and type, key badges, the JSON tag.
    if (target->column != nullptr) {
        widgets::label(ui, target->column->name, {.strong = true});
        ImGui::SameLine();
        widgets::label(ui, target->column->type_name, {.weak = true});
        if (target->column->is_primary_key) {
            ImGui::SameLine();
            widgets::badge(ui, "PK");
            widgets::hover_text("Clé primaire");
        }
    } else {
        widgets::label(ui, fmt::format("Colonne {}", target->key.col + 1), {.strong = true});
    }
    if (context.fk_target) {
        ImGui::SameLine();
        widgets::badge(ui, "FK");
        widgets::hover_text(fk::fk_target_label(*context.fk_target));
    }
    if (state.indented) {
        ImGui::SameLine();
        widgets::label(ui, "JSON", {.colour = kJsonTag});
        widgets::hover_text("Affiché indenté, écrit compact");
    }
    if (context.fk_target) {
        const ImU32 accent = ui.theme().dark_in_use() ? IM_COL32(198, 144, 255, 255) : IM_COL32(116, 70, 166, 255);
        widgets::label(ui, fmt::format("→ {}", context.fk_target->label), {.colour = accent});
        if (ImGui::SmallButton(fmt::format("{} Voir la ligne liée", utf8(0xE2E2)).c_str())) {
            out.follow = FollowRequest{target->key, false};
        }
        widgets::hover_text(fmt::format("Aperçu ici ({} dans la grille)",
                                        widgets::format_shortcut({{.alt = true}, widgets::Key::Enter})));
        ImGui::SameLine();
        if (ImGui::SmallButton(utf8(0xE5DE).c_str())) out.follow = FollowRequest{target->key, true};
        widgets::hover_text(
            fmt::format("Ouvrir {} dans un onglet ({})", context.fk_target->table, fk::ctrl_click_label()));
    }

    // Filled by the buttons and written only after the editor is drawn, so the hint and the
    // read-only test below still see the cell as it was loaded in this frame.
    std::optional<std::string> to_write;
    if (writable(*target)) {
        ImGui::BeginDisabled(!state.dirty());
        if (ImGui::Button("Appliquer")) {
            auto value = value_to_write(state);
            if (value) {
                to_write = std::move(*value);
            } else {
                // An invalid draft stays in the editor with its message, and nothing is written.
                state.error = value.error();
            }
        }
        widgets::hover_text("Écrire la valeur dans les modifications en attente (aussi en changeant de cellule)");
        ImGui::SameLine();
        if (ImGui::Button("Rétablir")) {
            state.edit = state.baseline;
            state.error.reset();
        }
        ImGui::EndDisabled();
        ImGui::SameLine();
        ImGui::BeginDisabled(state.is_null);
        // Writes the NULL mark itself, not an empty string; it bypasses value_to_write, so the
        // JSON check does not apply.
        if (ImGui::Button(fmt::format("{} Mettre à NULL", utf8(0xE3DE)).c_str())) to_write = std::string(base::NULL_MARK);
        ImGui::EndDisabled();
    }
    if (state.error) widgets::label(ui, *state.error, {.colour = kRed});

    if (!state.indented) {
        std::string_view trimmed = state.edit;
        while (!trimmed.empty() && json_space(trimmed.front())) trimmed.remove_prefix(1);
        if (!trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[')) {
            // For text that opens like an object or array but was not loaded as strict JSON, such
            // as {a: 1} with its unquoted key, the shell parser gets a try. The result is for
            // reading only: what would be written is still the text in the editor.
            if (auto parsed = engine::nosql::mongo::parse_shell_value(state.edit)) {
                std::string shown = engine::nosql::mongo::format_shell_value(
                    parsed->get(), engine::nosql::mongo::ShellPrintMode::Indented);
                if (shown.find_first_not_of(" \t\r\n") != std::string::npos &&
                    ImGui::CollapsingHeader("Aperçu indenté###value_shell_preview", ImGuiTreeNodeFlags_DefaultOpen)) {
                    widgets::editor::EditorOptions options;
                    options.read_only = true;
                    options.min_height = 80.0F;
                    widgets::editor::text_editor(ui, widgets::WidgetId::of("value_shell_preview"), shown, options);
                }
            }
        }
    }

    const bool unset = target->grid != nullptr &&
                       grid::cell_unset(target->grid->pending, static_cast<grid::RowKind>(target->key.kind),
                                        target->key.row, target->key.col);
    // NULL and an unset column both leave the editor without text of their own to show, and the
    // hint tells them apart; NULL wins if both hold.
    const std::string_view hint = state.is_null ? "NULL" : unset ? "DEFAULT" : "";
    widgets::editor::EditorOptions options;
    options.read_only = !writable(*target);
    options.min_height = ImGui::GetTextLineHeightWithSpacing() * 12.0F;
    options.hint = hint;
    ImGui::BeginChild("value_editor_scroll", {0, 0}, false);
    widgets::editor::text_editor(ui, widgets::WidgetId::of("value_editor"), state.edit, options);
    ImGui::EndChild();

    if (to_write && target->grid != nullptr) {
        grid::set_cell_value(*target->grid, *target->result, static_cast<grid::RowKind>(target->key.kind),
                             target->key.row, target->key.col, std::move(*to_write));
    }
    return out;
}

}  // namespace ql::gui::value_panel
