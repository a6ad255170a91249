/*
 * Turns the database tree and the editor into Redis and MongoDB commands, and their answers into
 * results, status texts and a value viewer. A Redis scan fills a browser per database in
 * state.nosql.redis_browsers; its tree is flattened to visible rows, and those become the text
 * lines under the schema, so rows and lines must keep the same order. Opening a key or a
 * collection writes a read command to the console, sets its scope and runs it as typed text would
 * run. Destructive commands from the editor, and emptying a database or a collection, first store
 * a question with its action, which runs on a yes. Server work runs off the loop.
 */
#include "tui/actions/nosql.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "engine/nosql/mongo/command.hpp"
#include "engine/nosql/mongo/exec.hpp"
#include "engine/nosql/mongo/print.hpp"
#include "engine/nosql/redis/bytes_text.hpp"
#include "engine/nosql/redis/cli.hpp"
#include "engine/nosql/redis/commands.hpp"
#include "engine/nosql/redis/connection.hpp"
#include "engine/records/result.hpp"
#include "tui/state/nosql_json.hpp"
#include "tui/actions/console.hpp"
#include "tui/state/console_scope.hpp"
#include "tui/state/text_edit.hpp"

namespace ql::tui {

namespace cfg = engine::config;
namespace nosql = engine::nosql;
namespace redis = engine::nosql::redis;
namespace mongo = engine::nosql::mongo;

namespace {

constexpr std::string_view kNotConnected = "Not connected. Select a connection and press Enter.";

// The database number exists only in the schema's name, so an index out of range and a name that
// does not parse both give none.
std::optional<std::uint8_t> db_of(const AppState& state, std::size_t schema) {
    if (schema >= state.schemas.size()) {
        return std::nullopt;
    }
    return redis::parse_db_index(state.schemas[schema].name);
}

std::string_view type_tag(const redis::RedisType& type) {
    // Each tag is three characters wide, so the tag of slot n starts at n * 3: a set has slot 3,
    // which gives offset 9 and "[E]". A new tag must keep that width. The array is static, so the
    // returned view stays valid after the call.
    static constexpr std::string_view kTags = "[?][S][L][E][Z][H][X]";
    using K = redis::RedisType::Kind;
    std::size_t at = 0;
    switch (type.kind) {
        case K::String: at = 1; break;
        case K::List: at = 2; break;
        case K::Set: at = 3; break;
        case K::ZSet: at = 4; break;
        case K::Hash: at = 5; break;
        case K::Stream: at = 6; break;
        case K::Other: at = 0; break;
    }
    return kTags.substr(at * 3, 3);
}

// Walks the tree depth first and goes into a folder only when it is expanded, so the rows hold
// just what is visible. The rows are appended to out; the caller clears it.
void flatten(const std::vector<redis::KeyTreeNode>& nodes, const std::set<std::string>& expanded, std::size_t depth,
             std::vector<KeyTreeRow>& out) {
    for (const auto& node : nodes) {
        if (!node.children.empty()) {
            KeyTreeRow row;
            row.kind = KeyTreeRow::Kind::Folder;
            row.name = node.name;
            row.path = node.path;
            row.depth = depth;
            row.count = node.key_count;
            // Folders are remembered by path rather than by position, so the open ones are found
            // again in a tree rebuilt by a new scan.
            row.expanded = expanded.contains(node.path);
            out.push_back(row);
            if (row.expanded) {
                flatten(node.children, expanded, depth + 1, out);
            }
        } else if (node.key_index) {
            KeyTreeRow row;
            row.kind = KeyTreeRow::Kind::Key;
            row.name = node.name;
            row.depth = depth;
            // The index points into the key list the tree was built from, so a row is only
            // meaningful with the keys of its own browser.
            row.key_index = *node.key_index;
            out.push_back(row);
        }
    }
}

std::string indent(std::size_t depth) { return std::string(depth * 2, ' '); }

// The open connection decides; the active configuration answers only while there is none, so the
// kind is known before connecting.
std::optional<cfg::DbType> engine_kind(const AppState& state) {
    if (state.connection) {
        return state.connection->db_type();
    }
    return state.active_connection ? std::optional(state.active_connection->db_type) : std::nullopt;
}

// Keeps the action with the question, so a later yes runs on the target held here and not on what
// is selected by then.
void open_confirm(AppState& state, std::string title, std::vector<std::string> lines, NoSqlConfirmAction action) {
    state.nosql.confirm = NoSqlConfirmState{std::move(title), std::move(lines), std::move(action)};
    state.modal = TuiModal::NoSqlConfirm;
}

}  // namespace

void clear_collection(AppState& state, const nosql_action::ClearCollection& target) {
    close_modal(state);
    if (!state.connection) {
        return;
    }
    const std::string name = fmt::format("{}.{}", target.database, target.collection);
    // The empty filter matches every document and the true flag asks for all matches, which makes
    // this deleteMany({}).
    mongo::ShellCommand command{mongo::shell::Delete{target.collection, mongo::BsonDoc(), true}};
    if (state.debug) {
        // Debug mode shows what would run; the collection keeps its documents.
        show_generated_query(state, mongo::format_shell_command(command));
        set_status_message(state, "Debug : commandes copiées dans l'éditeur (non exécutées)");
        return;
    }
    // The command is built, never parsed back from text, so no name can change what runs.
    // Off the loop, so keys typed meanwhile act on nothing; MongoDB runs it to its end.
    auto done = mongo_work(state, [&](const mongo::MongoClient& client) {
        std::string scope = target.database;
        return mongo::mongo_execute_command(command, client, scope, 1000);
    });
    if (!done) {
        set_status_message(state, fmt::format("Vider {} : {}", name, done.error()));
        return;
    }
    set_status_message(state,
                       fmt::format("Collection {} vidée ({} document(s) supprimé(s))", name, done->grid.rows_affected));
}

void flush_db(AppState& state, std::uint8_t db) {
    close_modal(state);
    if (!state.connection) {
        return;
    }
    if (state.debug) {
        // The copied text selects the database itself, because FLUSHDB acts on the current one of
        // whatever connection runs it.
        show_generated_query(state, fmt::format("SELECT {}\nFLUSHDB", db));
        set_status_message(state, "Debug : commandes copiées dans l'éditeur (non exécutées)");
        return;
    }
    // A failed handle is turned into the same expected type as the flush, so the single check
    // below reports both failures.
    auto handle = nosql::as_redis_connection(*state.connection);
    // Off the loop: keys typed meanwhile act on nothing, and Esc stops it.
    auto done = handle ? engine_work(state,
                                     [&, shared = *handle](std::stop_token stop) {
                                         return redis::redis_flushdb(shared, db, std::move(stop));
                                     })
                       : std::expected<void, std::string>(std::unexpected(handle.error()));
    if (!done) {
        set_status_message(state, fmt::format("FLUSHDB db{} : {}", db, done.error()));
        return;
    }
    // The browser has to go before the lines are rebuilt: redis_key_tree_rows clears the schema's
    // lines when it finds none. It also makes a later expansion of this database scan again.
    state.nosql.redis_browsers.erase(db);
    redis_key_tree_rows(state, state.selected_table.first);
    set_status_message(state, fmt::format("Base db{} vidée", db));
}

std::string shell_string_literal(std::string_view text) { return mongo::quote_shell_string(text); }

// Rebuilds the visible rows, then one text line for each row in the same order. selected_key_row
// relies on that: it takes the selected child and reads the row at the same place. Call it after a
// change to the tree, the expanded folders or the browser itself.
void redis_key_tree_rows(AppState& state, std::size_t schema) {
    const auto db = db_of(state, schema);
    const auto found = db ? state.nosql.redis_browsers.find(*db) : state.nosql.redis_browsers.end();
    if (found == state.nosql.redis_browsers.end()) {
        // With no browser there is nothing to draw, but old lines must not stay behind. The index
        // is checked because a missing database number may come from a schema out of range.
        if (schema < state.schemas.size()) {
            state.schemas[schema].tables.clear();
        }
        return;
    }
    auto& browser = found->second;
    browser.rows.clear();
    flatten(browser.tree, browser.expanded, 0, browser.rows);
    // The extra row comes last, so the indexes of the rows before it do not move.
    if (browser.truncated) {
        KeyTreeRow more;
        more.kind = KeyTreeRow::Kind::More;
        browser.rows.push_back(std::move(more));
    }
    std::vector<std::string> lines;
    lines.reserve(browser.rows.size());
    for (const auto& row : browser.rows) {
        switch (row.kind) {
            case KeyTreeRow::Kind::Folder:
                lines.push_back(fmt::format("{}{} {} ({})", indent(row.depth), row.expanded ? "▼" : "▶", row.name,
                                            row.count));
                break;
            case KeyTreeRow::Kind::Key: {
                // A key index past the list gives the unknown tag and no expiry instead of reading
                // out of bounds. A string key named 42 at depth 1 with 60 seconds left is drawn as
                // "  [S] 42 ⏱60s".
                const auto* info = row.key_index < browser.keys.size() ? &browser.keys[row.key_index] : nullptr;
                const std::string ttl = info != nullptr && info->ttl ? fmt::format(" ⏱{}s", *info->ttl) : "";
                lines.push_back(fmt::format("{}{} {}{}", indent(row.depth),
                                            info != nullptr ? type_tag(info->key_type) : std::string_view("[?]"),
                                            row.name, ttl));
                break;
            }
            case KeyTreeRow::Kind::More:
                lines.push_back(fmt::format("… plus de {} clés : affiner le motif avec /", kRedisKeyLimit));
                break;
        }
    }
    state.schemas[schema].tables = std::move(lines);
}

// Scans the keys of one database page by page, then replaces its browser. The old browser is left
// untouched until the scan has succeeded, so an error or a stop keeps the former list on screen.
void list_redis_keys(AppState& state, std::string_view pattern_text, std::size_t schema) {
    const auto db = db_of(state, schema);
    if (!state.connection || !db) {
        return;
    }
    const std::string typed = trimmed_text(pattern_text);
    // An empty pattern means all keys, as "*" does for SCAN.
    const std::string pattern = typed.empty() ? std::string(1, '*') : typed;
    const std::string name = state.schemas[schema].name;
    set_status_message(state, fmt::format("Lecture des clés de {} ({})…", name, pattern));
    auto handle = nosql::as_redis_connection(*state.connection);
    if (!handle) {
        set_status_message(state, fmt::format("Clés de {} : {}", name, handle.error()));
        return;
    }
    std::vector<redis::KeyInfo> keys;
    // SCAN starts at cursor 0 and also answers 0 when it is finished, so the loop must fetch a
    // page before it tests the cursor.
    std::uint64_t cursor = 0;
    // Off the loop, so keys typed while a large database is scanned act on nothing; Esc
    // stops the scan.
    auto scanned = engine_work(state, [&, shared = *handle](std::stop_token stop) -> std::expected<void, std::string> {
        // The cursor decides the end, not the size of a page: SCAN may answer an empty page while
        // keys remain. The limit only stops further pages.
        do {
            auto page = redis::redis_scan_page(shared, *db, pattern, std::nullopt, cursor, 500, stop);
            if (!page) {
                return std::unexpected(std::move(page.error()));
            }
            cursor = page->first;
            std::move(page->second.begin(), page->second.end(), std::back_inserter(keys));
        } while (cursor != 0 && keys.size() < kRedisKeyLimit);
        return {};
    });
    if (!scanned) {
        set_status_message(state, fmt::format("Clés de {} : {}", name, scanned.error()));
        return;
    }
    // A cursor other than 0 means the server had not finished when the limit stopped the loop, so
    // keys may be left unseen.
    const bool truncated = cursor != 0;
    const std::size_t gathered = keys.size();
    // The limit is tested after a whole page was added, so 4900 keys followed by a page of 500
    // make 5400, which are cut to 5000 here. The cut comes before the tree is built, so no node
    // points past the list.
    if (keys.size() > kRedisKeyLimit) {
        keys.resize(kRedisKeyLimit);
    }
    RedisKeyBrowser browser;
    browser.pattern = pattern;
    // Built before the keys are moved into the browser, since a moved list would leave the tree
    // empty.
    browser.tree = redis::redis_key_tree(keys);
    browser.keys = std::move(keys);
    browser.truncated = truncated;
    // The expanded folders pass to the new browser, so a refresh does not close them. The old
    // entry is erased because emplace leaves an existing one in place.
    if (auto old = state.nosql.redis_browsers.find(*db); old != state.nosql.redis_browsers.end()) {
        browser.expanded = std::move(old->second.expanded);
        state.nosql.redis_browsers.erase(old);
    }
    state.nosql.redis_browsers.emplace(*db, std::move(browser));
    redis_key_tree_rows(state, schema);
    // Opens the database so the keys just listed can be seen, also when the scan was asked for
    // while it was collapsed.
    state.schemas[schema].expanded = true;
    set_status_message(state, fmt::format("{} clé(s) dans {} pour {}{}", gathered, name, pattern,
                                          truncated ? fmt::format(" (limite de {} atteinte)", kRedisKeyLimit) : ""));
}

void toggle_key_folder(AppState& state, std::uint8_t db, const std::string& path) {
    auto found = state.nosql.redis_browsers.find(db);
    if (found != state.nosql.redis_browsers.end()) {
        auto& expanded = found->second.expanded;
        // erase returns how many paths it removed: none means the folder was closed, so it is
        // added and thereby opened.
        if (!expanded.erase(path)) {
            expanded.insert(path);
        }
    }
    // Redraws the schema of the current selection, so db must be the database selected there.
    redis_key_tree_rows(state, state.selected_table.first);
}

// Child 0 is the database line itself, so child 1 is the first row and child n is row n - 1. The
// row is returned as a copy and stays usable after the rows are rebuilt, as happens when a folder
// is toggled.
std::optional<std::pair<std::uint8_t, KeyTreeRow>> selected_key_row(const AppState& state) {
    const auto [schema, child] = state.selected_table;
    const auto db = db_of(state, schema);
    if (child == 0 || !db) {
        return std::nullopt;
    }
    const auto found = state.nosql.redis_browsers.find(*db);
    if (found == state.nosql.redis_browsers.end() || child - 1 >= found->second.rows.size()) {
        return std::nullopt;
    }
    return std::pair{*db, found->second.rows[child - 1]};
}

// For MongoDB the child lines are the collection names as they are, with the same shift by one;
// child 0, the database line, gives none.
std::optional<std::pair<std::string, std::string>> selected_collection(const AppState& state) {
    const auto [schema, child] = state.selected_table;
    if (child == 0 || schema >= state.schemas.size() || child - 1 >= state.schemas[schema].tables.size()) {
        return std::nullopt;
    }
    return std::pair{state.schemas[schema].name, state.schemas[schema].tables[child - 1]};
}

// On a database line this folds or unfolds it. On a child it opens a folder, or shows and runs a
// read command for the collection or key.
void open_nosql_item(AppState& state) {
    const auto kind = engine_kind(state);
    const auto [schema, child] = state.selected_table;
    if (schema >= state.schemas.size()) {
        return;
    }
    if (child == 0) {
        auto& entry = state.schemas[schema];
        entry.expanded = !entry.expanded;
        const auto db = db_of(state, schema);
        // Only the first unfolding of a Redis database scans; afterwards its browser is there and
        // the lines are reused.
        if (kind == cfg::DbType::Redis && db && entry.expanded && !state.nosql.redis_browsers.contains(*db)) {
            list_redis_keys(state, "*", schema);
        }
        return;
    }
    if (kind == cfg::DbType::MongoDB) {
        const auto target = selected_collection(state);
        if (!target) {
            return;
        }
        // The name goes in as a quoted argument because one such as my-items would be read as a
        // subtraction in db.my-items. The doubled braces are fmt's escape and come out as {}.
        const std::string text =
            fmt::format("db.getCollection({}).find({{}}).limit(100)", shell_string_literal(target->second));
        show_generated_query(state, text);
        // The scope has to be set before the run, because run_nosql_command reads the database
        // from it.
        set_console_scope(state, target->first);
        run_nosql_command(state, text, std::nullopt);
        return;
    }
    if (kind != cfg::DbType::Redis) {
        return;
    }
    const auto row = selected_key_row(state);
    if (!row) {
        return;
    }
    switch (row->second.kind) {
        case KeyTreeRow::Kind::Folder:
            toggle_key_folder(state, row->first, row->second.path);
            return;
        case KeyTreeRow::Kind::More:
            set_status_message(state, "Trop de clés : affiner le motif avec /");
            return;
        case KeyTreeRow::Kind::Key:
            break;
    }
    // at() finds its entry: selected_key_row has just read the row from this same browser, and
    // nothing changed it since.
    const auto& browser = state.nosql.redis_browsers.at(row->first);
    if (row->second.key_index >= browser.keys.size()) {
        return;
    }
    const auto& info = browser.keys[row->second.key_index];
    // Key bytes always go through the console's quoting: no key can add words to a command.
    const std::string key = redis::quote_cli_arg(info.key);
    using K = redis::RedisType::Kind;
    std::string command;
    // Lists and sorted sets are read by inclusive positions, so 0 to 99 gives at most 100
    // elements. COUNT bounds the entries for a stream but is only a hint for SSCAN. GET and
    // HGETALL read the whole value.
    switch (info.key_type.kind) {
        case K::String: command = fmt::format("GET {}", key); break;
        case K::List: command = fmt::format("LRANGE {} 0 99", key); break;
        case K::Set: command = fmt::format("SSCAN {} 0 COUNT 100", key); break;
        case K::ZSet: command = fmt::format("ZRANGE {} 0 99 WITHSCORES", key); break;
        case K::Hash: command = fmt::format("HGETALL {}", key); break;
        case K::Stream: command = fmt::format("XRANGE {} - + COUNT 100", key); break;
        case K::Other:
            set_status_message(state,
                               fmt::format("Type {} : pas de lecture générique", redis::redis_type_name(info.key_type)));
            return;
    }
    show_generated_query(state, command);
    set_console_scope(state, std::to_string(row->first));
    run_nosql_command(state, command, std::nullopt);
}

// Checks that the selection fits the engine, a database line for Redis and a collection for
// MongoDB, then asks. Nothing is deleted here.
void confirm_nosql_clear(AppState& state) {
    const auto kind = engine_kind(state);
    if (kind == cfg::DbType::Redis) {
        const auto [schema, child] = state.selected_table;
        const auto db = db_of(state, schema);
        if (child != 0 || !db) {
            set_status_message(state, "Sur une base (db0…) : t la vide (FLUSHDB)");
            return;
        }
        open_confirm(state, fmt::format("Vider la base {} (FLUSHDB) ?", state.schemas[schema].name),
                     {"Supprime toutes les clés de la base"}, nosql_action::FlushDb{*db});
    } else if (kind == cfg::DbType::MongoDB) {
        const auto target = selected_collection(state);
        if (!target) {
            set_status_message(state, "Sélectionner une collection");
            return;
        }
        open_confirm(state, fmt::format("Vider la collection {}.{} ?", target->first, target->second),
                     {"Supprime tous ses documents (deleteMany({}))"},
                     nosql_action::ClearCollection{target->first, target->second});
    }
}

void run_nosql_command(AppState& state, const std::string& text,
                       std::optional<std::pair<std::size_t, std::size_t>> range) {
    if (!state.connection) {
        set_status_message(state, kNotConnected);
        return;
    }
    // Works on a local copy of the scope, written back to the tab once the run is over.
    std::string scope = console_scope(state);
    set_status_message(state, "Exécution…");
    state.busy = true;
    std::vector<nosql::NosqlStatementResult> answers;
    // Off the loop, so the screen keeps coming and what is typed meanwhile stays in the
    // editor. Esc stops a Redis command (its connection is closed, which also ends a
    // blocking one on the server); MongoDB's driver cannot interrupt an operation, so
    // there only Ctrl+Q helps, by quitting without waiting for it.
    const bool stoppable = engine_kind(state) == cfg::DbType::Redis;
    const bool stopped = run_engine_work(
        state,
        [&, connection = *state.connection](std::stop_token stop) {
            // The 1000 is the row limit of the run and is repeated in the status text below, so
            // both must change together.
            nosql::NosqlScriptRequest request{range, connection, text, scope, 1000};
            request.stop = std::move(stop);
            answers = nosql::run_nosql_script(std::move(request));
        },
        stoppable);
    state.busy = false;
    // Stored before the answers are looked at, so the tab gets its scope after an empty or failed
    // run too.
    state.query_tabs[state.active_tab].nosql_scope = scope;
    if (answers.empty()) {
        set_status_message(state, stopped ? "Commande annulée" : "Rien à exécuter");
        return;
    }
    // Finds the last success before the first failure. With success, success, failure, kept is the
    // second answer and failed is 2, so the second result is shown together with the error of the
    // third.
    const nosql::NosqlStatementResult* kept = nullptr;
    std::optional<std::size_t> failed;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        if (!answers[i].outcome) {
            failed = i;
            break;
        }
        kept = &answers[i];
    }
    if (kept != nullptr) {
        const auto& grid = *kept->outcome;
        std::string part;
        // Columns tell a read from a write: without any, the number of changed elements is
        // reported instead of rows.
        if (!grid.columns.empty()) {
            part = fmt::format("{} ligne(s){}", grid.rows.size(),
                               grid.truncated ? fmt::format(" (limité à {})", 1000) : "");
        } else {
            part = fmt::format("{} élément(s) modifié(s)", grid.rows_affected);
        }
        const auto elapsed = static_cast<std::uint64_t>(kept->elapsed_ms);
        auto target = kept->edit_target;
        auto note = kept->note;
        // kept points to const, so its position is worked out from the pointer to reach the
        // modifiable answer and move the grid out. The grid is gone from the answer after this,
        // which is why part was written before.
        store_result(state, std::move(*answers[static_cast<std::size_t>(kept - answers.data())].outcome), std::nullopt);
        // Set after store_result, so the target belongs to the result now shown; edits and the
        // value viewer rely on that pairing.
        state.nosql.edit_target = std::move(target);
        std::string done = fmt::format("{} commande(s) exécutée(s) : {} en {} ms", answers.size(), part, elapsed);
        if (note) {
            // Said at once: a value shown as a preview would otherwise look whole.
            done += fmt::format(" — {}", *note);
        }
        // Moved only now, because the status text above still had to read the note.
        state.nosql.read_only_note = std::move(note);
        set_status_message(state, done);
    }
    // Comes after the success message, so the error is the status that remains while the earlier
    // result stays stored.
    if (failed) {
        const std::string& error = answers[*failed].outcome.error();
        // The position is given only when there are several answers: index 1 of 3 reads as 2/3.
        set_status_message(state, answers.size() < 2
                                      ? fmt::format("Erreur : {}", error)
                                      : fmt::format("Erreur (commande {}/{}) : {}", *failed + 1, answers.size(), error));
    }
}

