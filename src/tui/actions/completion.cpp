/*
 * Builds the console's completion list, keeps it current and puts the chosen item into the query.
 * refresh_completions asks the SQL or the NoSQL engine, shows what is known at once and hands
 * tables with missing columns to request_columns, which loads them in tasks. poll_column_loads
 * later moves the results into the column cache and refreshes an open popup, so columns show up in
 * a second round. A task works on copies and shares only a locked slot with the state, which is
 * changed by the functions that receive it.
 */
#include "tui/actions/completion.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "engine/nosql/mongo/complete.hpp"
#include "engine/nosql/redis/bytes_text.hpp"
#include "engine/services/table_cache.hpp"
#include "engine/sql/completion_scan.hpp"
#include "engine/sql/quoting.hpp"
#include "tui/state/console_scope.hpp"
#include "tui/actions/console.hpp"
#include "tui/state/tree.hpp"

namespace ql::tui {

namespace sql = engine::sql;

namespace {

constexpr std::string_view kLogTarget = "quietLighthouse::tui::columns";

// Folds ASCII letters only; other bytes, such as those of an accented letter in UTF-8, must match
// exactly. The sizes are compared first because std::equal is given no end for b and would read
// past it.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

bool iends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && iequals(text.substr(text.size() - suffix.size()), suffix);
}

// Without an active connection there is no engine to ask, so the double quotes of standard SQL are
// used.
sql::IdentifierQuotes quotes_of(const AppState& state) {
    return state.active_connection ? sql::identifier_quotes(state.active_connection->db_type)
                                   : sql::IdentifierQuotes{'"', '"'};
}

}  // namespace

// Gives "public.users" with a schema and "users" without one. The cache, the running loads and the
// failures are all keyed by this form.
std::string table_key(const sql::TableRef& table) {
    return table.schema ? *table.schema + "." + table.name : table.name;
}

// Tries the exact key, then the same key in another letter case, then, for a table without a
// schema, a cached key that ends in its name. The result is a copy, so it stays valid when the
// cache changes.
std::optional<std::vector<sql::CompletionColumn>> cached_columns_for_table(
    const std::map<std::string, std::vector<sql::CompletionColumn>>& cache, const sql::TableRef& table) {
    const std::string key = table_key(table);
    if (const auto it = cache.find(key); it != cache.end()) {
        return it->second;
    }
    for (const auto& [k, columns] : cache) {
        if (iequals(k, key)) {
            return columns;
        }
    }
    if (!table.schema) {
        for (const auto& [k, columns] : cache) {
            // The dot makes the match start at a whole name: "users" finds "public.users" but not
            // "public.superusers". If two schemas have the table, the first in the map's order
            // wins, so "a.users" comes before "b.users".
            if (iends_with(k, "." + table.name)) {
                return columns;
            }
        }
    }
    return std::nullopt;
}

// Returns without waiting; the columns reach the cache through poll_column_loads. While no schemas
// are listed the table is taken as written, otherwise a table that is not in the list is not asked
// for.
void request_columns(AppState& state, sql::TableRef table) {
    if (!state.schemas.empty()) {
        bool found = false;
        for (const auto& entry : state.schemas) {
            if (table.schema && !iequals(entry.name, *table.schema)) {
                continue;
            }
            const auto t = std::find_if(entry.tables.begin(), entry.tables.end(),
                                        [&](const std::string& name) { return iequals(name, table.name); });
            if (t != entry.tables.end()) {
                // Takes over the listed spelling, and the schema if none was written: "Users"
                // becomes "public.users" when that is the first match. Different spellings of one
                // table thus share a key and a load, and the quoted name below has the right
                // letter case.
                table.schema = entry.name;
                table.name = *t;
                found = true;
                break;
            }
        }
        if (!found) {
            return;
        }
    }
    const std::string key = table_key(table);
    // Completion asks for the same table again at each refresh, so a load starts only if the table
    // is not cached, has not failed before and is not being loaded already. A failed table is left
    // alone until abort_column_tasks clears the failures.
    if (cached_columns_for_table(state.column_cache, table) || state.column_failures.contains(key) ||
        std::any_of(state.column_loads.begin(), state.column_loads.end(),
                    [&](const ColumnLoad& load) { return load.key == key; }) ||
        !state.connection || state.runtime == nullptr) {
        return;
    }
    const auto q = quotes_of(state);
    // Each part is quoted by itself: "public"."users" names a table in a schema, while quotes
    // around the whole would make the dot part of a single name.
    const std::string quoted = table.schema ? sql::quote_identifier(*table.schema, q.open, q.close) + "." +
                                                  sql::quote_identifier(table.name, q.open, q.close)
                                            : sql::quote_identifier(table.name, q.open, q.close);
    // Owned by both the task and the ColumnLoad, so a task that is still running after the load
    // was dropped writes into memory that exists.
    auto slot = std::make_shared<typename decltype(ColumnLoad::slot)::element_type>();
    auto connection = *state.connection;
    auto cache = state.table_cache;
    auto task = state.runtime->spawn([slot, connection, cache, quoted](std::stop_token stop) {
        auto loaded = engine::services::cached_table_columns(connection, cache, quoted, stop);
        std::expected<std::vector<sql::CompletionColumn>, std::string> outcome = std::unexpected(std::string());
        if (loaded) {
            std::vector<sql::CompletionColumn> columns;
            for (const auto& c : *loaded) {
                columns.push_back(sql::CompletionColumn{c.name, c.type_name, std::nullopt, c.is_primary_key});
            }
            outcome = std::move(columns);
        } else {
            outcome = std::unexpected(loaded.error());
        }
        // Locked only for the hand-over; the query has run before this, so the polling side is not
        // held up by it.
        std::lock_guard lock(slot->first);
        slot->second = std::move(outcome);
    });
    state.column_loads.push_back(ColumnLoad{key, std::move(task), std::move(slot)});
}

