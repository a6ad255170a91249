// Everything the user asks for in the explorer, as one value per request, applied against
// the application after the frame has drawn; the folder operations and the folder-name
// dialog's confirmation.
#pragma once

#include "base/runtime.hpp"
#include "gui/app/app.hpp"
#include "gui/explorer/model.hpp"
#include "gui/widgets/file_chooser.hpp"
#include "gui/widgets/ui.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ql::gui::explorer {

// The item being dragged: a connection (its name) or a folder (its full path).
struct ExplorerDragPayload {
    enum class Kind : std::uint8_t { Connection = 0, Folder = 1 };
    Kind kind = Kind::Connection;
    std::string value;

    bool operator==(const ExplorerDragPayload&) const = default;
};

namespace action {
struct NewConnection { std::string folder; bool operator==(const NewConnection&) const = default; };
struct NewFolder { std::string parent; bool operator==(const NewFolder&) const = default; };
struct RenameFolder { std::string path; bool operator==(const RenameFolder&) const = default; };
struct DeleteFolder { std::string path; bool operator==(const DeleteFolder&) const = default; };
struct MoveConnection {
    std::string connection;
    std::string folder;
    bool operator==(const MoveConnection&) const = default;
};
struct MoveToNewFolder { std::string connection; bool operator==(const MoveToNewFolder&) const = default; };
struct DropIntoFolder {
    std::string target;
    ExplorerDragPayload payload;
    bool operator==(const DropIntoFolder&) const = default;
};
struct SetSchemaHidden {
    std::string connection;
    std::string schema;
    bool hidden = false;
    bool operator==(const SetSchemaHidden&) const = default;
};
struct RefreshOpenConnections { bool operator==(const RefreshOpenConnections&) const = default; };
struct SetNodeFlag {
    std::uint64_t id = 0;
    bool value = false;
    bool operator==(const SetNodeFlag&) const = default;
};
struct Connect { std::string connection; bool operator==(const Connect&) const = default; };
struct Disconnect { std::string connection; bool operator==(const Disconnect&) const = default; };
struct RefreshConnection { std::string connection; bool operator==(const RefreshConnection&) const = default; };
struct EditConnection { std::string connection; bool operator==(const EditConnection&) const = default; };
struct DeleteConnection { std::string connection; bool operator==(const DeleteConnection&) const = default; };
struct ForgetSignIn { std::string connection; bool operator==(const ForgetSignIn&) const = default; };
struct NewConsole {
    std::string connection;
    std::string text;
    bool operator==(const NewConsole&) const = default;
};
struct LoadTableDetails {
    std::string connection;
    std::string qualified;
    bool operator==(const LoadTableDetails&) const = default;
};
struct OpenTable {
    std::string connection;
    std::string qualified;
    std::string table;
    bool operator==(const OpenTable&) const = default;
};
struct OpenDdl {
    std::string connection;
    std::string qualified;
    std::string table;
    bool operator==(const OpenDdl&) const = default;
};
struct OpenStructure {
    std::string connection;
    std::string qualified;
    std::string table;
    bool operator==(const OpenStructure&) const = default;
};
struct ImportCsv {
    std::string connection;
    std::string table;
    bool operator==(const ImportCsv&) const = default;
};
struct TruncateTable {
    std::string connection;
    std::string table;
    bool operator==(const TruncateTable&) const = default;
};
struct OpenTransfer {
    std::uint8_t mode = 0;  // 0 export, 1 import, 2 empty
    std::string connection;
    std::optional<std::pair<std::string, std::string>> table;  // schema, table
    bool operator==(const OpenTransfer&) const = default;
};
struct CopyText { std::string text; bool operator==(const CopyText&) const = default; };
struct LoadKeys {
    std::string connection;
    std::uint8_t db = 0;
    bool operator==(const LoadKeys&) const = default;
};
struct NewCollection {
    std::string connection;
    std::string database;
    bool operator==(const NewCollection&) const = default;
};
struct DropDatabase {
    std::string connection;
    std::string database;
    bool operator==(const DropDatabase&) const = default;
};
struct OpenDocuments {
    std::string connection;
    std::string database;
    std::string collection;
    bool aggregation = false;
    bool operator==(const OpenDocuments&) const = default;
};
struct OpenIndexes {
    std::string connection;
    std::string database;
    std::string collection;
    bool operator==(const OpenIndexes&) const = default;
};
struct CollectionTransfer {
    std::uint8_t mode = 0;  // 0 export, 1 import
    std::string connection;
    std::string database;
    std::string collection;
    bool operator==(const CollectionTransfer&) const = default;
};
struct ClearCollection {
    std::string connection;
    std::string database;
    std::string collection;
    bool operator==(const ClearCollection&) const = default;
};
struct DropCollection {
    std::string connection;
    std::string database;
    std::string collection;
    bool operator==(const DropCollection&) const = default;
};
struct OpenKeys {
    std::string connection;
    std::uint8_t db = 0;
    std::optional<std::string> key;
    bool operator==(const OpenKeys&) const = default;
};
struct NewKey {
    std::string connection;
    std::uint8_t db = 0;
    bool operator==(const NewKey&) const = default;
};
struct KeyTransfer {
    std::string connection;
    std::uint8_t db = 0;
    std::uint8_t mode = 0;  // 0 export, 1 import
    bool operator==(const KeyTransfer&) const = default;
};
struct FlushDb {
    std::string connection;
    std::uint8_t db = 0;
    bool operator==(const FlushDb&) const = default;
};
struct RenameKey {
    std::string connection;
    std::uint8_t db = 0;
    std::string key;
    bool operator==(const RenameKey&) const = default;
};
struct SetKeyTtl {
    std::string connection;
    std::uint8_t db = 0;
    std::string key;
    std::optional<std::int64_t> ttl;
    bool operator==(const SetKeyTtl&) const = default;
};
struct DeleteKey {
    std::string connection;
    std::uint8_t db = 0;
    std::string key;
    bool operator==(const DeleteKey&) const = default;
};
}  // namespace action