// Runs the whole editor text or the statement at the cursor, asking first when the script has
// destructive commands. Other engines are ignored.
void run_nosql_from_editor(AppState& state, bool at_cursor) {
    const auto kind = engine_kind(state);
    if (kind != cfg::DbType::MongoDB && kind != cfg::DbType::Redis) {
        return;
    }
    if (!state.connection) {
        set_status_message(state, kNotConnected);
        return;
    }
    const auto& tab = state.query_tabs[state.active_tab];
    const std::string text = tab.query;
    std::optional<nosql::ByteRange> range;
    if (at_cursor) {
        // A cursor beyond the text is brought back to its end: 50 in a text of 20 bytes becomes
        // 20.
        const auto cursor = static_cast<std::size_t>(std::min<std::uint64_t>(tab.cursor_position, text.size()));
        range = nosql::nosql_statement_at_cursor(*kind, text, cursor);
        if (!range) {
            set_status_message(state, "Rien à exécuter au curseur");
            return;
        }
    }
    if (trimmed_text(text).empty()) {
        set_status_message(state, "Rien à exécuter");
        return;
    }
    // Looks at the same range that would run, so a destructive statement elsewhere in the editor
    // does not raise a question.
    const auto warnings = nosql::nosql_script_warnings(*kind, text, range);
    if (warnings.empty()) {
        run_nosql_command(state, text, range);
        return;
    }
    std::vector<std::string> lines;
    for (const auto& w : warnings) {
        lines.push_back(fmt::format("{} : {}", w.message, trimmed_text(w.statement)));
    }
    // The action carries the text and range that were examined, so a yes runs exactly what the
    // question described, whatever the editor holds by then.
    open_confirm(state, fmt::format("{} commande(s) destructive(s) : exécuter ?", warnings.size()), std::move(lines),
                 nosql_action::RunScript{range, text});
}

