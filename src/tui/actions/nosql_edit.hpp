// Editing a MongoDB or Redis result in the terminal: the row editor on a document or a
// key's value, and turning its outcome into engine edits (or, in debug mode, commands).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/nosql/mongo/command.hpp"
#include "engine/nosql/mongo/edits.hpp"
#include "engine/ops/rows.hpp"
#include "tui/state/app_state.hpp"

namespace ql::tui {

void edit_nosql_value(AppState& state, bool adding);
void open_nosql_delete(AppState& state);
// The confirmed row editor and deletion on a NoSQL result.
void save_nosql_row(AppState& state, bool adding);
void delete_nosql_row(AppState& state);
// Whether edits were applied; the status says what happened.
bool apply_nosql_edits(AppState& state, const std::optional<std::vector<std::string>>& old_row,
                       const std::optional<std::vector<std::string>>& edited);

[[nodiscard]] engine::records::RowChanges build_row_changes(
    const std::optional<std::vector<std::string>>& old_row,
    const std::optional<std::vector<std::string>>& edited);
// The shell commands that stand for document edits, for showing them in debug mode (the
// field changes of one document gather in one updateOne).
[[nodiscard]] std::vector<engine::nosql::mongo::ShellCommand> mongo_document_commands(
    const std::vector<engine::nosql::mongo::DocumentEdit>& edits, const std::string& collection);

}  // namespace ql::tui
