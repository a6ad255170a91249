// The drawing of the documents and keys tabs over their data: toolbars, find bar, pipeline,
// key list and value view. The documents page and a key's value are edited in the result
// grid; the key list and the aggregation result are drawn read-only. What the user asks for
// is returned and applied after the drawing.
#include "gui/tabs/views/nosql_view.hpp"

#include "gui/tabs/views/central_view.hpp"

#include "engine/nosql/redis/bytes_text.hpp"
#include "engine/ops/rows.hpp"
#include "gui/dialogs/frame/dialog_frame.hpp"
#include "gui/editor/completion.hpp"
#include "gui/value_panel/value_panel.hpp"
#include "gui/grid/mod.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/text_field.hpp"
#include "gui/widgets/grid_view.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/row.hpp"
#include "gui/widgets/theme.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

namespace ql::gui::tabs {

namespace {

namespace redis = engine::nosql::redis;
namespace icons = widgets::icons;

// Joins the UTF-8 form of an icon code point and a text with one space. The widths measured for
// the toolbars go through this same function, so the measured and the drawn label stay identical.
std::string with_icon(char32_t icon, std::string_view text) {
    return fmt::format("{} {}", icons::utf8(icon), text);
}

// An error on a single line, cut with an ellipsis when too long. It suits the rows above a field
// or a grid, where a wrapping message would push the rest down; `wrapped_red_line` is the variant
// that shows the whole text.
void red_line(widgets::Ui& ui, std::string_view text) {
    widgets::label(ui, with_icon(0xE4E0, text), widgets::LabelStyle{.colour = widgets::kErrorText, .elide = true});
}

// The switch has no default, so a compiler that checks enum switches can point at a kind added
// later. `Other` breaks out to the fallback icon after the switch, as would a value outside the
// enum.
char32_t type_icon(const redis::RedisType& type) {
    using K = redis::RedisType::Kind;
    switch (type.kind) {
        case K::String: return 0xE48A;
        case K::List: return 0xE2F6;
        case K::Set: return 0xE192;
        case K::ZSet: return 0xED62;
        case K::Hash: return 0xE2A2;
        case K::Stream: return 0xE6DE;
        case K::Other: break;
    }
    return 0xE596;
}

// The key list: type, TTL and size as wide as their texts, the key column the rest of the
// list, fitted again when the list or its width changes (a column resized by hand keeps
// its width until then). A key longer than its column ends with "…" and shows whole on
// hover. Returns the row clicked in this frame.
std::optional<std::size_t> show_keys_grid(widgets::Ui& ui, widgets::WidgetId id, KeysState& keys) {
    const auto& result = keys.keys_grid;
    // The vertical scroll bar's room is kept, so a long list needs no horizontal one.
    const float width = std::max(0.0F, ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ScrollbarSize);
    // The widths belong to the grid's id, and the same `id` goes to `show_result_rows` below.
    // Using two different ids would fit columns that the drawn list does not use.
    auto& columns = widgets::grid_columns(ui, id);
    // The exact float comparison is enough: the width is computed from the same layout values in
    // each frame, so it differs only when the panel or the scroll bar size changes. Without this
    // test every frame would fit the columns again and undo a resize made by hand.
    if (keys.keys_columns_fitted != width || columns.count() != result.columns.size()) {
        columns.set_count(result.columns.size());
        // The measuring callback passes both ends of the text to ImGui, because a `string_view`
        // need not end with a null character.
        const auto widths = keys_list_columns(result, width, [](std::string_view text) {
            return ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
        });
        // Bounded by both counts, so a fitted list of widths shorter or longer than the grid's
        // columns never indexes past either one.
        for (std::size_t c = 0; c < widths.size() && c < columns.count(); ++c) {
            (void)columns.resize(c, widths[c]);
        }
        keys.keys_columns_fitted = width;
    }
    return show_result_rows(ui, id, keys.keys_grid, keys.keys_grid_state, true);
}

// Server messages and notices can be longer than a line: they wrap at the panel's edge
// (`wrapped_text`, shared with the dialogs).
void wrapped_red_line(std::string_view text) {
    wrapped_text(with_icon(0xE4E0, text), widgets::kErrorText);
}

// An icon-only button drawn disabled unless `enabled`; true when clicked while enabled.
bool enabled_icon_button(char32_t icon, std::string_view hover, bool enabled) {
    // The disabled state is a stack in ImGui: each `BeginDisabled` needs its `EndDisabled`, even
    // when `enabled` is true. The final `clicked && enabled` lets callers dereference data inside
    // the click branch that they tested in the `enabled` argument.
    ImGui::BeginDisabled(!enabled);
    const bool clicked = widgets::icon_button(icon, hover);
    ImGui::EndDisabled();
    return clicked && enabled;
}

// A field of the documents tab that completes as MongoDB text: the prefix is read as if it
// stood before the field's text (the call whose argument the field is).
widgets::TextFieldResponse completed_field(widgets::Ui& ui, widgets::WidgetId id, std::string& text,
                                           const widgets::TextFieldOptions& options,
                                           engine::console::CompletionState& completion,
                                           const NosqlTabContext& context, const DocumentsState& docs,
                                           std::string prefix) {
    // The order matters here. The typed text is read and the completion keys are handled before
    // the field is drawn, so an open popup gets its keys ahead of the editor. The popup comes
    // last, since it needs the editor of the field's response and the text as edited in this
    // frame.
    const std::string typed = ui.keys().typed_text();
    const bool requested = editor::handle_completion_keys(completion, ui, text, id);
    auto response = widgets::text_field(ui, id, text, options);
    auto mode = editor::nosql_console_mode(engine::config::DbType::MongoDB, context.connection, docs.database);
    mode.prefix = std::move(prefix);
    const editor::ConnectionSchema provider(context.connection);
    // Fields not known yet stay in `requested`: the central view has the collection sampled.
    editor::show_completion_popup(completion, ui, response.editor, !typed.empty() && editor::is_typed_word(typed), text,
                                  id, provider, mode, requested);
    return response;
}

// The call an input of the find bar is the argument of.
std::string find_prefix(std::string_view collection, std::size_t input) {
    const std::string target = mongo_get_collection_text(collection);
    switch (input) {
        case 0: return fmt::format("{}.find(", target);
        case 1: return fmt::format("{}.find({{}}).sort(", target);
        default: return fmt::format("{}.find({{}}, ", target);
    }
}

// The page in the result grid: cells, added rows and deleted rows wait in its pending
// changes until Submit writes them by _id; a header click sorts on the server.
std::optional<NosqlTabRequest> show_documents_grid(widgets::Ui& ui, widgets::WidgetId id, DocumentsState& docs,
                                                   const NosqlTabContext& context) {
    grid::GridInput input;
    // Dereferences `docs.documents`, so the caller must have checked that a page is loaded. The
    // grid gets a pointer to the page, not a copy, and the generation number travels with it.
    input.result = &docs.documents->grid;
    input.result_generation = docs.documents_generation;
    input.editable = documents_grid_editable(docs, context.loading, context.submitting);
    input.server_order = true;
    input.server_sort = documents_sort_indicator(docs);
    return documents_grid_request(grid::show_grid(ui, id, docs.documents_grid, input), docs, context);
}

}  // namespace

// Turns what the grid reports into a request, without changing the tab. The conditions are checked
// again here rather than left to the grid, and an action that is not handled, or not allowed now,
// gives no request. Export needs only a connection, so it stays possible while a submit is
// running.
std::optional<NosqlTabRequest> documents_grid_request(const grid::GridAction& action, const DocumentsState& docs,
                                                      const NosqlTabContext& context) {
    const bool live = context.connected && !context.submitting;
    if (const auto* sort = std::get_if<grid::action::SortRequested>(&action)) {
        // The grid reports a column index, while the server sort needs a field name. The bound
        // check drops an index that has no name in `column_names`.
        if (live && sort->column < docs.column_names.size()) {
            return NosqlTabRequest{DocumentsChange{header_sort(docs, docs.column_names[sort->column])}};
        }
    } else if (std::holds_alternative<grid::action::Submit>(action)) {
        // The same test that made the grid editable, plus at least one pending change, so an empty
        // Submit sends nothing.
        if (documents_grid_editable(docs, context.loading, context.submitting) &&
            docs.documents_grid.has_pending_changes()) {
            return NosqlTabRequest{SubmitDocuments{}};
        }
    } else if (std::holds_alternative<grid::action::Export>(action)) {
        if (context.connected) {
            return NosqlTabRequest{ExportDocuments{}};
        }
    }
    return std::nullopt;
}

// Draws the keys tab and returns at most one request for the frame. The tab must hold keys, as
// `tab.keys()` is dereferenced without a test. Each control overwrites `request`, so when two fire
// in one frame the one drawn later wins.
std::optional<NosqlTabRequest> show_keys_tab(widgets::Ui& ui, Tab& tab, const NosqlTabContext& context) {
    auto& keys = *tab.keys();
    std::optional<NosqlTabRequest> request;
    const widgets::WidgetId base = widgets::WidgetId::of("keys", tab.id);
    // Guards what touches the selected key on the server. It does not look at `context.loading`,
    // so a running scan of the list does not block work on the value.
    const bool writable = context.connected && !context.submitting;

    widgets::label(ui, with_icon(0xE1DE, fmt::format("db{}", keys.database)), widgets::LabelStyle{.strong = true});
    ImGui::SameLine();
    widgets::label(ui, "Motif");
    ImGui::SameLine();
    const auto pattern = widgets::text_field(ui, base.with("pattern"), keys.pattern_input,
                                             widgets::TextFieldOptions{.hint = "user:*", .width = 200.0F});
    ImGui::SameLine();
    bool type_changed = false;
    ImGui::SetNextItemWidth(140.0F);
    const std::string shown = keys.type_filter ? redis::redis_type_name(*keys.type_filter) : "Tous les types";
    if (ImGui::BeginCombo("##keys_type", shown.c_str())) {
        if (ImGui::Selectable("Tous les types", !keys.type_filter)) {
            // Compared before the filter is overwritten, as afterwards the two would always be
            // equal. Picking the entry that is already chosen therefore starts no new search.
            type_changed = keys.type_filter.has_value();
            keys.type_filter.reset();
        }
        using K = redis::RedisType::Kind;
        // `Other` is left out of the menu, so the filter offers just the six built-in kinds.
        // Module types are still listed when no filter is set.
        for (const K kind : {K::String, K::List, K::Set, K::ZSet, K::Hash, K::Stream}) {
            const redis::RedisType type{kind, {}};
            const std::string entry = with_icon(type_icon(type), redis::redis_type_name(type));
            if (ImGui::Selectable(entry.c_str(), keys.type_filter == type)) {
                type_changed = keys.type_filter != type;
                keys.type_filter = type;
            }
        }
        ImGui::EndCombo();
    }
    ImGui::SameLine();
    const bool can_scan = context.connected && !context.loading;
    // Three triggers lead to a search: the button, Enter in the pattern field and a changed type.
    // The button disables itself, but the other two do not, so `can_scan` is tested once more for
    // all of them. The button stands first in the `||` chain because it must be drawn in each
    // frame; placed later, it would be skipped when an earlier operand is true.
    if ((widgets::button(with_icon(0xE30C, "Chercher"), widgets::ButtonKind::Normal, can_scan) || pattern.submitted ||
         type_changed) &&
        can_scan) {
        request = NosqlTabRequest{KeysAction{start_key_search(keys)}};
    }
    if (context.loading) {
        ImGui::SameLine();
        widgets::spinner(ui);
    }
    ImGui::SameLine();
    if (widgets::button(with_icon(0xE3D4, "Nouvelle clé…"), widgets::ButtonKind::Normal, context.connected)) {
        request = NosqlTabRequest{KeysAction{keys_action::NewKey{}}};
    }
    if (keys.keys_error) {
        red_line(ui, *keys.keys_error);
    }
    ImGui::Separator();

    const float list_width = keys_list_width(ImGui::GetContentRegionAvail().x);
    ImGui::BeginChild("##keys_list", ImVec2(list_width, 0), false);
    widgets::label(ui, scan_footer_text(keys), widgets::LabelStyle{.weak = true});
    ImGui::SameLine();
    // Loading more shares the scan guard, so a second page cannot be asked for while the first is
    // still on its way.
    if (widgets::button(with_icon(0xE03E, "Charger plus"), widgets::ButtonKind::Normal,
                        can_load_more(keys) && can_scan)) {
        // `true` continues the current SCAN; `start_first_nosql_load` passes `false` to begin one.
        request = NosqlTabRequest{KeysAction{keys_action::LoadPage{true}}};
    }
    widgets::hover_text("Continuer le SCAN");
    if (auto row = show_keys_grid(ui, base.with("keys_grid"), keys)) {
        // Only the row number is carried. The selection itself changes after the drawing, in
        // `apply_nosql_tab_request`, so the value panel below still shows the former key in this
        // frame.
        request = NosqlTabRequest{SelectKeyRow{*row}};
    }
    ImGui::EndChild();
    ImGui::SameLine();
    ImGui::BeginChild("##keys_value", ImVec2(0, 0), false);
    // Each early return in this panel first calls `EndChild`, which ImGui requires for every
    // `BeginChild`. A return added without it would break the window stack for the rest of the
    // frame.
    if (!keys.selected_key) {
        widgets::label(ui, "Sélectionnez une clé.", widgets::LabelStyle{.weak = true});
        ImGui::EndChild();
        return request;
    }
    // The type is known only once `value_info` has arrived; until then a neutral icon stands
    // beside the key.
    const char32_t icon = keys.value_info ? type_icon(keys.value_info->key_type) : 0xE2D6;
    widgets::label(ui, with_icon(icon, redis::display_bytes(*keys.selected_key)), widgets::LabelStyle{.strong = true});
    if (keys.value_info) {
        ImGui::SameLine();
        widgets::label(ui, redis::redis_type_name(keys.value_info->key_type), widgets::LabelStyle{.weak = true});
        // A module key's size is never asked for: no count rather than a wrong one.
        if (keys.value_info->size) {
            ImGui::SameLine();
            widgets::label(ui, fmt::format("{} élément(s)", *keys.value_info->size), widgets::LabelStyle{.weak = true});
        }
    }
    if (context.value_loading || context.submitting) {
        ImGui::SameLine();
        widgets::spinner(ui);
    }
    widgets::label(ui, "TTL");
    ImGui::SameLine();
    (void)widgets::text_field(ui, base.with("ttl"), keys.ttl_input,
                              widgets::TextFieldOptions{.hint = "persistante", .width = 80.0F});
    widgets::hover_text("Secondes ; vide = persistante");
    ImGui::SameLine();
    // TTL, rename and delete wait for the key's facts. Reload does not need them, so it can still
    // be used to ask again when they are absent.
    const bool facts = keys.value_info.has_value();
    if (widgets::button("Appliquer", widgets::ButtonKind::Normal, writable && facts)) {
        // The text is parsed before anything is sent. A bad TTL makes no request; its message goes
        // to `value_error`, which is drawn further down in this same frame.
        if (auto seconds = parse_ttl_input(keys.ttl_input)) {
            request = NosqlTabRequest{KeysAction{keys_action::ApplyTtl{*seconds}}};
        } else {
            keys.value_error = seconds.error();
        }
    }
    ImGui::SameLine();
    if (enabled_icon_button(0xE036, "Recharger", writable)) {
        // Asks again from the current offset, so a reload in the middle of a long collection stays
        // on the page being read instead of jumping to the start.
        request = NosqlTabRequest{KeysAction{keys_action::LoadValue{keys.value_offset}}};
    }
    ImGui::SameLine();
    if (widgets::button(with_icon(0xE3B4, "Renommer…"), widgets::ButtonKind::Normal, writable && facts)) {
        request = NosqlTabRequest{KeysAction{keys_action::RenameKey{}}};
    }
    ImGui::SameLine();
    if (widgets::button(with_icon(0xE4A6, "Supprimer"), widgets::ButtonKind::Danger, writable && facts)) {
        request = NosqlTabRequest{KeysAction{keys_action::DeleteKey{}}};
    }
    if (keys.value_error) {
        red_line(ui, *keys.value_error);
    }
    if (!key_value_shown(keys)) {
        ImGui::EndChild();
        return request;
    }
    ImGui::Separator();
    // Strings are edited in a text field, and everything else goes to the grid. The second branch
    // also runs when `keys.value` is empty, for instance for a key with facts but no readable
    // value, which is why its controls test `keys.value` before using it.
    if (keys.value && std::holds_alternative<redis::StringValue>(keys.value->value)) {
        // `string_edit` is the draft in the field and `string_text` the text it is compared with.
        // Saving needs a difference between them, and `Rétablir` copies the second over the first
        // without asking the server.
        const bool changed = keys.string_edit != keys.string_text;
        if (widgets::button(with_icon(0xE182, "Enregistrer"), widgets::ButtonKind::Normal,
                            writable && changed && string_editable(keys))) {
            request = NosqlTabRequest{KeysAction{keys_action::SaveString{}}};
        }
        ImGui::SameLine();
        if (widgets::button("Rétablir", widgets::ButtonKind::Normal, changed)) {
            keys.string_edit = keys.string_text;
        }
        // For a long string the field holds only the first `PREVIEW_BYTES`. The label gives the
        // size of all the bytes held in `keys.value`, so switching to the whole value works on the
        // tab's own state and makes no request.
        if (keys.string_preview) {
            ImGui::SameLine();
            if (widgets::button("Modifier la valeur entière", widgets::ButtonKind::Normal, writable)) {
                edit_whole_string(keys);
            }
            const auto& bytes = std::get<redis::StringValue>(keys.value->value).bytes;
            widgets::label(ui,
                           with_icon(0xE2FA, fmt::format("Valeur de {} : aperçu de ses {} premiers", redis::size_text(bytes.size()),
                                                         redis::size_text(redis::PREVIEW_BYTES))),
                           widgets::LabelStyle{.weak = true});
        } else if (keys.string_bytes_only) {
            ImGui::SameLine();
            ImGui::Checkbox("Modifier les octets", &keys.string_byte_form);
            widgets::label(ui, with_icon(0xE2FA, "Valeur non UTF-8 : affichée octet par octet"),
                           widgets::LabelStyle{.weak = true});
        }
        // Computed from the draft before the field below is drawn, so a keystroke shows in the
        // indented form one frame later. The reference points into `keys` and stays valid here
        // because nothing else in this branch reassigns that rendering.
        const auto& json = string_json_rendering(keys);
        widgets::TextFieldOptions field;
        field.multiline = true;
        field.read_only = !string_editable(keys);
        // With a JSON preview the editor is held to ten lines plus the padding above and below:
        // with lines of 17 and a padding of 3 that is 10 × 17 + 2 × 3 = 176. Without one it takes
        // the height left, and never less than one row, since the remaining height can fall to
        // zero in a small window.
        field.height = json ? 10.0F * ImGui::GetTextLineHeightWithSpacing() + 2.0F * ImGui::GetStyle().FramePadding.y
                            : std::max(ImGui::GetContentRegionAvail().y, ImGui::GetFrameHeight());
        field.style = widgets::TextStyle::Mono;
        field.tabs = true;
        (void)widgets::text_field(ui, base.with("keys_string"), keys.string_edit, field);
        if (json) {
            // The value itself stays as typed: the indented form is only shown.
            ImGui::Dummy(ImVec2(0.0F, 6.0F));
            widgets::label(ui, "Aperçu JSON", widgets::LabelStyle{.weak = true});
            // The text field takes a string it may change, so it gets a copy made for this frame.
            // The cached rendering stays untouched.
            std::string rendered = *json;
            widgets::TextFieldOptions preview;
            preview.multiline = true;
            preview.read_only = true;
            preview.height = std::max(ImGui::GetContentRegionAvail().y, ImGui::GetFrameHeight());
            preview.style = widgets::TextStyle::Mono;
            (void)widgets::text_field(ui, base.with("keys_string_json"), rendered, preview);
        }
    } else {
        if (enabled_icon_button(0xE132, "Début", writable && keys.value_offset != 0)) {
            request = NosqlTabRequest{KeysAction{keys_action::LoadValue{0}}};
        }
        ImGui::SameLine();
        // `has_more` and `next` come with the loaded page, so the following offset is the one the
        // server read gave, not a sum made here. Reading `keys.value->next` in the branch is
        // covered by the `keys.value` test in the enabled argument.
        if (enabled_icon_button(0xE13A, "500 éléments suivants", writable && keys.value && keys.value->has_more)) {
            request = NosqlTabRequest{KeysAction{keys_action::LoadValue{keys.value->next}}};
        }
        if (keys.value && std::holds_alternative<redis::StreamValue>(keys.value->value)) {
            ImGui::SameLine();
            widgets::label(ui, "Nouvelle entrée : id « * » (attribué par le serveur)",
                           widgets::LabelStyle{.weak = true});
        }
        if (is_module_key(keys)) {
            ImGui::SameLine();
            widgets::label(ui, with_icon(0xE2FA, "Type de module : lecture seule"), widgets::LabelStyle{.weak = true});
        }
        grid::GridInput input;
        input.result = &keys.value_grid;
        input.result_generation = keys.value_generation;
        input.editable = value_grid_editable(keys, writable, context.value_loading);
        input.unset_labels = value_grid_unset_labels(keys);
        const grid::GridAction action = grid::show_grid(ui, base.with("keys_value"), keys.value_grid_state, input);
        // `input.editable` is tested again with the value used for drawing, so a Submit reported
        // while the value is loading or read-only is dropped.
        if (std::holds_alternative<grid::action::Submit>(action) && input.editable &&
            keys.value_grid_state.has_pending_changes()) {
            request = NosqlTabRequest{KeysAction{keys_action::SaveValueEdits{}}};
        }
    }
    ImGui::EndChild();
    return request;
}

// Draws one of two modes, documents or aggregation, and returns at most one request; as in the
// keys tab, the last control to fire wins. The tab must hold documents, since `tab.documents()` is
// dereferenced at once.
std::optional<NosqlTabRequest> show_documents_tab(widgets::Ui& ui, Tab& tab, const NosqlTabContext& context) {
    auto& docs = *tab.documents();
    std::optional<NosqlTabRequest> request;
    const widgets::WidgetId base = widgets::WidgetId::of("doc", tab.id);
    // `context.loading` is not part of this guard, so refresh and paging stay usable while a page
    // is being loaded. A running submit does block them.
    const bool live = context.connected && !context.submitting;

    // A long database or collection name is cut to leave the toolbar its room; whole on hover.
    const std::string title = fmt::format("{}.{}", docs.database, docs.collection);
    // The title gets 30 % of the width left, but at least 160: with 1280 left it may take 384, and
    // with 400 left the share would be 120, so 160 is used.
    widgets::label(ui, with_icon(0xE710, title),
                   widgets::LabelStyle{.strong = true,
                                       .max_width = std::max(160.0F, ImGui::GetContentRegionAvail().x * 0.3F)});
    widgets::hover_text(title);
    ImGui::SameLine();
    // A selectable fills the row by default; giving it the size of its text lets the two modes sit
    // side by side. A click changes `docs.mode` directly, so the new mode is already drawn in this
    // frame.
    if (ImGui::Selectable("Documents", docs.mode == DocumentsMode::Documents, 0, ImGui::CalcTextSize("Documents"))) {
        docs.mode = DocumentsMode::Documents;
    }
    ImGui::SameLine();
    if (ImGui::Selectable("Agrégation", docs.mode == DocumentsMode::Aggregation, 0,
                          ImGui::CalcTextSize("Agrégation"))) {
        docs.mode = DocumentsMode::Aggregation;
    }
    // This branch draws the whole aggregation mode and returns on its own. Everything after it,
    // from the page count to the documents grid, belongs to the documents mode only.
    if (docs.mode == DocumentsMode::Aggregation) {
        if (ImGui::Button(with_icon(0xE3D4, "Ajouter une étape").c_str())) {
            ImGui::OpenPopup("##doc_stages");
        }
        if (ImGui::BeginPopup("##doc_stages")) {
            for (const auto& stage : stage_templates()) {
                // The stage name is a view, so a null-terminated copy is made for ImGui; the
                // temporary lives until the call has returned.
                if (ImGui::Button(std::string(stage.name).c_str())) {
                    add_pipeline_stage(docs, stage.text);
                    ImGui::CloseCurrentPopup();
                }
            }
            ImGui::EndPopup();
        }
        ImGui::SameLine();
        if (widgets::button(with_icon(0xE3D0, "Exécuter"), widgets::ButtonKind::Normal,
                            context.connected && !context.aggregating)) {
            request = NosqlTabRequest{RunPipeline{}};
        }
        if (context.aggregating) {
            ImGui::SameLine();
            widgets::spinner(ui);
        }
        ImGui::SameLine();
        if (widgets::button(with_icon(0xEAE8, "Copier comme commande console"))) {
            // Built from the text as it stands in the field, which may differ from the pipeline
            // that gave the result below.
            ImGui::SetClipboardText(mongo_aggregate_text(docs.collection, docs.pipeline).c_str());
        }
        widgets::TextFieldOptions field;
        field.multiline = true;
        field.height = 140.0F;
        field.style = widgets::TextStyle::Mono;
        field.tabs = true;
        field.hint = "[ { $match: {} } ]";
        completed_field(ui, widgets::WidgetId::of("doc_pipeline", tab.id), docs.pipeline, field, docs.pipeline_completion,
                        context, docs, fmt::format("{}.aggregate(", mongo_get_collection_text(docs.collection)));
        if (docs.pipeline_error) {
            red_line(ui, *docs.pipeline_error);
        }
        if (!docs.aggregation) {
            widgets::label(ui, "Exécutez le pipeline pour voir son résultat.", widgets::LabelStyle{.weak = true});
            return request;
        }
        widgets::label(ui, with_icon(0xE2FA, "Résultat en lecture seule"), widgets::LabelStyle{.weak = true});
        // `editable` is left at its default and only Export is looked at, so no edit or sort in
        // this grid leads to a request.
        grid::GridInput input;
        input.result = &docs.aggregation->grid;
        input.result_generation = docs.aggregation_generation;
        if (std::holds_alternative<grid::action::Export>(
                grid::show_grid(ui, base.with("doc_agg_grid"), docs.aggregation_grid, input))) {
            request = NosqlTabRequest{ExportAggregation{}};
        }
        return request;
    }
    // Rounds up, with at least one page: 101 documents by 50 give (101 + 49) / 50 = 3, and 0
    // documents give 49 / 50 = 0, raised to 1. Zero stands for an unknown count, and the pager
    // below relies on it. `page_size` must not be zero.
    const std::uint64_t pages =
        docs.row_count ? std::max<std::uint64_t>(1, (*docs.row_count + docs.page_size - 1) / docs.page_size) : 0;
    // `docs.page` counts from 0, the text from 1.
    const std::string page_text = docs.row_count ? fmt::format("Page {} / {}", docs.page + 1, pages)
                                                 : fmt::format("Page {}", docs.page + 1);
    // The refresh and the pager move together to the next line when they do not fit. Their
    // icons sit close, so the whole toolbar keeps to one line in a window 1280 wide.
    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    // Pushed before the group is measured, because `button_width` has to see the same narrow
    // padding the buttons are drawn with. It is popped right after the last pager button; a return
    // added in between would leave the style stack unbalanced.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(1.0F, padding.y));
    constexpr float kPagerGap = 2.0F;
    // The five buttons are refresh, first, previous, next and last. The five gaps lie between them
    // and around the page text, and the item spacing separates the group from what precedes it. A
    // button added to the pager must be added to this sum too.
    widgets::same_line_if_fits(5.0F * widgets::button_width(icons::utf8(0xE036)) + widgets::text_width(page_text) +
                      ImGui::GetStyle().ItemSpacing.x + 5.0F * kPagerGap);
    if (enabled_icon_button(0xE036, "Rafraîchir (Ctrl+R)", live)) {
        request = NosqlTabRequest{DocumentsChange{documents_change::Refresh{}}};
    }
    ImGui::SameLine(0.0F, kPagerGap);
    if (enabled_icon_button(0xE132, "Première page", live && docs.page > 0)) {
        request = NosqlTabRequest{DocumentsChange{documents_change::GoToPage{0}}};
    }
    ImGui::SameLine(0.0F, kPagerGap);
    if (enabled_icon_button(0xE138, "Page précédente", live && docs.page > 0)) {
        // The subtraction runs only on an enabled click, thus with `page > 0`, and cannot go below
        // the first page.
        request = NosqlTabRequest{DocumentsChange{documents_change::GoToPage{docs.page - 1}}};
    }
    ImGui::SameLine(0.0F, kPagerGap);
    widgets::label(ui, page_text, widgets::LabelStyle{.colour = docs.count_error ? widgets::kErrorText : 0});
    if (docs.row_count) {
        widgets::hover_text(fmt::format("{} document(s)", *docs.row_count));
    } else if (docs.count_error) {
        widgets::hover_text(fmt::format("Comptage impossible : {}", *docs.count_error));
    }
    ImGui::SameLine(0.0F, kPagerGap);
    // With a count, the next page must lie below `pages`: of 3 pages, index 1 allows it (2 < 3)
    // and index 2 does not. Without a count, a full page is taken as a sign that more may follow,
    // so the step can end on an empty page when the total is an exact multiple of the page size.
    const bool next = docs.row_count ? docs.page + 1 < pages : documents_page_full(docs);
    if (enabled_icon_button(0xE13A, "Page suivante", live && next)) {
        request = NosqlTabRequest{DocumentsChange{documents_change::GoToPage{docs.page + 1}}};
    }
    ImGui::SameLine(0.0F, kPagerGap);
    // With an unknown count `pages` is 0, so the comparison fails and the button is disabled. That
    // also keeps `pages - 1` from wrapping around.
    if (enabled_icon_button(0xE130, "Dernière page", live && docs.page + 1 < pages)) {
        request = NosqlTabRequest{DocumentsChange{documents_change::GoToPage{pages - 1}}};
    }
    ImGui::PopStyleVar();
    const std::string per_page = fmt::format("{} documents/page", docs.page_size);
    widgets::same_line_if_fits(widgets::text_width(per_page) + ImGui::GetFrameHeight());
    widgets::label(ui, per_page, widgets::LabelStyle{.weak = true});
    if (context.loading || context.submitting) {
        ImGui::SameLine();
        widgets::spinner(ui);
    }

    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    // Measures the five document buttons with their four gaps, so they move to the next line as
    // one group. The labels and icons repeated here must follow those of the buttons below.
    widgets::same_line_if_fits(widgets::button_width(with_icon(0xE3D4, "Document")) +
                      widgets::button_width(with_icon(0xE3B4, "Éditer le document…")) +
                      widgets::button_width(icons::utf8(0xE1CC)) + widgets::button_width(icons::utf8(0xE4A6)) +
                      widgets::button_width(icons::utf8(0xE860)) + 4.0F * spacing);
    const bool can_act = live && docs.documents.has_value();
    // Editing, duplicating and deleting need a selected row whose fields are all present. The test
    // reads `docs.projection`, not the `projection_input` still being typed. A new document
    // depends on neither, so it uses `can_act`.
    const bool row_editable = can_act && !has_projection(docs.projection) && selected_document(docs) != nullptr;
    if (widgets::button(with_icon(0xE3D4, "Document"), widgets::ButtonKind::Normal, can_act)) {
        request = NosqlTabRequest{DocumentAsk{DocumentAsk::Kind::New}};
    }
    widgets::hover_text("Nouveau document (éditeur JSON)");
    ImGui::SameLine();
    if (widgets::button(with_icon(0xE3B4, "Éditer le document…"), widgets::ButtonKind::Normal, row_editable)) {
        request = NosqlTabRequest{DocumentAsk{DocumentAsk::Kind::Edit}};
    }
    ImGui::SameLine();
    if (enabled_icon_button(0xE1CC, "Dupliquer le document", row_editable)) {
        request = NosqlTabRequest{DocumentAsk{DocumentAsk::Kind::Duplicate}};
    }
    ImGui::SameLine();
    if (enabled_icon_button(0xE4A6, "Supprimer le document (au prochain Submit)", row_editable)) {
        // Makes no request: the deletion is noted in the tab and waits for Submit with the other
        // pending changes.
        mark_selected_document_deleted(docs);
    }
    ImGui::SameLine();
    // Looked up again after the delete button, which may just have changed `docs`. Copying needs
    // neither a connection nor a full document; with a projection it copies the fields that were
    // loaded.
    const auto* selected = selected_document(docs);
    if (enabled_icon_button(0xE860, "Copier le document en JSON", selected != nullptr)) {
        ImGui::SetClipboardText(document_to_pretty_json(*selected).c_str());
    }

    bool apply = false;
    // The position in this array is shared: the same index picks the hint, the completion state,
    // the call built by `find_prefix` and the field named by `find_error->input`. Reordering it
    // means changing all of them.
    const std::pair<const char*, std::string*> inputs[] = {
        {"Filtre", &docs.filter_input}, {"Tri", &docs.sort_input}, {"Projection", &docs.projection_input}};
    const char* hints[] = {"{ age: { $gt: 30 } }", "{ _id: -1 }", "{ nom: 1 }"};
    for (std::size_t i = 0; i < 3; ++i) {
        widgets::label(ui, inputs[i].first, widgets::LabelStyle{.strong = true});
        ImGui::SameLine(110.0F);
        const auto field = completed_field(ui, base.with("doc_bars").with(i), *inputs[i].second,
                                           widgets::TextFieldOptions{.hint = hints[i], .width = -1.0F},
                                           docs.find_completion[i], context, docs, find_prefix(docs.collection, i));
        // The field is drawn first and its result merged afterwards. Calling it to the right of
        // `apply ||` would leave out the fields after the one where Enter was pressed.
        apply = apply || field.submitted;
        if (docs.find_error && docs.find_error->input == i) {
            // The blank item pushes the message to the right, past the label column, so it reads
            // as belonging to the field above it.
            ImGui::Dummy(ImVec2(102.0F, 0));
            ImGui::SameLine();
            wrapped_text(docs.find_error->message, widgets::kErrorText);
        }
    }
    if (widgets::button(with_icon(0xE266, "Appliquer"), widgets::ButtonKind::Normal, context.connected)) {
        apply = true;
    }
    widgets::hover_text("Appliquer le filtre, le tri et la projection (Entrée)");
    widgets::same_line_if_fits(widgets::button_width(with_icon(0xEAE8, "Copier comme commande console")));
    if (widgets::button(with_icon(0xEAE8, "Copier comme commande console"))) {
        // Uses the three texts in the fields, applied or not.
        ImGui::SetClipboardText(
            mongo_find_text(docs.collection, docs.filter_input, docs.sort_input, docs.projection_input).c_str());
    }
    widgets::same_line_if_fits(widgets::button_width(with_icon(0xEAF0, "Exporter…")));
    if (widgets::button(with_icon(0xEAF0, "Exporter…"), widgets::ButtonKind::Normal, context.connected)) {
        request = NosqlTabRequest{ExportDocuments{}};
    }
    // Enter in a field is not stopped by a disabled button, so the check for a connection and no
    // running submit is made here, for both ways of applying.
    if (apply && live) {
        request = NosqlTabRequest{DocumentsChange{documents_change::ApplyFind{}}};
    }
    ImGui::Separator();
    if (docs.load_error) {
        wrapped_red_line(*docs.load_error);
    }
    if (docs.submit_error) {
        wrapped_red_line(*docs.submit_error);
    }
    if (has_projection(docs.projection) && docs.documents) {
        wrapped_text(with_icon(0xE2FA, "Lecture seule : la projection masque des champs (modifier ces lignes les "
                                       "effacerait) — videz « Projection » pour modifier"),
                     ui.style().extra.weak_text);
    }
    if (const auto busy = documents_busy_notice(docs, context.loading, context.submitting)) {
        widgets::label(ui, with_icon(0xE2B2, *busy), widgets::LabelStyle{.weak = true});
    }
    // No page at all, such as before the first load, draws nothing more. A loaded page without
    // columns is the different case below, and it is the one that says there are no documents.
    if (!docs.documents) {
        return request;
    }
    if (docs.documents->grid.columns.empty()) {
        widgets::label(ui, "Aucun document.", widgets::LabelStyle{.weak = true});
        return request;
    }
    // Replaces a toolbar request from the same frame only when the grid really asks for something.
    if (auto asked = show_documents_grid(ui, base.with("doc_grid"), docs, context)) {
        request = std::move(asked);
    }
    return request;
}

}  // namespace ql::gui::tabs