// Does not wait for a running task. True means that a load ended, whether or not it brought
// columns.
bool poll_column_loads(AppState& state) {
    bool finished = false;
    for (std::size_t i = 0; i < state.column_loads.size();) {
        if (!state.column_loads[i].task.is_finished()) {
            ++i;
            continue;
        }
        ColumnLoad load = std::move(state.column_loads[i]);
        // The index is not advanced after an erase, because the next load has moved into this
        // place: with three loads and the first one finished, the former second is now at 0.
        state.column_loads.erase(state.column_loads.begin() + static_cast<std::ptrdiff_t>(i));
        finished = true;
        // The outer optional is empty if the task ended without writing to its slot; the inner
        // value holds either the columns or the error text.
        std::optional<std::expected<std::vector<sql::CompletionColumn>, std::string>> outcome;
        {
            std::lock_guard lock(load.slot->first);
            outcome = std::move(load.slot->second);
        }
        if (outcome && *outcome) {
            state.column_cache[load.key] = std::move(**outcome);
        } else if (outcome) {
            base::log_warn(kLogTarget, "Failed to load the columns of {}: {}", load.key, outcome->error());
            // Remembered so that request_columns does not repeat a failing query at each refresh.
            state.column_failures.insert(load.key);
        } else {
            base::log_warn(kLogTarget, "Loading the columns of {} stopped: {}", load.key, "the task ended early");
            state.column_failures.insert(load.key);
        }
    }
    // Done after the loop because a refresh can add new loads to the list being walked. A popup
    // that was closed in the meantime stays closed.
    if (finished && state.completion_open) {
        refresh_completions(state);
    }
    return finished;
}

// Clears the cache along with the loads, since the same key can stand for a different table on
// another connection. It also lifts the block on tables that failed.
void abort_column_tasks(AppState& state) {
    for (auto& load : state.column_loads) {
        load.task.abort();
    }
    state.column_loads.clear();
    state.column_cache.clear();
    state.column_failures.clear();
}

void close_completion(AppState& state) {
    state.completion_open = false;
    state.completion_refresh_pending = false;
    state.completion_request.reset();
    state.completions.clear();
    state.completion_index = 0;
}

