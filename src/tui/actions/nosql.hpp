// MongoDB and Redis in the terminal: the browser of databases, collections and keys, the
// console run, the confirmation before destructive work and the value viewer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/nosql/nosql.hpp"
#include "tui/state/app_state.hpp"

namespace ql::tui {

inline constexpr std::size_t kRedisKeyLimit = 5000;

void open_nosql_item(AppState& state);
void list_redis_keys(AppState& state, std::string_view pattern, std::size_t schema);
void redis_key_tree_rows(AppState& state, std::size_t schema);
void toggle_key_folder(AppState& state, std::uint8_t db, const std::string& path);
[[nodiscard]] std::optional<std::pair<std::uint8_t, KeyTreeRow>> selected_key_row(const AppState& state);
[[nodiscard]] std::optional<std::pair<std::string, std::string>> selected_collection(const AppState& state);
void confirm_nosql_clear(AppState& state);

void run_nosql_from_editor(AppState& state, bool at_cursor);
void run_nosql_command(AppState& state, const std::string& text, std::optional<std::pair<std::size_t, std::size_t>> range);

// The confirmed emptying of a collection (deleteMany({})) and of a Redis database (FLUSHDB).
void clear_collection(AppState& state, const nosql_action::ClearCollection& target);
void flush_db(AppState& state, std::uint8_t db);
void open_value_viewer(AppState& state);

// `call` with the open connection's MongoDB client, off the loop: keys typed meanwhile act
// on nothing. The driver cannot be stopped part way, so it runs to its end.
template <typename Call>
[[nodiscard]] auto mongo_work(AppState& state, Call&& call)
    -> decltype(call(std::declval<const engine::nosql::mongo::MongoClient&>())) {
    using Result = decltype(call(std::declval<const engine::nosql::mongo::MongoClient&>()));
    if (!state.connection) {
        return std::unexpected(std::string("Not connected"));
    }
    return engine_work(
        state,
        [&, connection = *state.connection](std::stop_token) -> Result {
            auto client = engine::nosql::as_mongo_connection(connection);
            if (!client) {
                return std::unexpected(client.error());
            }
            return call(client->get());
        },
        false);
}

// A collection name as a shell string literal: every quote, backslash and control
// character escaped, so no name can end the literal.
[[nodiscard]] std::string shell_string_literal(std::string_view text);

}  // namespace ql::tui
