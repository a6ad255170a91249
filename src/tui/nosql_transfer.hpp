// Moving MongoDB documents and Redis keys between the connection and files: the result
// shown, ticked collections or the keys of a pattern out; files back in.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "lib/term/input.hpp"
#include "tui/app_state.hpp"
#include "tui/transfer.hpp"

namespace ql::tui {

void export_nosql_result(AppState& state);
void open_nosql_transfer(AppState& state, TransferMode mode);
// The dialog's keys; an accepted Enter records the run in `pending_action`.
void handle_nosql_transfer_key(AppState& state, const term::KeyEvent& key);
void tui_nosql_transfer(AppState& state, const Redraw& redraw);

[[nodiscard]] std::vector<TransferField> transfer_form_fields(const TuiNosqlTransfer& transfer);
[[nodiscard]] std::string default_redis_export_name(const TuiNosqlTransfer& transfer);
// (database, collection, file) of each ticked collection.
[[nodiscard]] std::vector<std::tuple<std::string, std::string, std::string>> checked_transfer_targets(
    const TuiNosqlTransfer& transfer);
void sync_import_checklist(TuiNosqlTransfer& transfer);
[[nodiscard]] std::string transfer_format_name(engine::nosql::mongo::TransferFormat format);

}  // namespace ql::tui