namespace {

// The console's database as a Redis database number (0 to 255), when it is one.
std::optional<std::uint8_t> scope_db_number(std::string_view scope) {
    // One leading plus sign is dropped, so "+5" and "5" both give 5.
    if (scope.starts_with('+')) {
        scope.remove_prefix(1);
    }
    // At most three digits reach std::stoi, so it cannot overflow or throw: "255" is accepted,
    // "256" is turned down by the last check, and "007" gives 7.
    if (scope.empty() || scope.size() > 3 ||
        !std::all_of(scope.begin(), scope.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const int value = std::stoi(std::string(scope));
    return value <= 255 ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(value)) : std::nullopt;
}

// MongoDB and Redis consoles: the engine's own completion, with the listed databases,
// collections and key names, never SQL keywords.
sql::CompletionOutcome complete_nosql_console(AppState& state, engine::config::DbType engine, const std::string& text,
                                              std::size_t cursor) {
    namespace mongo = engine::nosql::mongo;
    mongo::MongoCompletionSource source;
    source.current_database = console_scope(state);
    if (const auto db = scope_db_number(source.current_database)) {
        // Uses the keys already listed for this database and fetches nothing; without a browser
        // for it no key names are offered.
        if (const auto browser = state.nosql.redis_browsers.find(*db); browser != state.nosql.redis_browsers.end()) {
            for (const auto& key : browser->second.keys) {
                source.redis_keys.push_back(engine::nosql::redis::display_bytes(key.key));
            }
        }
    }
    for (const auto& entry : state.schemas) {
        source.databases.push_back(mongo::KnownDatabase{entry.name, entry.tables});
    }
    const auto& cache = state.column_cache;
    // Holds a reference to the state's cache, so the source must not outlive this call.
    source.columns_of = [&cache](const sql::TableRef& table) { return cached_columns_for_table(cache, table); };
    auto outcome = mongo::complete_nosql(engine, text, cursor, source);
    if (engine != engine::config::DbType::MongoDB) {
        outcome.pending.clear();  // only collections have fields to load
    }
    return outcome;
}

}  // namespace

namespace {

// SQL consoles: keywords, the listed tables and the columns loaded so far.
sql::CompletionOutcome complete_sql_console(const AppState& state, const std::string& text, std::size_t cursor) {
    sql::CompletionSchema schema;
    const auto q = quotes_of(state);
    schema.open_quote = q.open;
    schema.close_quote = q.close;
    for (const auto& entry : state.schemas) {
        // A hidden schema contributes no table names to the list.
        if (is_hidden_schema(state, entry.name)) {
            continue;
        }
        for (const auto& table : entry.tables) {
            schema.table_names.push_back(entry.name + "." + table);
        }
    }
    const auto& cache = state.column_cache;
    schema.columns_of = [&cache](const sql::TableRef& table) { return cached_columns_for_table(cache, table); };
    schema.known_names = state.known_names;
    return sql::complete_sql(text, cursor, schema);
}

}  // namespace

// The active tab must exist; its index is not checked here. Called again after each finished load,
// this ends once the pending tables are either cached or marked as failed.
void refresh_completions(AppState& state) {
    const auto& tab = state.query_tabs[state.active_tab];
    // Keeps the cursor inside the text: position 12 in a query of 8 bytes becomes 8.
    const std::size_t cursor = static_cast<std::size_t>(std::min<std::uint64_t>(tab.cursor_position, tab.query.size()));
    const auto engine = current_engine(state);
    auto outcome = is_nosql(engine) ? complete_nosql_console(state, *engine, tab.query, cursor)
                                    : complete_sql_console(state, tab.query, cursor);
    for (const auto& pending : outcome.pending) {
        request_columns(state, pending);
    }
    state.completions = std::move(outcome.items);
    state.completion_index = 0;
    // An empty list closes the popup, but the request is still recorded with its tab, cursor and
    // text.
    state.completion_open = !state.completions.empty();
    state.completion_refresh_pending = true;
    state.completion_request = CompletionRequest{state.active_tab, cursor, tab.query};
}

void accept_completion(AppState& state) {
    if (!state.completion_open || state.completions.empty()) {
        return;
    }
    // The index is held to the last item. The empty list was excluded above, so the subtraction
    // cannot wrap round.
    const auto item = state.completions[std::min(state.completion_index, state.completions.size() - 1)];
    const auto& tab = state.query_tabs[state.active_tab];
    const std::size_t c = static_cast<std::size_t>(std::min<std::uint64_t>(tab.cursor_position, tab.query.size()));
    const auto engine = current_engine(state);
    const std::size_t w = is_nosql(engine) ? engine::nosql::mongo::nosql_word_start(*engine, tab.query, c)
                                           : sql::completion_word_start(tab.query, c);
    // Replaces the bytes from w up to the cursor c and keeps the rest. With "SELECT na", w = 7 and
    // c = 9, the text "name" gives "SELECT name".
    std::string text = tab.query.substr(0, w) + item.insert_text + tab.query.substr(c);
    replace_active_query(state, std::move(text));
    // Set after the text has been replaced, right behind the inserted part: 7 + 4 = 11 in that
    // example.
    state.query_tabs[state.active_tab].cursor_position = w + item.insert_text.size();
    close_completion(state);
}

}  // namespace ql::tui
