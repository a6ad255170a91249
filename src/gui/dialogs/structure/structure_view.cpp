/*
 * Draws the structure dialog of one table: its columns with key badges and links, its foreign
 * keys, the tables that refer to it, and the form for one change. show_structure sets up title,
 * message and buttons from the dialog's state, draws the body through modal_frame, and only then
 * applies what was clicked. A click on a pencil, rename, delete or add button becomes the new
 * dialog.form, while a click on a link becomes dialog.open_request. The caller gets apply, cancel
 * and open as result codes and does the work itself. The view is only read, and the dialog holds
 * whatever must last from one frame to the next.
 */
#include "gui/dialogs/structure/structure_view.hpp"

#include "engine/sql/quoting.hpp"
#include "engine/sql/scan_chars.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/text_field.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/theme.hpp"

#include <fmt/format.h>

#include <imgui.h>

#include <algorithm>

namespace ql::gui::dialogs {

namespace {

namespace sf = structure_form;
using sf::trimmed;

// Puts ", " before a part only once there is some output, so {"a", "b"} gives "a, b". An empty
// part in the middle still leaves its separator: {"a", "", "b"} gives "a, , b".
std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        out += out.empty() ? p : ", " + p;
    }
    return out;
}

// The key that holds the column: an exact name first, else one differing in ASCII case.
struct KeyTarget {
    // Index into the list given to foreign_key_of, so it is good only for that same list.
    std::size_t key = 0;
    std::string label;  // "schema.table.column", or the table alone
};
// Goes through all keys twice, first for an exact name and then ignoring ASCII case, so an exact
// match in a later key beats a loose one in an earlier key. With keys on "ID" and then "id", the
// column "id" gets key 1. Within a pass the first match wins, so a column held by several keys
// shows just one of them. Returns none when no key holds it.
std::optional<KeyTarget> foreign_key_of(const std::vector<engine::db::ForeignKey>& keys, std::string_view column) {
    for (const bool exact : {true, false}) {
        for (std::size_t k = 0; k < keys.size(); ++k) {
            for (std::size_t c = 0; c < keys[k].columns.size(); ++c) {
                if (exact ? keys[k].columns[c] == column : engine::sql::scan::equals_ascii_ci(keys[k].columns[c], column)) {
                    const std::string table = engine::sql::normalize_qualified_name(keys[k].referenced_table);
                    const auto& ref = keys[k].referenced_columns;
                    // Columns pair up by position, but the referenced list may be shorter or hold
                    // an empty name. The label is then the table alone: "public.users" instead of
                    // "public.users.id".
                    const bool named = c < ref.size() && !ref[c].empty();
                    return KeyTarget{k, named ? fmt::format("{}.{}", table, ref[c]) : table};
                }
            }
        }
    }
    return std::nullopt;
}

// The hover text of a badge or link. A key of more than one column is marked as composite, because
// the label names only the column paired with this one.
std::string fk_target_label(const KeyTarget& target, const engine::db::ForeignKey& key) {
    return fmt::format("Clé étrangère → {}{}", target.label, key.columns.size() > 1 ? " (clé composée)" : "");
}

// An outlined "PK" or "FK" tag in the key colour.
void key_badge(widgets::Ui& ui, std::string_view text, std::string_view hover, ImU32 colour) {
    // Exactly "PK" gets the key icon; any other text gets the link icon.
    const std::string inner =
        fmt::format("{} {}", widgets::icons::utf8(text == "PK" ? widgets::icons::kKey : widgets::icons::kLink), text);
    const ImVec2 size = ImGui::CalcTextSize(inner.c_str());
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // Reserves the space of the badge and makes it the last item, which hover_text and a following
    // SameLine refer to. The draw list calls below add no item of their own. The padding is 3 at
    // each side and 1 above and below, so a text of 30 by 14 takes 36 by 16.
    ImGui::Dummy(ImVec2(size.x + 6.0F, size.y + 2.0F));
    auto* draw = ImGui::GetWindowDrawList();
    draw->AddRect(at, ImVec2(at.x + size.x + 6.0F, at.y + size.y + 2.0F), colour, 3.0F);
    draw->AddText(ImVec2(at.x + 3.0F, at.y + 1.0F), colour, inner.c_str());
    widgets::hover_text(hover);
    (void)ui;
}

