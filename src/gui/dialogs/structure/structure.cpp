/*
 * Holds the rules of the structure dialog that need no drawing: whether a form can be submitted,
 * why links are disabled, how a modify form is prefilled, and how a form becomes a change for the
 * engine. A form starts in modify_form or in the view, is edited there, is checked by
 * structure_form_valid, and goes through structure_change once applied. The functions share no
 * state and leave their arguments untouched.
 */
#include "gui/dialogs/structure/structure.hpp"

#include "engine/sql/scan_chars.hpp"

#include <algorithm>

namespace ql::gui::dialogs {

std::string structure_form::trimmed(std::string_view text) {
    return std::string(engine::sql::scan::trim_white_space(text));
}

namespace {

namespace sf = structure_form;
using sf::trimmed;

}  // namespace

bool structure_form_valid(const StructureForm& form) {
    return std::visit(
        [](const auto& f) {
            using T = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<T, sf::AddColumn> || std::is_same_v<T, sf::ModifyColumn>) {
                return !trimmed(f.column.name).empty() && !trimmed(f.column.data_type).empty();
            } else if constexpr (std::is_same_v<T, sf::RenameColumn>) {
                return !trimmed(f.new_name).empty() && f.new_name != f.old_name;
            } else {
                // Only DropColumn gets here, and it has no typed field that could be blank.
                return true;
            }
        },
        form);
}

std::optional<std::string> structure_link_reason(const StructureDialog& dialog) {
    // Tested before the form, because a form can still be open while its change runs, and the
    // running change is then the reason to give.
    if (dialog.busy) {
        return "Modification en cours…";
    }
    if (dialog.form) {
        return "Appliquez ou annulez la modification en cours d'abord";
    }
    return std::nullopt;
}

std::optional<StructureForm> modify_form(const engine::records::Column& column, bool mysql,
                                         const std::vector<engine::ops::ColumnSpec>* definitions) {
    engine::ops::ColumnSpec form_column{column.name, column.type_name, std::nullopt, column.nullable, column.is_primary_key};
    if (mysql) {
        // Without the full definition the form is refused rather than started from the bare type
        // name.
        if (definitions == nullptr) {
            return std::nullopt;
        }
        const auto found = std::find_if(definitions->begin(), definitions->end(),
                                        [&](const auto& d) { return d.name == column.name; });
        if (found == definitions->end()) {
            return std::nullopt;
        }
        // Only type and default come from the definition; name, nullability and primary key stay
        // as the column reports them. So "int" may become "int(11) AUTO_INCREMENT COMMENT 'k'".
        form_column.data_type = found->data_type;
        form_column.default_value = found->default_value;
    }
    return sf::ModifyColumn{std::move(form_column)};
}

engine::ops::StructureChange structure_change(const StructureForm& form, const engine::ops::TableName& table) {
    return std::visit(
        [&](const auto& f) -> engine::ops::StructureChange {
            using T = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<T, sf::AddColumn> || std::is_same_v<T, sf::ModifyColumn>) {
                // Works on a copy, so the open form keeps the text exactly as typed.
                auto column = f.column;
                column.name = trimmed(column.name);
                column.data_type = trimmed(column.data_type);
                if (column.default_value) {
                    column.default_value = trimmed(*column.default_value);
                }
                if constexpr (std::is_same_v<T, sf::AddColumn>) {
                    return engine::ops::AddColumn{table, std::move(column)};
                } else {
                    return engine::ops::AlterColumn{table, std::move(column)};
                }
            } else if constexpr (std::is_same_v<T, sf::RenameColumn>) {
                // The old name is passed on untrimmed: it must match the existing column exactly.
                return engine::ops::RenameColumn{table, f.old_name, trimmed(f.new_name)};
            } else {
                return engine::ops::DropColumn{table, f.name};
            }
        },
        form);
}

}  // namespace ql::gui::dialogs