// Shows the selected row as lines of text: the stored document when the result has one, otherwise
// the grid row as JSON.
void open_value_viewer(AppState& state) {
    if (!state.result) {
        set_status_message(state, "Aucun résultat");
        return;
    }
    const std::size_t r = state.result_selected;
    if (r >= state.result->rows.size()) {
        return;
    }
    std::string text;
    std::string title = fmt::format("Ligne {}", r + 1);
    const auto* docs = state.nosql.edit_target ? std::get_if<mongo::DocumentsTarget>(&*state.nosql.edit_target) : nullptr;
    // The row number also indexes the documents, so they must be in the order of the rows. A row
    // beyond them falls through to the JSON of the grid.
    if (docs != nullptr && r < docs->documents.size()) {
        text = mongo::format_shell_value(mongo::BsonValue::from_doc(docs->documents[r]).get(),
                                         mongo::ShellPrintMode::Indented);
        title = fmt::format("Document de {}.{}", docs->database, docs->collection);
    } else {
        // With the replace handler, bytes that are not valid UTF-8 become replacement characters;
        // the default handler would throw on them, and Redis values may hold any bytes.
        text = row_as_json(*state.result, r).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
        if (const auto* key = state.nosql.edit_target ? std::get_if<nosql::RedisKeyTarget>(&*state.nosql.edit_target)
                                                       : nullptr) {
            title = fmt::format("Valeur de {}", redis::display_bytes(key->key));
        }
    }
    ValueViewerState viewer{std::move(title), {}, 0};
    std::size_t start = 0;
    // Splits at each newline and keeps empty lines: "a\nb" gives two lines, a final newline gives
    // a last empty one, and an empty text still gives one line.
    while (true) {
        const auto nl = text.find('\n', start);
        viewer.lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) {
            break;
        }
        start = nl + 1;
    }
    state.nosql.value_viewer = std::move(viewer);
    state.modal = TuiModal::ValueViewer;
}

}  // namespace ql::tui