// A link-styled button; disabled with `reason` as its hover text.
bool link_button(const std::string& text, const std::string& hover, const std::optional<std::string>& reason,
                 ImU32 colour, const std::string& id) {
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(0, 0, 0, 0));
    if (reason) {
        ImGui::BeginDisabled();
    }
    // What follows "##" is not displayed but counts in the ImGui ID, so two links with the same
    // text stay apart as long as their ids differ.
    const bool clicked = ImGui::SmallButton(fmt::format("{}##{}", text, id).c_str());
    if (reason) {
        ImGui::EndDisabled();
    }
    // Takes off both colours pushed above; the count must follow if a push is added.
    ImGui::PopStyleColor(2);
    widgets::hover_text(reason ? *reason : hover);
    // A link with a reason reports no click, whatever the button returned.
    return clicked && !reason;
}

// The label and field rows shared by the add and modify forms. Edits go straight into column. A
// null default_text leaves out the default row, and the column then keeps the default it came
// with. name_locked shows the name without letting it be edited, since a rename has its own form.
void column_fields(widgets::Ui& ui, engine::ops::ColumnSpec& column, std::string* default_text, bool name_locked) {
    // ImGui wants EndTable only after a BeginTable that returned true, hence the early return.
    if (!ImGui::BeginTable("structure_form", 2)) {
        return;
    }
    ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed);
    ImGui::TableSetupColumn("field", ImGuiTableColumnFlags_WidthStretch);
    form_row(ui, "Nom");
    if (name_locked) {
        ImGui::BeginDisabled();
    }
    (void)widgets::text_field(ui, widgets::WidgetId::of("structure_form_name"), column.name,
                              widgets::TextFieldOptions{.width = -1.0F});
    if (name_locked) {
        ImGui::EndDisabled();
    }
    form_row(ui, "Type");
    (void)widgets::text_field(ui, widgets::WidgetId::of("structure_form_type"), column.data_type,
                              widgets::TextFieldOptions{.width = -1.0F});
    form_row(ui, "Nullable");
    ImGui::Checkbox("##structure_form_nullable", &column.nullable);
    if (default_text != nullptr) {
        form_row(ui, "Défaut");
        if (widgets::text_field(ui, widgets::WidgetId::of("structure_form_default"), *default_text,
                                widgets::TextFieldOptions{.hint = "expression SQL", .width = -1.0F})
                .changed) {
            // Keeps the column's default in step with the typed text, and only when that text
            // changes. Blank text means no default rather than an empty one. Otherwise the text is
            // stored as typed, and structure_change trims it: " 5 " stays " 5 " here and is sent
            // as "5".
            const std::string t = trimmed(*default_text);
            column.default_value = t.empty() ? std::nullopt : std::optional<std::string>(*default_text);
        }
    }
    ImGui::EndTable();
}

}  // namespace