using ExplorerAction =
    std::variant<action::NewConnection, action::NewFolder, action::RenameFolder, action::DeleteFolder,
                 action::MoveConnection, action::MoveToNewFolder, action::DropIntoFolder, action::SetSchemaHidden,
                 action::RefreshOpenConnections, action::SetNodeFlag, action::Connect, action::Disconnect,
                 action::RefreshConnection, action::EditConnection, action::DeleteConnection, action::ForgetSignIn,
                 action::NewConsole, action::LoadTableDetails, action::OpenTable, action::OpenDdl,
                 action::OpenStructure, action::ImportCsv, action::TruncateTable, action::OpenTransfer,
                 action::CopyText, action::LoadKeys, action::NewCollection, action::DropDatabase,
                 action::OpenDocuments, action::OpenIndexes, action::CollectionTransfer, action::ClearCollection,
                 action::DropCollection, action::OpenKeys, action::NewKey, action::KeyTransfer, action::FlushDb,
                 action::RenameKey, action::SetKeyTtl, action::DeleteKey>;

using ExplorerActions = std::vector<ExplorerAction>;



// What the confirmation of a destructive operation says.
struct Confirmation {
    std::string title;
    std::string message;
    std::string button;
    bool operator==(const Confirmation&) const = default;
};
// The confirmation an action asks for before anything is written, if any.
[[nodiscard]] std::optional<Confirmation> confirmation_for(const ExplorerAction& action);

// A dialog or tab another part of the window opens; until it exists, the request waits
// here for the window to take it.
struct ExplorerRequest {
    ExplorerAction action;
    std::optional<Confirmation> confirm;
};

using ForgetSignInFn = std::function<void(const ConnectionConfig&, std::vector<ConnectionConfig>, std::function<void()>)>;

// What the explorer keeps between frames.
struct ExplorerState {
    std::string filter;
    ExplorerCache cache;
    ExplorerFlags flags;
    std::vector<ExplorerRequest> requests;
    // Names whose stored sign-in has been forgotten, sent when the background work ends.
    base::Channel<std::string> forgotten;
    ForgetSignInFn forget_sign_in;
};

// What applying needs of the window besides the application.
struct ExplorerEnv {
    widgets::Clipboard* clipboard = nullptr;
    widgets::FileDialogs* files = nullptr;
};

void apply_explorer_action(app::App& app, ExplorerState& state, const ExplorerEnv& env, ExplorerAction action);
// Reports the sign-ins forgotten since the last frame.
void drain_forgotten_sign_ins(app::App& app, ExplorerState& state);

// The open and closed marks of folders the folder dialog renamed, carried to their new paths.
void carry_folder_renames(app::App& app, ExplorerState& state);

// The inputs of the row model drawn from the application.
[[nodiscard]] ExplorerInputs explorer_inputs(const app::App& app, const ExplorerState& state);

// "use {}\n" and the find command a new console of a collection starts with.
[[nodiscard]] std::string collection_console_text(std::string_view database, std::string_view collection);

}  // namespace ql::gui::explorer
