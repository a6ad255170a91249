/*
 * Builds the front end's state record at start, writes its configuration and consoles back, and
 * answers small questions about the open connection. A load error kept in the state decides
 * whether a later save may touch the file. The console snapshot taken at start is what
 * `autosave_tabs` compares against, and it moves forward only after a successful write there.
 * Engine work goes through a runner held in the state, or runs inline when none is set.
 */
#include "tui/state/app_state.hpp"

#include <fmt/format.h>

#include "engine/services/query_tabs.hpp"

namespace ql::tui {

namespace cfg = ql::engine::config;

AppState new_app_state(cfg::AppConfig config, bool debug, bool no_animations,
                       std::expected<cfg::QueryTabsState, std::string> tabs) {
    AppState state;
    state.config = std::move(config);
    // A file that loaded but holds no tabs also gets the default tab, yet without an error, so
    // later saves still go through.
    if (tabs && !tabs->tabs.empty()) {
        state.query_tabs = std::move(tabs->tabs);
        // The saved index may point past the end: 7 with three tabs becomes 2. The check for empty
        // tabs above keeps `size() - 1` from wrapping.
        state.active_tab = static_cast<std::size_t>(std::min<std::uint64_t>(tabs->active_tab, state.query_tabs.size() - 1));
    } else {
        state.query_tabs = {engine::services::default_query_tab()};
        if (!tabs) {
            state.tabs_load_error = tabs.error();
        }
    }
    state.debug = debug;
    state.no_animations = no_animations;
    // The starting consoles count as already written, so nothing is autosaved until one of them or
    // the active tab changes.
    state.tabs_on_disk = state.query_tabs;
    state.active_tab_on_disk = state.active_tab;
    return state;
}

AppState new_app_state(cfg::AppConfig config, bool debug, bool no_animations) {
    return new_app_state(std::move(config), debug, no_animations, engine::services::load_query_tabs());
}

bool run_engine_work(AppState& state, const std::function<void(std::stop_token)>& job, bool cancellable) {
    if (state.work_runner) {
        return state.work_runner(job, cancellable);
    }
    // A default stop_token can never be asked to stop, so the job runs to its end on this thread
    // and cannot count as cancelled.
    job(std::stop_token{});
    return false;
}

void set_status_message(AppState& state, std::string_view text) { state.status = std::string(text); }

// Discards what these dialogs hold, so an action that still needs their content must take it
// before calling this.
void close_modal(AppState& state) {
    state.modal = TuiModal::None;
    state.editing_connection.reset();
    state.schema_table.reset();
    state.schema_table_name.reset();
    state.schema_stage.reset();
    state.schema_action.reset();
    state.schema_selected = 0;
    state.schema_cursor = 0;
    state.export_state.reset();
    state.import_state.reset();
    state.batch_export.reset();
    state.batch_import.reset();
    state.nosql.confirm.reset();
    state.nosql.value_viewer.reset();
    state.nosql.index_list.reset();
    state.nosql.form.reset();
    state.nosql.transfer.reset();
}

std::expected<void, std::string> save_state_config(const AppState& state) {
    if (state.config_load_error) {
        // A configuration still equal to the default reports success without writing; any
        // difference from it gives the error below.
        if (state.config == cfg::AppConfig{}) {
            return {};  // nothing of this run to lose
        }
        return std::unexpected(fmt::format(
            "the configuration was not saved: config.toml could not be read at start and is left as it was ({})",
            *state.config_load_error));
    }
    // `wait` holds this save up until the secrets are read.
    if (state.config_secrets) {
        // Saved before the secrets came in: they are added, not dropped from the keyring.
        const auto* loaded = state.config_secrets->wait();
        if (!*loaded) {
            return std::unexpected(fmt::format(
                "the configuration was not saved: its passwords could not be read at start ({})", loaded->error()));
        }
        // The merge works on a copy: the state is const here and keeps its configuration without
        // the loaded secrets.
        auto config = state.config;
        cfg::merge_secrets(config, **loaded);
        return cfg::save_config(config);
    }
    return cfg::save_config(state.config);
}

std::expected<void, std::string> save_state_tabs(const AppState& state) {
    if (state.tabs_load_error) {
        // Only the tabs are compared, so an untouched default console is not an error at exit or
        // autosave.
        if (state.query_tabs == std::vector{engine::services::default_query_tab()}) {
            return {};
        }
        return std::unexpected(fmt::format(
            "the consoles were not saved: queries.toml could not be read at start and is left as it was ({})",
            *state.tabs_load_error));
    }
    return engine::services::save_query_tabs(
        cfg::QueryTabsState{state.query_tabs, static_cast<std::uint64_t>(state.active_tab)});
}

bool autosave_tabs(AppState& state, std::chrono::steady_clock::time_point now) {
    // With input at 10.0 s, a call at 10.9 s returns here and one at 11.0 s goes on.
    if (!state.last_input_at || now - *state.last_input_at < kAutosavePause) {
        return false;
    }
    // Cleared before the attempt, so one pause gives one try; after a failure the next try waits
    // for new input.
    state.last_input_at.reset();
    if (state.query_tabs == state.tabs_on_disk && state.active_tab == state.active_tab_on_disk) {
        return false;
    }
    if (auto saved = save_state_tabs(state); !saved) {
        // The same error on a later try leaves the status line alone; a different one replaces it.
        if (state.autosave_error != saved.error()) {
            state.autosave_error = saved.error();
            set_status_message(state, fmt::format("Queries not saved: {}", saved.error()));
        }
        return false;
    }
    // Forgetting the error lets the same failure be reported again if it returns after a good
    // write.
    state.autosave_error.reset();
    state.tabs_on_disk = state.query_tabs;
    state.active_tab_on_disk = state.active_tab;
    return true;
}

std::optional<cfg::DbType> current_engine(const AppState& state) {
    if (state.connection) {
        return state.connection->db_type();
    }
    if (state.active_connection) {
        return state.active_connection->db_type;
    }
    return std::nullopt;
}

bool is_nosql(std::optional<cfg::DbType> engine) {
    // An empty optional equals neither value, so no engine gives false.
    return engine == cfg::DbType::MongoDB || engine == cfg::DbType::Redis;
}

bool result_from_open_connection(const AppState& state) {
    // A result read at serial 3 no longer matches once a reconnect makes it 4, even to the same
    // server. With a serial stored and no connection open the answer is false too.
    return !state.result_connection_serial ||
           (state.connection && *state.result_connection_serial == state.connection_serial);
}

std::string earlier_connection_note(const AppState& state) {
    return fmt::format("Read-only result: it was read through {} before connecting to {}; run the query again",
                       state.result_connection_name, open_connection_name(state));
}

std::string open_connection_name(const AppState& state) {
    return state.active_connection ? state.active_connection->name : std::string("(not connected)");
}

bool results_shown(const AppState& state) {
    return state.result.has_value() || state.connection_error.has_value() || state.connecting;
}

}  // namespace ql::tui
