// The NoSQL write dialogs as the application runs them: the confirmed request or the
// submitted form starts the write job; its answer becomes the status line.
#pragma once

#include "gui/app/app.hpp"

#include <optional>
#include <string>

namespace ql::gui::app {

// Starts the write on the open connection; a closed connection only gets an error status.
void start_destructive_nosql(App& app, const std::string& connection, worker::NosqlWriteRequest request);

// Starts the transfer job of the export and import dialog's request, with its progress
// entry; a closed connection only gets an error status.
void start_nosql_transfer(App& app, const dialogs::NosqlTransferRequest& request);

// Opens the dialogs the NoSQL consoles, documents tabs and keys tabs asked for (dangerous
// command confirmation, document editor, key rename, delete, new key, discard edits).
void open_requested_nosql_dialogs(App& app);

// The outcome of the NoSQL write dialogs (`cancel`: cancelled or closed); none for others.
[[nodiscard]] std::optional<ModalOutcome> nosql_dialog_outcome(const Modal& dialog, const ModalAction& action,
                                                               bool cancel);
// A refused form keeps its dialog open with the message; none for other outcomes.
[[nodiscard]] std::optional<ModalKeep> apply_nosql_dialog_outcome(App& app, Modal& dialog,
                                                                  const ModalOutcome& outcome);
// An index written or dropped: the index dialog still open on that collection is ready again and,
// after a success, empty with its list read again.
void apply_index_write_done(App& app, const worker::NosqlOpDone& event, const worker::refresh::Indexes& scope);

// Opens the index dialog of a collection and asks for its indexes at once.
void open_index_dialog(App& app, const std::string& connection, std::string db, std::string collection);
// Starts the index-list job for the dialog; a closed connection fails the list at once.
void request_mongo_indexes(App& app, dialogs::MongoIndexDialog& dialog);
void apply_index_list(App& app, worker::IndexList& event);

}  // namespace ql::gui::app
