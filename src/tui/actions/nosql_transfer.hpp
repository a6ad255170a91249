// Moving MongoDB documents and Redis keys between the connection and files: the result
// shown, ticked collections or the keys of a pattern out; files back in.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "tui/state/app_state.hpp"

namespace ql::tui {

void export_nosql_result(AppState& state);
void open_nosql_transfer(AppState& state, TransferMode mode);
void tui_nosql_transfer(AppState& state, const Redraw& redraw);

[[nodiscard]] std::string default_redis_export_name(const TuiNosqlTransfer& transfer);
// (database, collection, file) of each ticked collection.
[[nodiscard]] std::vector<std::tuple<std::string, std::string, std::string>> checked_transfer_targets(
    const TuiNosqlTransfer& transfer);
void sync_import_checklist(TuiNosqlTransfer& transfer);
// The files an export would replace, for its question; none for an import.
[[nodiscard]] std::vector<std::string> files_to_replace(const TuiNosqlTransfer& transfer);

}  // namespace ql::tui