// Draws one frame and returns what the user did in it. The frame settings are fixed before the
// body runs, so a change the body makes to the dialog reaches the title area and buttons on the
// next frame.
FrameResult show_structure(ModalContext& context, StructureDialog& dialog, const StructureView& view) {
    widgets::Ui& ui = context.ui;
    ModalFrame look;
    look.title = fmt::format("Structure de {}", dialog.title);
    look.icon = 0xE546;
    look.size = ModalSize::Medium;
    look.cancel_label = "Fermer";
    // An error takes the place of the busy message, as there is one message slot.
    if (dialog.error) {
        look.message = ModalMessage{*dialog.error, MessageTone::Error};
    } else if (dialog.busy) {
        look.message = ModalMessage{"Modification en cours…", MessageTone::Weak};
    }
    look.keep_on_backdrop = dialog.form.has_value();
    if (dialog.form) {
        // A drop gets the danger style instead of the primary one. That is also what keeps Enter
        // from confirming it, as the frame test checks.
        const bool drop = std::holds_alternative<sf::DropColumn>(*dialog.form);
        // Checked again each frame, so the button follows the typing and stays off while a change
        // is running.
        const bool enabled = !dialog.busy && structure_form_valid(*dialog.form);
        look.buttons.push_back(
            modal_button(kStructureCancelForm, "Annuler la modification", ButtonStyle::Normal));
        look.buttons.push_back(modal_button(kStructureApply, drop ? "Supprimer" : "Appliquer",
                                            drop ? ButtonStyle::Danger : ButtonStyle::Primary,
                                            enabled));
    }
    // Worked out once before the body, so all links of this frame are enabled or disabled
    // together.
    const auto reason = structure_link_reason(dialog);
    const ImU32 accent = view.dark ? widgets::rgb(198, 144, 255) : widgets::rgb(116, 70, 166);
    // A click is held here until the frame is done. Changing dialog.form in the body would draw
    // the new form above buttons chosen for the old state.
    std::optional<StructureForm> clicked_form;

    auto result = FrameResult::of(modal_frame(context, look, [&] {
        widgets::label(ui, dialog.connection, widgets::LabelStyle{.weak = true});
        ImGui::Dummy(ImVec2(0.0F, 6.0F));
        switch (view.load) {
        case StructureView::Load::NotConnected:
            widgets::label(ui, fmt::format("{} n'est pas connectée", dialog.connection),
                           widgets::LabelStyle{.colour = widgets::kErrorText});
            // Leaves the body lambda only; modal_frame still finishes the dialog with its buttons.
            return;
        case StructureView::Load::Loading: widgets::spinner(ui); return;
        case StructureView::Load::Failed:
            widgets::label(ui, view.error, widgets::LabelStyle{.colour = widgets::kErrorText});
            return;
        case StructureView::Load::Loaded: break;
        }
        // Loaded promises a structure: the pointer is not tested, so the caller must set it
        // together with that state.
        const auto& s = *view.structure;
        // As high as its content was last frame, at most 320.
        ImGuiStorage* storage = ImGui::GetStateStorage();
        // Taken before the child begins, so it belongs to the outer window, as does the storage
        // pointer. The write after EndChild uses the same pair.
        const ImGuiID measured_id = ImGui::GetID("structure_columns_height");
        const float measured = storage->GetFloat(measured_id, 120.0F);
        // The first frame assumes 120. After that, content of 200 gives a child of 200, and
        // content of 500 gives 320 with scrolling.
        const float height = std::min(320.0F, measured);
        // EndChild must follow whatever BeginChild returns, which is why the result is not tested.
        ImGui::BeginChild("structure_columns_scroll", ImVec2(0.0F, height), false);
        ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(9.0F, 2.0F));
        if (ImGui::BeginTable("structure_columns", 6, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit)) {
            for (const char* h : {"Colonne", "Type", "Nullable", "Clé", "Lien", ""}) {
                ImGui::TableSetupColumn(h);
            }
            ImGui::TableNextRow();
            // The same names again, since TableSetupColumn only declares the columns and draws no
            // heading.
            for (const char* h : {"Colonne", "Type", "Nullable", "Clé", "Lien", ""}) {
                ImGui::TableNextColumn();
                widgets::label(ui, h, widgets::LabelStyle{.strong = true});
            }
            for (std::size_t i = 0; i < s.columns.size(); ++i) {
                const auto& column = s.columns[i];
                const auto target = foreign_key_of(s.foreign_keys, column.name);
                ImGui::TableNextRow();
                // The link and the icon buttons use the same ids in every row; the row index keeps
                // them apart.
                ImGui::PushID(static_cast<int>(i));
                ImGui::TableNextColumn();
                widgets::label(ui, column.name);
                ImGui::TableNextColumn();
                widgets::label(ui, column.type_name);
                ImGui::TableNextColumn();
                widgets::label(ui, column.nullable ? "oui" : "non");
                ImGui::TableNextColumn();
                if (column.is_primary_key) {
                    key_badge(ui, "PK", "Clé primaire", accent);
                    // Stay on the line only if an FK badge follows, for a column that is both
                    // primary and foreign key.
                    if (target) {
                        ImGui::SameLine(0.0F, 4.0F);
                    }
                }
                if (target) {
                    key_badge(ui, "FK", fk_target_label(*target, s.foreign_keys[target->key]), accent);
                }
                ImGui::TableNextColumn();
                if (target) {
                    const auto& key = s.foreign_keys[target->key];
                    if (link_button(fmt::format("→ {}", target->label),
                                    fmt::format("{} · ouvrir la structure de {}",
                                                fk_target_label(*target, key),
                                                engine::sql::normalize_qualified_name(key.referenced_table)),
                                    reason, accent, "col_link")) {
                        // The reference is handed over as the structure holds it. The normalized
                        // name serves only for display.
                        dialog.open_request = key.referenced_table;
                    }
                }
                ImGui::TableNextColumn();
                // Covers all three buttons of the row. Nothing up to the matching EndDisabled
                // changes dialog.busy, which the pairing depends on.
                if (dialog.busy) {
                    ImGui::BeginDisabled();
                }
                // On SQLite only the type button is disabled; renaming and dropping stay
                // available. The inner disabled block nests in the busy one.
                if (view.sqlite) {
                    ImGui::BeginDisabled();
                    (void)widgets::icon_button(0xE3B4);
                    ImGui::EndDisabled();
                    widgets::hover_text("SQLite ne permet pas de modifier une colonne");
                } else if (widgets::icon_button(0xE3B4, "Modifier le type")) {
                    // Comes back empty on MySQL when the column's definition is unknown. An error
                    // is then set instead of a form, and it shows from the next frame because the
                    // message was chosen before the body ran.
                    if (auto form = modify_form(column, view.mysql, view.definitions)) {
                        clicked_form = std::move(form);
                    } else {
                        dialog.error = "Définition complète de la colonne indisponible : rechargez la structure";
                    }
                }
                ImGui::SameLine(0.0F, 4.0F);
                if (widgets::icon_button(0xE6EE, "Renommer")) {
                    // Starts with the new name equal to the old, so the apply button stays
                    // disabled until it is edited.
                    clicked_form = sf::RenameColumn{column.name, column.name};
                }
                ImGui::SameLine(0.0F, 4.0F);
                ImGui::PushStyleColor(ImGuiCol_Text, widgets::kErrorText);
                if (widgets::icon_button(0xE4A6, "Supprimer")) {
                    clicked_form = sf::DropColumn{column.name};
                }
                ImGui::PopStyleColor();
                if (dialog.busy) {
                    ImGui::EndDisabled();
                }
                ImGui::PopID();
            }
            ImGui::EndTable();
        }
        ImGui::PopStyleVar();
        // Used by both lists below. It takes the displayed label and the table to open separately,
        // since the label may also contain columns and an arrow.
        const auto link = [&](const std::string& label, const std::string& other, const std::string& id) {
            if (link_button(fmt::format("{} {}", widgets::icons::utf8(widgets::icons::kLink), label),
                            fmt::format("Ouvrir la structure de {}", engine::sql::normalize_qualified_name(other)),
                            reason, accent, id)) {
                dialog.open_request = other;
            }
        };
        if (!s.foreign_keys.empty()) {
            ImGui::Dummy(ImVec2(0.0F, 8.0F));
            widgets::label(ui, "Clés étrangères", widgets::LabelStyle{.strong = true});
            for (std::size_t k = 0; k < s.foreign_keys.size(); ++k) {
                const auto& key = s.foreign_keys[k];
                // Empty column names are dropped before joining, so they leave no stray commas. If
                // none is left the table stands alone; otherwise the line reads like "(user_id) →
                // public.users (id)".
                std::vector<std::string> named;
                std::copy_if(key.referenced_columns.begin(), key.referenced_columns.end(), std::back_inserter(named),
                             [](const std::string& c) { return !c.empty(); });
                const std::string table = engine::sql::normalize_qualified_name(key.referenced_table);
                const std::string to = named.empty() ? table : fmt::format("{} ({})", table, join(named));
                // The prefixes "fk" and "ref" keep the two lists from sharing ids, as both count
                // from 0.
                link(fmt::format("({}) → {}", join(key.columns), to), key.referenced_table, fmt::format("fk{}", k));
            }
        }
        ImGui::Dummy(ImVec2(0.0F, 8.0F));
        widgets::label(ui, "Référencée par", widgets::LabelStyle{.strong = true});
        // An error hides the "no table" line, because an empty list then says nothing about
        // whether other tables refer to this one.
        if (s.referenced_by_error) {
            widgets::label(ui, *s.referenced_by_error, widgets::LabelStyle{.colour = widgets::kErrorText});
        } else if (s.referenced_by.empty()) {
            widgets::label(ui, "Aucune table", widgets::LabelStyle{.weak = true});
        }
        for (std::size_t k = 0; k < s.referenced_by.size(); ++k) {
            const auto& key = s.referenced_by[k];
            const std::string label =
                fmt::format("{} ({}) → {}", engine::sql::normalize_qualified_name(key.referencing_table),
                            join(key.columns), join(key.referenced_columns));
            link(label, key.referencing_table, fmt::format("ref{}", k));
        }
        // Must be read before EndChild, while the cursor still belongs to the child. It includes
        // the scroll offset, so it gives the full content height wherever the list is scrolled.
        const float used = ImGui::GetCursorPosY();
        ImGui::EndChild();
        // Asks for another frame only when the height changed; doing so each time would keep the
        // dialog repainting without end. If 120 was assumed and 260 was used, the next frame opens
        // the child at 260.
        if (used != measured) {
            storage->SetFloat(measured_id, used);
            ui.repaint();  // the dialog body measures itself again
        }
        if (dialog.busy) {
            ImGui::BeginDisabled();
        }
        if (widgets::button(fmt::format("{} Ajouter une colonne", widgets::icons::utf8(0xE3D4)))) {
            // Adding is possible while another form is open; the new form then replaces it along
            // with what was typed.
            clicked_form = sf::AddColumn{engine::ops::new_column_spec(), {}};
        }
        if (dialog.busy) {
            ImGui::EndDisabled();
        }
        if (view.manual_transaction) {
            // A wrap position of 0 wraps the long warning at the right edge of the window.
            ImGui::PushTextWrapPos(0.0F);
            widgets::label(ui,
                           "Transaction manuelle ouverte : une modification passe par la connexion partagée et est "
                           "validée aussitôt, un Rollback ne la défera pas.",
                           widgets::LabelStyle{.weak = true});
            ImGui::PopTextWrapPos();
        }
        if (dialog.form) {
            ImGui::Dummy(ImVec2(0.0F, 6.0F));
            ImGui::Separator();
            ImGui::Dummy(ImVec2(0.0F, 6.0F));
            // Visits by mutable reference, so the fields write directly into dialog.form and the
            // text is there again next frame.
            std::visit(
                [&](auto& f) {
                    using T = std::decay_t<decltype(f)>;
                    const widgets::LabelStyle heading{.strong = true};
                    if constexpr (std::is_same_v<T, sf::AddColumn>) {
                        widgets::label(ui, "Nouvelle colonne", heading);
                        column_fields(ui, f.column, &f.default_text, false);
                    } else if constexpr (std::is_same_v<T, sf::ModifyColumn>) {
                        widgets::label(ui, fmt::format("Modifier {}", f.column.name), heading);
                        // The name is locked, which also keeps the heading above steady, as it
                        // shows that same name.
                        column_fields(ui, f.column, nullptr, true);
                    } else if constexpr (std::is_same_v<T, sf::RenameColumn>) {
                        // Uses the old name, so the heading does not change while the new one is
                        // typed.
                        widgets::label(ui, fmt::format("Renommer {}", f.old_name), heading);
                        (void)widgets::text_field(ui, widgets::WidgetId::of("structure_form_rename"), f.new_name,
                                                  widgets::TextFieldOptions{.width = -1.0F});
                    } else {
                        widgets::label(ui,
                                       fmt::format("{} Supprimer la colonne {} et toutes ses données ?",
                                                   widgets::icons::utf8(0xE4E0), f.name),
                                       widgets::LabelStyle{.colour = widgets::kErrorText});
                    }
                },
                *dialog.form);
        }
    }));
    // Runs after the body, and an open form is replaced here. The former error goes too, since it
    // belonged to an earlier attempt. When the pencil button was refused, clicked_form is empty
    // and its fresh error survives.
    if (clicked_form) {
        dialog.form = std::move(clicked_form);
        dialog.error.reset();
    }
    // A button or cancel of this frame comes first, and the request then waits in the dialog.
    if (result.none() && dialog.open_request) {
        // Judged after the clicked form was stored, so a form opened in this very frame also
        // blocks the request. It is erased so that it cannot fire later, once the form has closed.
        if (dialog.busy || dialog.form) {
            dialog.open_request.reset();
        } else {
            // open_request stays set on this path, because the caller needs it to know which table
            // to open.
            result = FrameResult{FrameResult::Kind::Button, kStructureOpen};
        }
    }
    return result;
}

}  // namespace ql::gui::dialogs