namespace ql::gui::tabs {

// Keeps the indented JSON of the draft and works it out again only when the text differs from
// `string_json_of`, since this is called in each frame. Only text whose first non-blank character
// is `{` or `[` is tried: `  {"a":1}` is, while `42` and blank text give no rendering. The
// returned reference points into `keys`, and a later call may change what it refers to.
const std::optional<std::string>& string_json_rendering(KeysState& keys) {
    if (keys.string_json_of != keys.string_edit) {
        keys.string_json_of = keys.string_edit;
        const std::string_view text = keys.string_edit;
        const auto first = text.find_first_not_of(" \t\r\n");
        const bool shaped = first != std::string_view::npos && (text[first] == '{' || text[first] == '[');
        keys.string_json = shaped ? value_panel::reformat_json(text, true) : std::nullopt;
    }
    return keys.string_json;
}

// Takes a snapshot of what the drawing needs to know. Each busy flag is just whether the matching
// worker slot of the tab is occupied, so the flags cannot drift from the work in progress.
NosqlTabContext nosql_tab_context(const app::App& app, const Tab& tab) {
    NosqlTabContext context;
    context.connected = app.connections.contains(tab.connection);
    context.loading = tab.slots[worker::Slot::Load].has_value();
    context.value_loading = tab.slots[worker::Slot::Value].has_value();
    context.submitting = tab.slots[worker::Slot::Submit].has_value();
    context.aggregating = tab.slots[worker::Slot::Aggregate].has_value();
    if (const auto open = app.connections.find(tab.connection); open != app.connections.end()) {
        // The address of the map entry, not a copy. The context must not be kept beyond the
        // removal of that connection.
        context.connection = &open->second;
    }
    return context;
}

// Carries out a request once the drawing is over, so the tab is not changed under the widgets that
// are reading it. The request is taken by value, which lets the visitor move its content on. The
// last `else` handles `RunPipeline`: a new request type without a branch of its own would land
// there and run the pipeline.
void apply_nosql_tab_request(app::App& app, TabId tab, NosqlTabRequest request) {
    std::visit(
        [&](auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, KeysAction>) {
                app.apply_keys_tab_action(tab, r);
            } else if constexpr (std::is_same_v<T, SelectKeyRow>) {
                app.select_key_row(tab, r.row);
            } else if constexpr (std::is_same_v<T, DocumentsChange>) {
                app.apply_documents_change_or_confirm(tab, std::move(r));
            } else if constexpr (std::is_same_v<T, DocumentAsk>) {
                // The three kinds become two flags: New is (true, false), Duplicate is (false,
                // true), and Edit is the case where both are false.
                app.ask_document_editor(tab, r.kind == DocumentAsk::Kind::New, r.kind == DocumentAsk::Kind::Duplicate);
            } else if constexpr (std::is_same_v<T, SubmitDocuments>) {
                (void)app.submit_documents(tab);
            } else if constexpr (std::is_same_v<T, ExportDocuments>) {
                app.export_documents(tab);
            } else if constexpr (std::is_same_v<T, ExportAggregation>) {
                // The request carries no data, so the tab is looked up by its id and its result
                // tested again; when either is gone, nothing is exported.
                Tab* shown = app.find_tab(tab);
                const auto* docs = shown != nullptr ? shown->documents() : nullptr;
                if (docs != nullptr && docs->aggregation) {
                    // The export gets its own copy of the rows, so running the pipeline again or
                    // closing the tab does not change what is written.
                    app.result_export_request = app::App::ResultExportRequest{
                        shown->connection, engine::ops::clone_query_result(docs->aggregation->grid), docs->collection};
                }
            } else {
                app.run_documents_pipeline(tab);
            }
        },
        request);
}

// Starts the load a tab is waiting for, and can be called repeatedly. It does nothing without a
// connection or while the Load slot is taken; as the waiting flags are not cleared here, that slot
// is what keeps a second call from starting the same work while it runs.
void start_first_nosql_load(app::App& app, Tab& tab) {
    if (!app.connections.contains(tab.connection) || tab.slots[worker::Slot::Load]) {
        return;
    }
    // A tab in aggregation mode is left alone: its documents are loaded only once it is switched
    // back to the documents mode, with `needs_load` still set.
    if (auto* docs = tab.documents(); docs != nullptr && docs->needs_load && docs->mode == DocumentsMode::Documents) {
        app.apply_documents_change(tab.id, documents_change::Refresh{});
    } else if (auto* keys = tab.keys(); keys != nullptr && keys->scan_when_connected) {
        app.apply_keys_tab_action(tab.id, keys_action::LoadPage{false});
    }
}

}  // namespace ql::gui::tabs
