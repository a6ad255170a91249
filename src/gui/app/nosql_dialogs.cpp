#include "gui/app/nosql_dialogs.hpp"

#include <fmt/format.h>

namespace ql::gui::app {

void start_destructive_nosql(App& app, const std::string& connection, worker::NosqlWriteRequest request) {
    auto* open = app.open_connection_mut(connection);
    if (open == nullptr || !open->engine) {
        app.set_status(fmt::format("{} n'est pas connectée", connection), StatusKind::Error);
        return;
    }
    app.set_status("Opération en cours…", StatusKind::Info);
    auto refresh = worker::nosql_write_refresh(request);
    (void)app.spawn_detached(worker::job_nosql_destructive(open->engine, connection, std::move(request)),
                             [connection, refresh](std::string error) -> worker::WorkerEvent {
                                 return worker::NosqlOpDone{connection, refresh, true, std::move(error)};
                             });
}

std::optional<ModalOutcome> nosql_dialog_outcome(const Modal& dialog, const ModalAction& action, bool cancel) {
    if (const auto* confirm = std::get_if<dialogs::ConfirmDialog>(&dialog)) {
        if (!cancel && std::holds_alternative<modal_action::Confirm>(action)) {
            return modal_outcome::Confirmed{confirm->connection, confirm->request};
        }
        return modal_outcome::None{};
    }
    if (std::holds_alternative<dialogs::NameInputDialog>(dialog) ||
        std::holds_alternative<dialogs::NewRedisKeyDialog>(dialog)) {
        if (!cancel && std::holds_alternative<modal_action::Submit>(action)) {
            return modal_outcome::SubmitForm{};
        }
        return modal_outcome::None{};
    }
    return std::nullopt;
}

std::optional<ModalKeep> apply_nosql_dialog_outcome(App& app, Modal& dialog, const ModalOutcome& outcome) {
    if (const auto* confirmed = std::get_if<modal_outcome::Confirmed>(&outcome)) {
        start_destructive_nosql(app, confirmed->connection, confirmed->request);
        return ModalKeep::Close;
    }
    if (!std::holds_alternative<modal_outcome::SubmitForm>(outcome)) {
        return std::nullopt;
    }
    auto submit = [&](auto& form, std::expected<worker::NosqlWriteRequest, std::string> request) {
        if (!request) {
            form.error = std::move(request.error());
            return ModalKeep::Keep;
        }
        start_destructive_nosql(app, form.connection, std::move(*request));
        return ModalKeep::Close;
    };
    if (auto* name = std::get_if<dialogs::NameInputDialog>(&dialog)) {
        return submit(*name, dialogs::name_input_request(*name));
    }
    if (auto* key = std::get_if<dialogs::NewRedisKeyDialog>(&dialog)) {
        return submit(*key, dialogs::new_key_request(*key));
    }
    return ModalKeep::Close;
}

void apply_nosql_op_done(App& app, const worker::NosqlOpDone& event) {
    app.set_status(event.message, event.is_error ? StatusKind::Error : StatusKind::Success);
}

}  // namespace ql::gui::app
