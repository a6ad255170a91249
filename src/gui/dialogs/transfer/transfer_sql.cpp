/*
 * Holds the logic of the SQL batch dialogs apart from their drawing: it lists the tables, compares
 * them with the files in the chosen folder, and turns the state into either a reason not to start
 * or a request. The caller passes the result of existing_export_files to transfer_disabled_reason,
 * so that the reason itself needs no disk access. The request repeats the folder and tick checks
 * but not the one on existing files; it only carries replace_existing along. The folder is read
 * here, not written.
 */
#include "gui/dialogs/transfer/transfer_sql.hpp"

#include "engine/files/file_names.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace ql::gui::dialogs {

namespace {

bool regular_file(const std::filesystem::path& path) {
    // With the error code the call does not throw: a missing or unreadable path simply gives
    // false. Links are followed, so a link to a regular file counts.
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

}  // namespace

bool needs_folder(TransferMode mode) { return mode != TransferMode::Empty; }

SqlTransferDialog new_sql_transfer_dialog(std::string connection, TransferMode mode,
                                          const std::vector<engine::ops::TableGroup>& groups,
                                          const std::optional<std::pair<std::string, std::string>>& target) {
    SqlTransferDialog dialog;
    dialog.connection = std::move(connection);
    dialog.mode = mode;
    for (const auto& group : groups) {
        for (const auto& table : group.tables) {
            // Schema and table must both match, or a table of the same name in another schema
            // would be ticked too.
            const bool ticked = target && target->first == group.name && target->second == table;
            dialog.tables.push_back(TableChoice{group.name, table, ticked});
        }
    }
    return dialog;
}

std::size_t ticked_count(const SqlTransferDialog& dialog) {
    return static_cast<std::size_t>(
        std::count_if(dialog.tables.begin(), dialog.tables.end(), [](const TableChoice& c) { return c.ticked; }));
}

void retick_from_folder(SqlTransferDialog& dialog) {
    if (!dialog.folder) {
        return;
    }
    for (auto& choice : dialog.tables) {
        const auto& folder = *dialog.folder;
        // The full name, schema included, is tried first, as it is the name an export gives.
        if (regular_file(folder / engine::services::table_export_file_name(choice.schema, choice.table, "csv"))) {
            choice.ticked = true;
            continue;
        }
        const std::string bare = engine::services::strip_identifier_quotes(choice.table);
        // The bare name counts only if sanitising leaves it unchanged. A table "a:b" would turn
        // into "a_b", and a_b.csv may belong to another table.
        choice.ticked = engine::files::sanitize_file_name(bare) == bare &&
                        regular_file(folder / fmt::format("{}.csv", bare));
    }
}

std::vector<std::string> existing_export_files(const SqlTransferDialog& dialog) {
    std::vector<std::string> names;
    if (dialog.mode != TransferMode::Export || !dialog.folder) {
        return names;
    }
    const auto extension = engine::services::export_format_extension(dialog.format);
    for (const auto& choice : dialog.tables) {
        if (!choice.ticked) {
            continue;
        }
        std::string name = engine::services::table_export_file_name(choice.schema, choice.table, extension);
        std::error_code error;
        // A link counts too: the export replaces it, never writes through it.
        if (std::filesystem::exists(std::filesystem::symlink_status(*dialog.folder / name, error))) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

std::optional<std::string> transfer_disabled_reason(const SqlTransferDialog& dialog,
                                                    const std::vector<std::string>& existing) {
    // The order decides which message shows when several apply: folder, then ticks, then existing
    // files.
    if (needs_folder(dialog.mode) && !dialog.folder) {
        return "Choisissez un dossier.";
    }
    if (ticked_count(dialog) == 0) {
        return "Cochez au moins une table.";
    }
    if (!existing.empty() && !dialog.replace_existing) {
        return "Des fichiers existent déjà : cochez « Remplacer les fichiers existants »";
    }
    return std::nullopt;
}

std::optional<SqlTransferRequest> sql_transfer_request(const SqlTransferDialog& dialog) {
    if ((needs_folder(dialog.mode) && !dialog.folder) || ticked_count(dialog) == 0) {
        return std::nullopt;
    }
    SqlTransferRequest request{dialog.connection, {}, dialog.folder, dialog.format, dialog.mode,
                               dialog.replace_existing};
    for (const auto& choice : dialog.tables) {
        if (choice.ticked) {
            request.tables.emplace_back(choice.schema, choice.table);
        }
    }
    return request;
}

}  // namespace ql::gui::dialogs
