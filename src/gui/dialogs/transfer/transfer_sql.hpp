// The batch dialogs of an SQL connection: export every ticked table into a folder, import
// one CSV file per ticked table from a folder, or empty the ticked tables; and the last
// confirmation before tables are emptied.
#pragma once

#include "engine/ops/schema.hpp"
#include "engine/services/export_import.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ql::gui::dialogs {

enum class TransferMode : std::uint8_t { Export = 0, Import = 1, Empty = 2 };
// Export and import work on a folder; emptying does not.
[[nodiscard]] bool needs_folder(TransferMode mode);

struct TableChoice {
    std::string schema;
    std::string table;
    bool ticked = false;
};

struct SqlTransferDialog {
    std::string connection;
    std::vector<TableChoice> tables;
    std::optional<std::filesystem::path> folder;
    engine::services::ExportFormat format = engine::services::ExportFormat::Csv;
    TransferMode mode = TransferMode::Export;
    // Export: files of ticked tables already in the folder are replaced only once the user
    // ticked this, having seen their names.
    bool replace_existing = false;
    // Where the folder picker, answering in a later frame, leaves its choice.
    std::shared_ptr<std::optional<std::filesystem::path>> picked =
        std::make_shared<std::optional<std::filesystem::path>>();
};

struct TruncateDialog {
    std::string connection;
    std::vector<std::string> tables;  // quoted, qualified: the statements use them as they are
    bool manual_transaction = false;  // the connection holds a manual transaction
};

// What confirming the batch dialog asks for.
struct SqlTransferRequest {
    std::string connection;
    std::vector<std::pair<std::string, std::string>> tables;  // ticked (schema, table), in list order
    std::optional<std::filesystem::path> folder;
    engine::services::ExportFormat format = engine::services::ExportFormat::Csv;
    TransferMode mode = TransferMode::Export;
    bool replace_existing = false;
};

// Every (schema, table) of the connection's groups, only the target ticked.
[[nodiscard]] SqlTransferDialog new_sql_transfer_dialog(
    std::string connection, TransferMode mode, const std::vector<engine::ops::TableGroup>& groups,
    const std::optional<std::pair<std::string, std::string>>& target);

[[nodiscard]] std::size_t ticked_count(const SqlTransferDialog& dialog);
// Import: ticks exactly the tables whose CSV file is a regular file in the folder.
void retick_from_folder(SqlTransferDialog& dialog);
// Export: the file names of ticked tables that already exist in the folder.
[[nodiscard]] std::vector<std::string> existing_export_files(const SqlTransferDialog& dialog);
// Why the primary button cannot act, none when it can.
[[nodiscard]] std::optional<std::string> transfer_disabled_reason(const SqlTransferDialog& dialog,
                                                                  const std::vector<std::string>& existing);
// None when an export or import has no folder, or when nothing is ticked.
[[nodiscard]] std::optional<SqlTransferRequest> sql_transfer_request(const SqlTransferDialog& dialog);

}  // namespace ql::gui::dialogs
