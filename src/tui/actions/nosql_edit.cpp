/*
 * Turns a row edit, insertion or deletion made in a result grid into MongoDB or Redis writes, and
 * keeps the grid in step with what was written. Opening a form or a delete confirmation checks
 * that the result can be edited, then records the connection serial in AppState. Saving or
 * confirming builds a RowChanges from the old and new cells and passes it to apply_nosql_edits,
 * which checks the connection again before an engine builder turns it into edits. Those edits are
 * sent to the server, or, in debug mode, printed as commands in the editor. When that call returns
 * true, the caller patches the rows held in memory instead of running the query again.
 */
#include "tui/actions/nosql_edit.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/marks.hpp"
#include "engine/nosql/mongo/exec.hpp"
#include "engine/nosql/mongo/print.hpp"
#include "engine/nosql/redis/bytes_text.hpp"
#include "engine/nosql/redis/cli.hpp"
#include "engine/nosql/redis/edits.hpp"
#include "engine/nosql/redis/grids.hpp"
#include "engine/nosql/redis/scan.hpp"
#include "tui/actions/nosql.hpp"
#include "tui/state/console_scope.hpp"
#include "tui/actions/console.hpp"
#include "tui/state/result_rows.hpp"
#include "tui/state/text_edit.hpp"

namespace ql::tui {

namespace nosql = engine::nosql;
namespace mongo = engine::nosql::mongo;
namespace redis = engine::nosql::redis;

namespace {

// Shared by both debug branches of apply_nosql_edits. They return false after showing it, so
// callers leave the grid as it was.
constexpr std::string_view kDebugStatus = "Debug : commandes copiées dans l'éditeur (non exécutées)";

// Maps a grid cell to what the form shows: the null mark becomes the word null, the absent mark an
// empty field, and other text passes unchanged. save_nosql_row applies the same mapping to the
// original cells to tell untouched fields from edited ones, so a change here affects both.
std::string editable_cell_text(std::string_view cell) {
    if (cell == base::NULL_MARK) {
        return "null";
    }
    if (cell == base::ABSENT_MARK) {
        return "";
    }
    return std::string(cell);
}

// Copies the cells into owned strings, so they stay valid after the result's row store is
// replaced. The row must be below rows.size(), which is for the caller to check.
std::vector<std::string> row_cells(const engine::records::QueryResult& result, std::size_t row) {
    std::vector<std::string> cells;
    const auto view = result.rows[row];
    for (std::size_t c = 0; c < view.size(); ++c) {
        cells.emplace_back(view[c]);
    }
    return cells;
}

// Gives an editable copy of the grid. The Redis builder receives it whole, and the save and delete
// paths alter it before rebuilding the store.
std::vector<std::vector<std::string>> all_rows(const engine::records::QueryResult& result) {
    std::vector<std::vector<std::string>> rows;
    rows.reserve(result.rows.size());
    for (std::size_t r = 0; r < result.rows.size(); ++r) {
        rows.push_back(row_cells(result, r));
    }
    return rows;
}

// The edit target and the result it belongs to, or the reason the result cannot change.
const nosql::NosqlEditTarget* editable_target(AppState& state) {
    // With no result there is nothing to explain, so this case returns silently; the other two
    // refusals leave a reason in the status line.
    if (!state.result) {
        return nullptr;
    }
    // Tested before the edit target, so a result read through another connection is reported as
    // such even when its target is still set.
    if (!result_from_open_connection(state)) {
        set_status_message(state, fmt::format("Résultat en lecture seule : lu par {} avant la connexion à {} ; "
                                              "relancer la commande",
                                              state.result_connection_name, open_connection_name(state)));
        return nullptr;
    }
    // A note stored with the result takes precedence over the general advice to open a collection
    // or a key.
    if (!state.nosql.edit_target) {
        set_status_message(state, state.nosql.read_only_note.value_or(
                                      "Résultat en lecture seule : ouvrir une collection ou une clé (Entrée dans le "
                                      "panneau)"));
        return nullptr;
    }
    // The pointer refers into state.nosql.edit_target, so it must not be used after that optional
    // is reset or replaced.
    return &*state.nosql.edit_target;
}

// Reads the database number from the digits of the console scope: "db12" goes 0, 1, 12. A scope
// without digits gives 0.
std::uint8_t redis_db(const AppState& state) {
    const std::string scope = console_scope(state);
    unsigned value = 0;
    for (const char c : scope) {
        if (c >= '0' && c <= '9') {
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
    }
    // The clamp comes before the narrowing: 300 becomes 255, whereas the cast alone would wrap it
    // to 44.
    return static_cast<std::uint8_t>(std::min(value, 255U));
}

}  // namespace

namespace {

// {_id: id}
mongo::BsonDoc id_document(const mongo::BsonValue& id) {
    // The value is copied with its BSON type, so an ObjectId or a number matches as itself and not
    // as text. The 3 is the byte length of "_id".
    mongo::BsonDoc filter;
    bson_append_value(filter.raw(), "_id", 3, &id.get());
    return filter;
}

}  // namespace

// Merges consecutive field edits of one document into a single update. For example, set a on id 1,
// unset b on id 1, then set c on id 2 give two commands: one with $set and $unset for id 1, one
// with $set for id 2. Grouping covers neighbours only: a later return to id 1 starts another
// command.
std::vector<mongo::ShellCommand> mongo_document_commands(const std::vector<mongo::DocumentEdit>& edits,
                                                         const std::string& collection) {
    std::vector<mongo::ShellCommand> out;
    // Field changes of one document, gathered until another document's edit comes.
    std::optional<mongo::BsonValue> pending_id;
    mongo::BsonDoc set, unset;
    bool any_set = false, any_unset = false;
    // Emits the gathered update, if there is one, and clears the state. Calling it with nothing
    // pending does no harm, so it can run before other kinds of edit and at the end.
    const auto flush = [&] {
        if (!pending_id) {
            return;
        }
        mongo::BsonDoc update;
        // An operator is added only when it has fields, so the update carries no empty $set or
        // $unset.
        if (any_set) {
            bson_append_document(update.raw(), "$set", 4, &set.get());
        }
        if (any_unset) {
            bson_append_document(update.raw(), "$unset", 6, &unset.get());
        }
        out.push_back(mongo::ShellCommand{mongo::shell::Update{collection, id_document(*pending_id), update, false, false}});
        pending_id.reset();
        // Fresh documents are needed here, or the next document's update would repeat the fields
        // gathered for this one.
        set = mongo::BsonDoc();
        unset = mongo::BsonDoc();
        any_set = any_unset = false;
    };
    // Must run before a field is appended: it closes the previous document's update when the id
    // differs, then adopts the new id.
    const auto same_document = [&](const mongo::BsonValue& id) {
        if (pending_id && !(*pending_id == id)) {
            flush();
        }
        if (!pending_id) {
            pending_id = id;
        }
    };
    for (const auto& edit : edits) {
        if (const auto* s = std::get_if<mongo::edit::SetField>(&edit)) {
            same_document(s->id);
            bson_append_value(set.raw(), s->field.data(), static_cast<int>(s->field.size()), &s->value.get());
            any_set = true;
            continue;
        }
        if (const auto* u = std::get_if<mongo::edit::UnsetField>(&edit)) {
            same_document(u->id);
            // MongoDB ignores the value given to a field under $unset, so an empty string is
            // enough.
            bson_append_utf8(unset.raw(), u->field.data(), static_cast<int>(u->field.size()), "", 0);
            any_unset = true;
            continue;
        }
        // Whole-document edits are not merged. Flushing first keeps the commands in the order of
        // the edits.
        flush();
        if (const auto* r = std::get_if<mongo::edit::ReplaceDocument>(&edit)) {
            out.push_back(mongo::ShellCommand{mongo::shell::ReplaceOne{collection, id_document(r->id), r->document, false}});
        } else if (const auto* i = std::get_if<mongo::edit::InsertDocument>(&edit)) {
            out.push_back(mongo::ShellCommand{mongo::shell::InsertOne{collection, i->document}});
        } else if (const auto* d = std::get_if<mongo::edit::DeleteDocument>(&edit)) {
            out.push_back(mongo::ShellCommand{mongo::shell::Delete{collection, id_document(d->id), false}});
        }
    }
    // The last group has no following edit to close it, so without this call its changes would be
    // lost.
    flush();
    return out;
}

// The two optionals select the operation: both present is an update, the old row alone a delete,
// the edited row alone an insert.
engine::records::RowChanges build_row_changes(const std::optional<std::vector<std::string>>& old_row,
                                              const std::optional<std::vector<std::string>>& edited) {
    engine::records::RowChanges changes;
    if (old_row && edited) {
        changes.updates.emplace_back(*old_row, *edited);
    } else if (old_row) {
        changes.deletes.push_back(*old_row);
    } else if (edited) {
        std::vector<std::optional<std::string>> row;
        for (const auto& cell : *edited) {
            // An empty field of a new row means no value was given, so {"5", ""} is inserted as
            // {"5", nullopt}. Updates keep their empty strings, since they are passed on as they
            // stand.
            row.push_back(cell.empty() ? std::nullopt : std::optional(cell));
        }
        changes.inserts.push_back(std::move(row));
    }
    return changes;
}

// Prepares the row form for a new row or for the selected one. It writes nothing to the server;
// save_nosql_row later takes row_values and row_original from the state.
void edit_nosql_value(AppState& state, bool adding) {
    const auto* target = editable_target(state);
    if (target == nullptr) {
        return;
    }
    const auto& result = *state.result;
    if (const auto* key = std::get_if<nosql::RedisKeyTarget>(target)) {
        // The type is checked before the form opens, so nobody fills in a form for a Redis type
        // that cannot be written.
        const auto type = redis::parse_redis_type(key->key_type);
        if (type.kind == redis::RedisType::Kind::Other) {
            set_status_message(state, fmt::format("Type {} en lecture seule", redis::redis_type_name(type)));
            return;
        }
        if (adding && type.kind == redis::RedisType::Kind::String) {
            set_status_message(state, "Une chaîne n'a qu'une valeur : Entrée pour la modifier");
            return;
        }
        state.row_table = fmt::format("db{} {}", redis_db(state), redis::display_bytes(key->key));
    } else {
        const auto& docs = std::get<mongo::DocumentsTarget>(*target);
        state.row_table = fmt::format("{}.{}", docs.database, docs.collection);
    }
    // Remembers which connection the form was opened on. apply_nosql_edits compares it on saving
    // and refuses if a reconnection happened in between.
    state.row_connection_serial = state.connection_serial;
    // The first column named "#" is recorded as automatic, and the insert form starts on the first
    // column outside this list. With columns "#" and "value", it starts at index 1.
    state.auto_columns.clear();
    for (std::size_t c = 0; c < result.columns.size(); ++c) {
        if (result.columns[c].name == "#") {
            state.auto_columns.push_back(c);
            break;
        }
    }
    if (adding) {
        state.row_values = std::vector<std::string>(result.columns.size());
        // No original row marks this as an insertion, and clearing it drops what an earlier edit
        // may have left.
        state.row_original.reset();
        state.row_field = 0;
        for (std::size_t i = 0; i < result.columns.size(); ++i) {
            if (std::find(state.auto_columns.begin(), state.auto_columns.end(), i) == state.auto_columns.end()) {
                state.row_field = i;
                break;
            }
        }
        state.row_cursor = 0;
        state.modal = TuiModal::AddRow;
        return;
    }
    if (state.result_selected >= result.rows.size()) {
        return;
    }
    // Both versions are kept: the raw cells as the original to compare with, and their editable
    // text as the form's starting values.
    auto cells = row_cells(result, state.result_selected);
    std::vector<std::string> values;
    for (const auto& cell : cells) {
        values.push_back(editable_cell_text(cell));
    }
    // Places the cursor at the end of the first field, counted in bytes.
    state.row_cursor = values.empty() ? 0 : values.front().size();
    state.row_values = std::move(values);
    state.row_original = std::move(cells);
    state.row_field = 0;
    state.modal = TuiModal::EditRow;
}

void open_nosql_delete(AppState& state) {
    const auto* target = editable_target(state);
    // A non-null target implies that state.result is set, so the order of this condition makes the
    // dereference valid.
    if (target == nullptr || state.result_selected >= state.result->rows.size()) {
        return;
    }
    std::string title;
    if (const auto* key = std::get_if<nosql::RedisKeyTarget>(target)) {
        // A string key holds a single value, so deleting its row is announced as deleting the key;
        // other types announce the removal of one element.
        const bool string = redis::parse_redis_type(key->key_type).kind == redis::RedisType::Kind::String;
        title = string ? fmt::format("Supprimer la clé {} ?", redis::display_bytes(key->key))
                       : fmt::format("Supprimer cet élément de {} ?", redis::display_bytes(key->key));
    } else {
        const auto& docs = std::get<mongo::DocumentsTarget>(*target);
        title = fmt::format("Supprimer ce document de {}.{} ?", docs.database, docs.collection);
    }
    state.nosql.confirm = NoSqlConfirmState{std::move(title), {fmt::format("Connexion : {}", open_connection_name(state))},
                                            nosql_action::DeleteRow{}};
    state.row_connection_serial = state.connection_serial;
    state.modal = TuiModal::NoSqlConfirm;
}

// Sends one row change to the server. A true result tells the caller to update its grid; refusals,
// an empty change and debug mode return false with the rows untouched.
bool apply_nosql_edits(AppState& state, const std::optional<std::vector<std::string>>& old_row,
                       const std::optional<std::vector<std::string>>& edited) {
    if (!state.result || !state.nosql.edit_target) {
        return false;
    }
    if (!state.connection) {
        set_status_message(state, "Not connected");
        return false;
    }
    // Only the server the result came from receives its changes.
    if (!result_from_open_connection(state) ||
        (state.row_connection_serial && *state.row_connection_serial != state.connection_serial)) {
        set_status_message(state, "Modification refusée : la connexion a changé depuis l'ouverture");
        return false;
    }
    const auto changes = build_row_changes(old_row, edited);
    if (auto* docs = std::get_if<mongo::DocumentsTarget>(&*state.nosql.edit_target)) {
        // The builder works on the grid and the documents behind it, so a change it rejects is
        // reported before any write is sent.
        auto edits = mongo::build_mongo_edits(*state.result, docs->documents, changes);
        if (!edits) {
            set_status_message(state, fmt::format("Modification refusée : {}", edits.error()));
            return false;
        }
        if (edits->empty()) {
            set_status_message(state, "Aucune modification");
            return false;
        }
        if (state.debug) {
            // One command per edit, as they would be sent.
            std::string text;
            for (const auto& edit : *edits) {
                for (const auto& command : mongo_document_commands({edit}, docs->collection)) {
                    append_separated(text, ";\n", mongo::format_shell_command(command));
                }
            }
            show_generated_query(state, std::move(text));
            set_status_message(state, kDebugStatus);
            return false;
        }
        // The engine's edits check that each one reached its document: one that another
        // client removed is reported, not counted as done. Off the loop, so keys typed
        // meanwhile act on nothing; once started, the writes run to their end.
        std::size_t applied = 0;
        auto done = mongo_work(state, [&, target = mongo::CollectionTarget{docs->database, docs->collection}](
                                              const mongo::MongoClient& client) {
            return mongo::mongo_apply_edits(client, target, *edits, &applied);
        });
        if (!done) {
            set_status_message(state, fmt::format("Échec : {}", done.error()));
            // A failure partway can leave earlier edits written. If one of two was applied, this
            // returns true and the caller goes on as for a change; with none applied it returns
            // false.
            return applied > 0;
        }
        set_status_message(state, fmt::format("{} modification(s) appliquée(s) à {}.{}", *done, docs->database,
                                              docs->collection));
        return true;
    }
    // Reached when the target is not a MongoDB one, so the Redis alternative is expected; std::get
    // throws on another.
    const auto& key = std::get<nosql::RedisKeyTarget>(*state.nosql.edit_target);
    const auto type = redis::parse_redis_type(key.key_type);
    // Takes the whole grid besides the changed row, unlike the MongoDB builder, which takes the
    // result and its documents.
    auto edits = redis::redis_edit_from_row_form(key.key, type, all_rows(*state.result), changes);
    if (!edits) {
        set_status_message(state, fmt::format("Modification refusée : {}", edits.error()));
        return false;
    }
    if (edits->empty()) {
        set_status_message(state, "Aucune modification");
        return false;
    }
    if (state.debug) {
        std::string text;
        // One edit may expand to several commands. Words are quoted one by one and joined by
        // spaces, and commands go on separate lines.
        for (const auto& edit : *edits) {
            for (const auto& command : redis::redis_edit_commands(key.key, edit)) {
                std::string line;
                for (const auto& word : command) {
                    append_separated(line, " ", redis::quote_cli_arg(word));
                }
                append_separated(text, "\n", line);
            }
        }
        show_generated_query(state, std::move(text));
        set_status_message(state, kDebugStatus);
        return false;
    }
    auto handle = nosql::as_redis_connection(*state.connection);
    if (!handle) {
        set_status_message(state, fmt::format("Échec : {}", handle.error()));
        return false;
    }
    // Off the loop: keys typed meanwhile act on nothing, and Esc stops it.
    auto applied = engine_work(state, [&, shared = *handle, db = redis_db(state)](std::stop_token stop) {
        return redis::redis_apply_edits(shared, db, key.key, *edits, std::move(stop));
    });
    if (!applied) {
        set_status_message(state, fmt::format("Échec : {}", applied.error()));
        return false;
    }
    set_status_message(state, fmt::format("{} modification(s) appliquée(s) à {}", *applied,
                                          redis::display_bytes(key.key)));
    return true;
}

// Takes the form's answers, closes it, then applies them. The form is closed even when the change
// is then refused, and the reason stays in the status line.
void save_nosql_row(AppState& state, bool adding) {
    auto values = std::move(state.row_values);
    auto original = std::move(state.row_original);
    close_modal(state);
    // A moved-from optional still counts as holding a value, so both are reset to mark the form as
    // empty.
    state.row_values.reset();
    state.row_original.reset();
    if (!values) {
        return;
    }
    if (adding) {
        // The new row is not added to the grid; the status suggests reloading to see it.
        if (apply_nosql_edits(state, std::nullopt, values)) {
            set_status_message(state, fmt::format("{} — F5 pour recharger", state.status));
        }
        return;
    }
    if (!original) {
        return;
    }
    std::vector<std::string> edited;
    for (std::size_t i = 0; i < values->size() && i < original->size(); ++i) {
        // A field left as shown gets its raw cell back. A null cell appears as "null"; if it still
        // reads "null" on saving, the null mark is restored, so the builder does not take it for a
        // change.
        edited.push_back((*values)[i] == editable_cell_text((*original)[i]) ? (*original)[i] : (*values)[i]);
    }
    // Compared after the marks are restored, so opening a row and saving it untouched sends
    // nothing.
    if (edited == *original) {
        set_status_message(state, "Aucune modification");
        return;
    }
    if (!apply_nosql_edits(state, original, edited)) {
        return;
    }
    const std::size_t row = state.result_selected;
    if (state.result && row < state.result->rows.size()) {
        // The grid shows the row as typed, without reading it back from the server, hence the
        // advice to reload below.
        auto rows = all_rows(*state.result);
        rows[row] = edited;
        engine::records::RowStore store;
        for (auto& r : rows) {
            store.append_row(r);
        }
        state.result->rows = std::move(store);
        result_rows_changed(state);
    }
    set_status_message(state, fmt::format("{} — F5 pour recharger", state.status));
}

// Runs once the deletion is confirmed. The selection is checked again, since the row index is
// taken now and not when the dialog opened.
void delete_nosql_row(AppState& state) {
    close_modal(state);
    if (!state.result || state.result_selected >= state.result->rows.size()) {
        return;
    }
    const std::size_t row = state.result_selected;
    // The old row without an edited one makes this a deletion. On false, debug mode included, the
    // row stays in the grid.
    if (!apply_nosql_edits(state, row_cells(*state.result, row), std::nullopt)) {
        return;
    }
    auto rows = all_rows(*state.result);
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(row));
    engine::records::RowStore store;
    for (auto& r : rows) {
        store.append_row(r);
    }
    state.result->rows = std::move(store);
    // Called once the new store is in place, so that what it does starts from the current rows.
    result_rows_changed(state);
    // Keeps the selection inside the grid: deleting index 4 of 5 rows leaves 4, so the selection
    // moves to 3. An empty grid gives 0.
    if (state.result_selected >= rows.size()) {
        state.result_selected = rows.empty() ? 0 : rows.size() - 1;
    }
    // The document at the same index goes too. Otherwise later rows would be paired with the wrong
    // document: after deleting row 2, the new row 2 would still point to the deleted one.
    if (auto* docs = state.nosql.edit_target ? std::get_if<mongo::DocumentsTarget>(&*state.nosql.edit_target) : nullptr;
        docs != nullptr && row < docs->documents.size()) {
        docs->documents.erase(docs->documents.begin() + static_cast<std::ptrdiff_t>(row));
    }
}

}  // namespace ql::tui
