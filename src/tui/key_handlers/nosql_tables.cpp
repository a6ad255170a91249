/*
 * Turns keys in the tables panel of a NoSQL connection into actions on the selected item. A return
 * of true consumes the key even when nothing happened, and false passes it on.
 */
#include "tui/key_handlers/panels.hpp"

#include <fmt/format.h>

#include "tui/key_handlers/plain_keys.hpp"
#include "tui/actions/nosql.hpp"
#include "tui/actions/nosql_dialogs.hpp"

namespace ql::tui {

using term::Key;
using term::KeyEvent;

namespace {

namespace cfg = engine::config;

// The live connection decides; without one, the kind comes from the settings in active_connection,
// and it is empty when neither is set.
std::optional<cfg::DbType> engine_kind(const AppState& state) {
    if (state.connection) {
        return state.connection->db_type();
    }
    return state.active_connection ? std::optional(state.active_connection->db_type) : std::nullopt;
}

}  // namespace

bool handle_nosql_tables_key(AppState& state, const KeyEvent& k) {
    const auto kind = engine_kind(state);
    if (k.code == Key::Enter) {
        open_nosql_item(state);
        return true;
    }
    if (plain_char(k, U' ')) {
        // Space opens an entry whose child index is 0 or a folder row. On other rows it is
        // consumed without effect, unlike Enter, which opens them too.
        const auto [schema, child] = state.selected_table;
        const auto row = selected_key_row(state);
        if (child == 0 || (row && row->second.kind == KeyTreeRow::Kind::Folder)) {
            open_nosql_item(state);
        }
        return true;
    }
    if (k.code == Key::Char && k.ch == U'T' && (k.mods & term::kCtrl) == 0) {
        set_status_message(state, fmt::format("{} : indisponible pour {}", "Vidage par lot",
                                              kind ? fmt::format("{}", *kind) : std::string()));
        return true;
    }
    if (plain_char(k, U't')) {
        if (state.connection) {
            confirm_nosql_clear(state);
        }
        return true;
    }
    if (plain_char(k, U's')) {
        open_index_list(state);
        return true;
    }
    // For other engines, or when the kind is unknown, "/" and "n" are left unused and return
    // false.
    if (kind == cfg::DbType::Redis && plain_char(k, U'/')) {
        open_key_pattern_prompt(state);
        return true;
    }
    if (kind == cfg::DbType::Redis && plain_char(k, U'n')) {
        open_new_key_form(state);
        return true;
    }
    return false;
}

}  // namespace ql::tui
