// The table dialogs of an SQL connection as the application runs them: opening the batch
// export/import/empty dialog, the emptying confirmation and the structure dialog; what
// their answers start; and the structure loads and changes coming back.
#pragma once

#include "gui/app/app.hpp"
#include "gui/dialogs/structure/structure.hpp"
#include "gui/dialogs/transfer/transfer_sql.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ql::gui::app {

// Nothing when the connection is not open; for MongoDB and Redis only an error status.
void open_transfer_dialog(App& app, const std::string& connection, dialogs::TransferMode mode,
                          const std::optional<std::pair<std::string, std::string>>& target);
// `tables`: quoted, qualified names, emptied as they are.
void open_truncate_dialog(App& app, const std::string& connection, std::vector<std::string> tables);
// `table`: the quoted reference; `title`: the unquoted "schema.table". Starts loading the
// structure when it is neither loaded nor being loaded.
void open_structure_dialog(App& app, const std::string& connection, std::string table, std::string title);

// The target of a link from `source`: its schema (else the source's), found among the
// connection's tables (else in any schema holding that name), quoted for the engine.
[[nodiscard]] std::string table_select_text(const OpenConnection& open, const std::string& source,
                                            const std::string& target);

// What the dialog's state shows this frame.
[[nodiscard]] dialogs::StructureView structure_view(const App& app, const dialogs::StructureDialog& dialog, bool dark);

// The outcome of the table dialogs (`cancel`: cancelled or closed); none for other dialogs.
[[nodiscard]] std::optional<ModalOutcome> table_dialog_outcome(const Modal& dialog, const ModalAction& action,
                                                               bool cancel);
// Carries out the table dialogs' outcomes; none for other outcomes.
[[nodiscard]] std::optional<ModalKeep> apply_table_dialog_outcome(App& app, Modal& dialog,
                                                                  const ModalOutcome& outcome);

void apply_schema_changed(App& app, worker::SchemaChanged& event);

}  // namespace ql::gui::app
