// The structure dialog of one table: its columns with their keys and links, its foreign
// keys and the tables that point to it, and the form that adds, changes, renames or drops
// one column.
#pragma once

#include "engine/db/structure.hpp"
#include "engine/ops/schema.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ql::gui::dialogs {

namespace structure_form {
struct AddColumn {
    engine::ops::ColumnSpec column;
    std::string default_text;  // as typed; the default is none while it is blank
};
struct ModifyColumn {
    engine::ops::ColumnSpec column;
};
struct RenameColumn {
    std::string old_name;
    std::string new_name;
};
struct DropColumn {
    std::string name;
};
// A field as it is read on submit: without the white space around it.
[[nodiscard]] std::string trimmed(std::string_view text);
}  // namespace structure_form
using StructureForm = std::variant<structure_form::AddColumn, structure_form::ModifyColumn,
                                   structure_form::RenameColumn, structure_form::DropColumn>;

struct StructureDialog {
    std::optional<StructureForm> form;
    std::string connection;
    std::string table;  // the quoted reference: the structure cache key and the change's table
    std::string title;  // unquoted "schema.table"
    std::optional<std::string> error;
    std::optional<std::string> open_request;
    bool busy = false;
};

// The dialog's codes: apply the form, cancel the form, open the requested table.
inline constexpr int kStructureApply = 0;
inline constexpr int kStructureCancelForm = 1;
inline constexpr int kStructureOpen = 2;

// What the dialog shows, read from the open connection each frame.
struct StructureView {
    enum class Load { NotConnected, Loading, Failed, Loaded };
    Load load = Load::NotConnected;
    const engine::db::TableStructure* structure = nullptr;
    std::string error;
    bool sqlite = false;
    bool mysql = false;
    // MySQL/MariaDB: the columns' full definitions a change must carry.
    const std::vector<engine::ops::ColumnSpec>* definitions = nullptr;
    bool manual_transaction = false;
    bool dark = true;
};

// Name and type not blank; a rename to a non-blank, different name; a drop always.
[[nodiscard]] bool structure_form_valid(const StructureForm& form);
// Why the links are disabled now, none when they are not.
[[nodiscard]] std::optional<std::string> structure_link_reason(const StructureDialog& dialog);
// The form opened by a column's pencil button. On MySQL/MariaDB it starts from the
// column's full definition (type with AUTO_INCREMENT and comment, default), which MODIFY
// COLUMN would otherwise drop; none there when that definition is unknown.
[[nodiscard]] std::optional<StructureForm> modify_form(
    const engine::records::Column& column, bool mysql,
    const std::vector<engine::ops::ColumnSpec>* definitions);
// The structure change of a valid form, names trimmed as on submit.
[[nodiscard]] engine::ops::StructureChange structure_change(const StructureForm& form,
                                                            const engine::ops::TableName& table);

}  // namespace ql::gui::dialogs
