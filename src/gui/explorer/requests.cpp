/*
 * Turns the requests queued in the explorer's state into dialogs of the application. The public
 * function takes the whole queue and passes its entries in order to a visitor, which picks the
 * dialog by the type of the action in the variant. Confirmed destructive actions pair the
 * request's texts with a worker request that the dialog carries; the other branches build their
 * dialog from the action's own fields or hand over to an app function.
 */
#include "gui/explorer/requests.hpp"

#include "gui/app/nosql_dialogs.hpp"
#include "gui/app/table_dialogs.hpp"

#include <fmt/format.h>

namespace ql::gui::explorer {

namespace {

namespace action = explorer::action;
namespace nw = worker::nosql_write;

// The confirmation's texts are the explorer's; the request is what runs once confirmed.
dialogs::ConfirmDialog confirm(const std::string& connection, const explorer::Confirmation& texts,
                               worker::NosqlWriteRequest request) {
    // The request is taken by value and moved on, so the dialog becomes its owner.
    return dialogs::confirm_modal(connection, texts.title, texts.message, texts.button, std::move(request));
}

void open_one(app::App& app, const explorer::ExplorerRequest& request) {
    std::visit(
        [&](const auto& a) {
            using T = std::decay_t<decltype(a)>;
            // A request without texts falls back to a default-constructed Confirmation, so the
            // branches that call confirm() need no check of their own.
            const auto texts = request.confirm.value_or(explorer::Confirmation{});
            // The chain must stay if constexpr: the actions have different fields, and a branch
            // reading a.key would not compile for an action without one. A type with no branch
            // compiles and opens nothing, so a new action needs its branch here.
            if constexpr (std::is_same_v<T, action::NewCollection>) {
                app.open_modal(dialogs::name_input_modal(a.connection, dialogs::name_input::NewCollection{a.database}, ""));
            } else if constexpr (std::is_same_v<T, action::DropDatabase>) {
                app.open_modal(confirm(a.connection, texts, nw::DropDatabase{a.database}));
            } else if constexpr (std::is_same_v<T, action::ClearCollection>) {
                app.open_modal(confirm(a.connection, texts, nw::ClearCollection{a.database, a.collection}));
            } else if constexpr (std::is_same_v<T, action::DropCollection>) {
                app.open_modal(confirm(a.connection, texts, nw::DropCollection{a.database, a.collection}));
            } else if constexpr (std::is_same_v<T, action::FlushDb>) {
                app.open_modal(confirm(a.connection, texts, nw::FlushDb{a.db}));
            } else if constexpr (std::is_same_v<T, action::DeleteKey>) {
                app.open_modal(dialogs::confirm_delete_redis_key(a.connection, a.db, a.key));
            } else if constexpr (std::is_same_v<T, action::OpenIndexes>) {
                app::open_index_dialog(app, a.connection, a.database, a.collection);
            } else if constexpr (std::is_same_v<T, action::NewKey>) {
                app.open_modal(dialogs::new_key_dialog_state(a.connection, a.db));
            } else if constexpr (std::is_same_v<T, action::RenameKey>) {
                app.open_modal(dialogs::open_rename_key_dialog(a.connection, a.db, a.key));
            } else if constexpr (std::is_same_v<T, action::SetKeyTtl>) {
                // A known expiry is filled in as plain digits, 60 giving "60"; a key without one
                // starts with an empty field.
                app.open_modal(dialogs::name_input_modal(a.connection, dialogs::name_input::KeyTtl{a.db, a.key},
                                                         a.ttl ? fmt::format("{}", *a.ttl) : std::string()));
            } else if constexpr (std::is_same_v<T, action::KeyTransfer>) {
                // The cast copies the number, so the action's mode and dialogs::TransferMode must
                // keep the same numeric values; reordering either one would open the wrong
                // transfer.
                app.open_modal(dialogs::new_redis_transfer_dialog(a.connection, static_cast<dialogs::TransferMode>(a.mode),
                                                                  a.db));
            } else if constexpr (std::is_same_v<T, action::CollectionTransfer>) {
                app::open_transfer_dialog(app, a.connection, static_cast<dialogs::TransferMode>(a.mode),
                                          std::pair{a.database, a.collection});
            } else if constexpr (std::is_same_v<T, action::TruncateTable>) {
                app::open_truncate_dialog(app, a.connection, {a.table});
            }
        },
        request.action);
}

}  // namespace

void open_explorer_requests(app::App& app, explorer::ExplorerState& explorer) {
    // The queue is swapped for an empty one before the first dialog opens, so no request is
    // handled twice, and one added meanwhile waits for the next call instead of disturbing this
    // loop.
    for (const auto& request : std::exchange(explorer.requests, {})) {
        open_one(app, request);
    }
}

}  // namespace ql::gui::explorer
