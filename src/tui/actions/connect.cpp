/*
 * Opens, cancels and replaces the terminal's database connection, and lists what it contains.
 * start_connect runs an attempt in a task that leaves its outcome in a shared, locked slot;
 * poll_connect picks it up once the task has ended and passes it to apply_connect_outcome, which
 * swaps the connections and calls refresh_tables. Sign-in prompts arrive through a channel and
 * change the state only when drain_sign_in_prompts is called. The busy and connecting flags are
 * set at the start and cleared by the outcome or by a cancel.
 */
#include "tui/actions/connect.hpp"

#include <map>
#include <variant>

#include <fmt/format.h>

#include "base/log.hpp"
#include "engine/nosql/nosql.hpp"
#include "engine/nosql/redis/commands.hpp"
#include "engine/ops/schema.hpp"
#include "engine/db/entra_interactive.hpp"
#include "tui/actions/completion.hpp"
#include "tui/actions/folders.hpp"
#include "tui/state/tree.hpp"

namespace ql::tui {

namespace cfg = engine::config;

bool same_connection(const cfg::ConnectionConfig& a, const cfg::ConnectionConfig& b) { return a == b; }

namespace {

// Also used to recognise the message later: drain_sign_in_prompts compares the status with this
// text before clearing it, so both places must build it here.
std::string sign_in_started_text(std::string_view connection) {
    return fmt::format("Connexion Azure AD à {} : ouvre ce lien dans un navigateur (Échap pour annuler)", connection);
}

}  // namespace

// The notifier stays registered with the engine and can outlive the state, so it holds the channel
// weakly: once the state has dropped the channel, a prompt is discarded. Calling this again
// replaces both the notifier and the channel.
void install_sign_in_notifier(AppState& state) {
    auto channel = std::make_shared<base::Channel<engine::db::SignInPrompt>>();
    std::weak_ptr<base::Channel<engine::db::SignInPrompt>> weak = channel;
    engine::db::set_sign_in_notifier([weak](engine::db::SignInPrompt prompt) {
        if (auto receiver = weak.lock()) {
            receiver->sender().send(std::move(prompt));
        }
    });
    state.sign_in_receiver = std::move(channel);
}

void drain_sign_in_prompts(AppState& state) {
    if (!state.sign_in_receiver) {
        return;
    }
    for (auto& prompt : state.sign_in_receiver->drain()) {
        std::visit(
            [&](auto& p) {
                using T = std::decay_t<decltype(p)>;
                // A sign-in that starts shows its message and keeps the link in the notice.
                if constexpr (std::is_same_v<T, engine::db::SignInStarted>) {
                    set_status_message(state, sign_in_started_text(p.connection));
                    state.sign_in_notice = SignInNotice{p.connection, std::move(p.url)};
                } else if constexpr (std::is_same_v<T, engine::db::SignInFinished>) {
                    // A finished sign-in clears only its own notice, so the link of another
                    // connection stays on screen. The return leaves the visitor, not the loop, and
                    // the next prompt is still handled.
                    if (!state.sign_in_notice || state.sign_in_notice->connection != p.connection) {
                        return;
                    }
                    state.sign_in_notice.reset();
                    if (state.connect_attempt) {
                        set_status_message(state, fmt::format("Connecting to {}...", state.connect_attempt->config.name));
                    } else if (state.status == sign_in_started_text(p.connection)) {
                        // Clears the status only if it still shows the sign-in text; a newer
                        // message is kept.
                        set_status_message(state, "");
                    }
                } else {
                    base::log_warn("quietLighthouse::tui::connect", "{}: {}", p.connection, p.message);
                    if (state.connect_attempt) {
                        // Kept aside during an attempt, because the messages of a successful
                        // connect would overwrite it. apply_connect_outcome appends it to the
                        // final status.
                        state.sign_in_note = std::move(p.message);
                    } else {
                        set_status_message(state, p.message);
                    }
                }
            },
            prompt);
    }
}

void start_connect(AppState& state) {
    if (state.selected_connection >= state.config.connections.size()) {
        set_status_message(state, "No connections configured. Press 'n' to add one.");
        return;
    }
    // A copy, since the list can be edited or reordered while the attempt runs.
    const cfg::ConnectionConfig config = state.config.connections[state.selected_connection];
    // Asking again for the connection being opened changes nothing. If its settings were edited
    // meanwhile the two differ, and a new attempt replaces the running one.
    if (state.connect_attempt && same_connection(state.connect_attempt->config, config)) {
        return;
    }
    if (state.connect_attempt) {
        state.connect_attempt->task.abort();
        state.connect_attempt.reset();
        state.sign_in_notice.reset();
    }
    set_status_message(state, fmt::format("Connecting to {}...", config.name));
    state.busy = true;
    state.connecting = true;
    state.connection_error.reset();
    // Shared by the task and the attempt, so the task can still write to it after the attempt has
    // been dropped.
    auto slot = std::make_shared<ConnectSlot>();
    base::TaskHandle task;
    if (state.runtime != nullptr) {
        base::Runtime* runtime = state.runtime;
        // Captures copies, including its own hold on the secrets: apply_config_secrets may clear
        // the state's pointer while this task is still waiting.
        task = runtime->spawn([slot, config, runtime, secrets = state.config_secrets](std::stop_token stop) {
            cfg::ConnectionConfig with_secrets = config;
            if (secrets) {
                // Asked for before the keyring answered at start: its password comes first.
                const auto* loaded = secrets->wait(stop);
                // No secrets came, as when the task is told to stop. The slot stays empty, which
                // poll_connect reports as an error if the attempt is still there.
                if (loaded == nullptr) {
                    return;
                }
                if (!*loaded) {
                    std::lock_guard lock(slot->mutex);
                    slot->outcome = std::unexpected(loaded->error());
                    return;
                }
                // Merged into the task's own copy; the attempt keeps the configuration it was
                // started with.
                cfg::merge_secrets(with_secrets, **loaded);
            }
            auto connected = engine::db::connect(std::nullopt, with_secrets, stop, *runtime);
            std::expected<engine::db::DbConnection, std::string> outcome =
                connected ? std::expected<engine::db::DbConnection, std::string>(std::move(*connected))
                          : std::unexpected(connected.error().text);
            if (stop.stop_requested() && outcome) {
                // Nobody waits for this attempt any more: close what it opened.
                engine::db::close_connection(std::move(*outcome));
                return;
            }
            // The lock covers only the hand-over, not the connecting, so a cancel does not have to
            // wait for the server.
            std::lock_guard lock(slot->mutex);
            slot->outcome = std::move(outcome);
        });
    }
    state.connect_attempt = ConnectAttempt{config, std::move(task), std::move(slot)};
}

// Returns false and changes nothing when no attempt is running, so a caller can tell whether there
// was something to cancel.
bool cancel_connect(AppState& state) {
    if (!state.connect_attempt) {
        return false;
    }
    auto attempt = std::move(*state.connect_attempt);
    state.connect_attempt.reset();
    attempt.task.abort();
    // A connection that arrived before the abort is closed here; one that arrives later
    // is closed by the task itself.
    std::optional<std::expected<engine::db::DbConnection, std::string>> late;
    if (attempt.slot) {
        std::lock_guard lock(attempt.slot->mutex);
        late = std::move(attempt.slot->outcome);
        // Moving from an optional leaves it engaged, so it is emptied explicitly; the slot then no
        // longer claims to hold a connection. Closing happens after the lock is released.
        attempt.slot->outcome.reset();
    }
    if (late && *late) {
        engine::db::close_connection(std::move(**late));
    }
    state.busy = false;
    state.connecting = false;
    state.sign_in_notice.reset();
    state.sign_in_note.reset();
    set_status_message(state, "Connexion annulée");
    return true;
}

// Does not block, so it can be called again and again. True means that an attempt has ended, with
// a connection or with an error, and that its outcome has been applied.
bool poll_connect(AppState& state) {
    if (!state.connect_attempt || !state.connect_attempt->task.is_finished()) {
        return false;
    }
    auto attempt = std::move(*state.connect_attempt);
    state.connect_attempt.reset();
    std::optional<std::expected<engine::db::DbConnection, std::string>> outcome;
    if (attempt.slot) {
        std::lock_guard lock(attempt.slot->mutex);
        outcome = std::move(attempt.slot->outcome);
        attempt.slot->outcome.reset();
    }
    if (!outcome) {
        // An empty slot becomes an ordinary failure, so the busy and connecting flags are cleared
        // instead of staying set.
        outcome = std::unexpected(std::string("the connection task ended without an outcome"));
    }
    apply_connect_outcome(state, attempt.config, std::move(*outcome));
    return true;
}

// A failure leaves the connection that was open before in place. A success closes it and resets
// what belonged to it before the new tables are listed.
void apply_connect_outcome(AppState& state, const cfg::ConnectionConfig& config,
                           std::expected<engine::db::DbConnection, std::string> outcome) {
    if (!outcome) {
        state.sign_in_note.reset();
        // An error text can quote the connection URL, so passwords are taken out before it is
        // shown and kept.
        const std::string text = fmt::format("Connection failed: {}", without_url_passwords(outcome.error()));
        set_status_message(state, text);
        state.connection_error = text;
        state.busy = false;
        state.connecting = false;
        return;
    }
    // No column task of the old connection may outlive it.
    abort_column_tasks(state);
    if (state.connection) {
        auto old = std::move(*state.connection);
        // The state lets go of the old connection before it is closed, so it does not hold one
        // that is being closed.
        state.connection.reset();
        engine::db::close_connection(std::move(old));
    }
    state.connection = std::move(*outcome);
    // The current result now belongs to an earlier connection: it stays, read-only.
    ++state.connection_serial;
    state.connection_error.reset();
    // Reconnecting under the same name keeps the database chosen in each tab; under another name
    // that choice is dropped, since it was made on a different connection.
    if (!state.active_connection || state.active_connection->name != config.name) {
        for (auto& tab : state.query_tabs) {
            tab.nosql_scope.reset();
        }
    }
    // Must follow the comparison above: set earlier, the names would match and the tabs would keep
    // their old choice.
    state.active_connection = config;
    // Browsers, dialogs and the edit target belonged to the old server.
    state.nosql = NosqlState{};
    set_status_message(state, fmt::format("Connected to {}", config.name));
    refresh_tables(state);
    if (state.sign_in_note) {
        // Comes after refresh_tables, which writes its own status. The note is joined to that
        // text, as in "Loaded 3 schemas, 12 tables — note".
        set_status_message(state, fmt::format("{} \u2014 {}", state.status, *state.sign_in_note));
        state.sign_in_note.reset();
    }
    state.busy = false;
    state.connecting = false;
}

// Drops the cached columns and key lists first, so that nothing from before the refresh is
// offered. Without a connection it stops there.
void refresh_tables(AppState& state) {
    abort_column_tasks(state);
    // Listed keys may have changed on the server: each database is listed again on demand.
    state.nosql.redis_browsers.clear();
    if (!state.connection) {
        return;
    }
    const auto kind = current_engine(state);
    // Carries both answers out of the background work. key_counts stays empty for engines other
    // than Redis and when the counts could not be read.
    struct Listing {
        std::expected<std::vector<engine::ops::TableGroup>, std::string> groups;
        std::optional<std::map<std::uint8_t, std::uint64_t>> key_counts;
    };
    // Off the loop, like a console run: a catalogue that waits on a lock can be left with
    // Esc, and keys typed meanwhile act on nothing. MongoDB's listing cannot be stopped.
    auto listing = engine_work_value(
        state,
        [connection = *state.connection, kind](std::stop_token stop) {
            Listing out{engine::ops::list_tables(connection, stop), std::nullopt};
            if (out.groups && kind == cfg::DbType::Redis) {
                // Key counts for the databases nobody opened yet; without them the rows show none.
                if (auto handle = engine::nosql::as_redis_connection(connection)) {
                    if (auto counts = engine::nosql::redis::redis_info(*handle, stop)) {
                        out.key_counts = std::move(*counts);
                    }
                }
            }
            return out;
        },
        kind != cfg::DbType::MongoDB);
    // Work that gave no value is turned into a listing error, so the check below covers both
    // cases.
    if (!listing) {
        listing.emplace(Listing{std::unexpected(std::string(kNotStarted)), std::nullopt});
    }
    auto& listed = listing->groups;
    if (!listed) {
        set_status_message(state, fmt::format("Failed to fetch tables: {}", without_url_passwords(listed.error())));
        // Leaves before the schema list is cleared, so a failed listing does not empty the tree.
        return;
    }
    state.schemas.clear();
    std::size_t tables = 0;
    for (auto& group : *listed) {
        // Counted before the tables are moved out of the group on the next line.
        tables += group.tables.size();
        state.schemas.push_back(SchemaEntry{std::move(group.name), std::move(group.tables), false});
    }
    state.tables_scroll = 0;
    const auto visible = visible_schemas(state);
    // Starts at the first visible schema, which need not be the first listed: if schema 0 is
    // hidden and 1 is not, the selection is {1, 0}. With none visible it falls back to {0, 0}.
    state.selected_table = {visible.empty() ? 0 : visible.front().index, 0};
    if (kind == cfg::DbType::Redis) {
        state.nosql.redis_key_counts = std::move(listing->key_counts);
    }
    if (kind == cfg::DbType::MongoDB) {
        set_status_message(state, fmt::format("{} base(s), {} collection(s)", state.schemas.size(), tables));
    } else if (kind == cfg::DbType::Redis) {
        set_status_message(state,
                           fmt::format("{} base(s) : Entrée sur une base pour lire ses clés", state.schemas.size()));
    } else {
        set_status_message(state, fmt::format("Loaded {} schemas, {} tables", state.schemas.size(), tables));
    }
}

// The connection leaves the list in memory first and the file is saved last, so a failed save is
// added to the message but does not bring the entry back.
void delete_selected_connection(AppState& state) {
    const std::size_t index = state.selected_connection;
    if (index >= state.config.connections.size()) {
        return;
    }
    // The name and the entry are copied because erasing shifts the later entries into this place.
    const std::string name = state.config.connections[index].name;
    if (state.connect_attempt && state.connect_attempt->config.name == name) {
        cancel_connect(state);
    }
    const auto removed = state.config.connections[index];
    state.config.connections.erase(state.config.connections.begin() + static_cast<std::ptrdiff_t>(index));
    // Called after the erase, so the list it is given holds only the connections that remain.
    engine::db::forget_sign_in_if_unused(removed, state.config.connections);
    // Deleting the last of three moves the selection from 2 to 1. Deleting an earlier one keeps
    // the index, which then points at the entry that followed.
    if (state.selected_connection > 0 && state.selected_connection >= state.config.connections.size()) {
        --state.selected_connection;
    }
    const auto rows = connection_tree_rows(state);
    if (!rows.empty()) {
        // The rows have changed with the list, so the tree's selection is set again from the
        // connection now selected.
        select_tree_row(state, rows[find_tree_row(state, rows)]);
    }
    const auto failed = save_config_reporting(state);
    const std::string message = fmt::format("Deleted connection: {}", name);
    set_status_message(state, failed ? fmt::format("{} — {}", message, *failed) : message);
}

}  // namespace ql::tui
