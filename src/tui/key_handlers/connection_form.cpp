/*
 * Edits the connection form key by key and, on Enter, turns it into a connection record that is
 * stored in the configuration and saved. Keys act on the focused field: selectors step through
 * their values, text fields move the cursor or edit, and Tab or the vertical arrows skip fields
 * that the current choices hide. Saving validates before it changes the connection list, so a
 * rejected form stays open with the reason in the status line.
 */
#include "tui/key_handlers/dialogs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "engine/db/azure.hpp"
#include "engine/db/engine_label.hpp"
#include "engine/db/entra_interactive.hpp"
#include "engine/db/url.hpp"
#include "tui/actions/connect.hpp"
#include "tui/actions/folders.hpp"
#include "tui/state/connection_form.hpp"
#include "tui/state/text_edit.hpp"
#include "tui/state/tree.hpp"

namespace ql::tui {

namespace cfg = engine::config;
using cfg::DbType;
using term::Key;

namespace {

// Reuses the read-only lookup; the cast is legitimate because the form passed in is itself
// mutable. Null means that the field holds no text, so callers must check.
std::string* field_text_mut(TuiConnectionForm& form, ConnectionField field) {
    return const_cast<std::string*>(field_text(form, field));
}

bool hidden(const TuiConnectionForm& form, ConnectionField field) {
    return is_form_field_hidden(field, form.db_type, form.azure_auth_method, form.iam);
}

// Wraps at both ends: going back from 0 takes kConnectionFieldCount - 1. The loop ends only
// because some field is visible for every combination of choices, a rule to keep when hiding more
// fields. The cursor lands at the end of the new field's text.
void move_focus(TuiConnectionForm& form, int direction) {
    auto id = static_cast<std::size_t>(form.focus);
    do {
        id = direction > 0 ? (id + 1) % kConnectionFieldCount : (id == 0 ? kConnectionFieldCount : id) - 1;
    } while (hidden(form, static_cast<ConnectionField>(id)));
    form.focus = static_cast<ConnectionField>(id);
    const auto* text = field_text(form, form.focus);
    form.cursor = text != nullptr ? text->size() : 0;
}

// Steps in one direction only, so Left and Right both move to the next method.
void cycle_azure_method(TuiConnectionForm& form) {
    using M = cfg::AzureAuthMethod;
    switch (form.azure_auth_method) {
        case M::Credentials: form.azure_auth_method = M::Interactive; break;
        case M::Interactive: form.azure_auth_method = M::InteractiveBrowser; break;
        case M::InteractiveBrowser: form.azure_auth_method = M::ManagedIdentity; break;
        case M::ManagedIdentity: form.azure_auth_method = M::Credentials; break;
    }
    // Arriving at the browser method empties a tenant of "common", compared without regard to case
    // or surrounding spaces, so " Common " is cleared too. Other tenants are kept.
    if (form.azure_auth_method == M::InteractiveBrowser) {
        std::string tenant = trimmed_text(form.tenant_id);
        std::transform(tenant.begin(), tenant.end(), tenant.begin(), [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        });
        if (tenant == "common") {
            form.tenant_id.clear();
        }
    }
}

void toggle_form_iam(TuiConnectionForm& form) {
    form.iam = !form.iam;
    const std::string user = trimmed_text(form.username);
    // Turning IAM on drops only these two stock administrator names; a user name of one's own
    // stays. Turning it off again does not bring the cleared name back.
    if (form.iam && (user == "root" || user == "postgres")) {
        form.username.clear();
    }
}

// Checks come first, then the list changes, then the save. From form_to_config on, the work is
// done with the record, so closing the dialog does not affect what is stored or reported.
void submit(AppState& state) {
    auto& form = state.connection_form;
    const bool is_new = !state.editing_connection;
    // A MongoDB URI's password moves into the password field (kept in the secret store).
    if (form.db_type == DbType::MongoDB && !trimmed_text(form.uri).empty()) {
        auto split = engine::db::split_uri_password(form.uri);
        if (split.password) {
            form.uri = split.uri;
            // A password typed in its own field wins; the one in the URI is removed from the URI
            // either way.
            if (form.password.empty()) {
                form.password = *split.password;
            }
        }
    }
    auto record = form_to_config(form, is_new);
    if (!record) {
        set_status_message(state, record.error());
        return;
    }
    // Names identify connections (secrets, folders, the last connection): no empty or
    // repeated one.
    for (std::size_t i = 0; i < state.config.connections.size(); ++i) {
        // An empty editing_connection differs from every index, so a new connection is compared
        // with all of them, while an edited one skips only itself and may keep its name.
        if (state.editing_connection != i && state.config.connections[i].name == record->name) {
            set_status_message(state, fmt::format("Une connexion porte déjà ce nom : {}", record->name));
            return;
        }
    }
    // Written at once: a terminal closed from outside must not cost the connection.
    const auto saved_message = [&](std::string message) {
        // Writes state.config as it is now, so this must be called after the list has been
        // changed. A failed save takes precedence over the note about where the password is kept.
        const auto failed = save_config_reporting(state);
        if (failed) {
            message = fmt::format("{} — {}", message, *failed);
        } else if (record->password && state.passwords_in_file == true) {
            const auto path = cfg::config_file_path();
            message = fmt::format("{} — no keyring: its password is kept in {} (mode 0600)", message,
                                  path ? path->string() : std::string("config.toml"));
        }
        set_status_message(state, message);
    };
    if (is_new) {
        cfg::push_connection(state.config.connections, *record);
        close_modal(state);
        saved_message(fmt::format("Added connection: {}", record->name));
        return;
    }
    const std::size_t index = *state.editing_connection;
    // A copy, not a reference: the slot is overwritten two lines below, and old_name must still
    // give the former name to the comparisons that follow.
    const cfg::ConnectionConfig old = state.config.connections[index];
    const std::string& old_name = old.name;
    state.config.connections[index] = *record;
    // A browser sign-in cached under the old key would otherwise stay in the keyring for good.
    if (engine::db::sign_in_key_changed(old, *record)) {
        // Runs after the slot holds the new record, so the search for remaining users of the
        // sign-in sees the updated list.
        engine::db::forget_sign_in_if_unused(old, state.config.connections);
    }
    // The open connection is found by its former name and takes over only labels and display
    // settings; edited connection settings are not copied into it.
    if (state.active_connection && state.active_connection->name == old_name) {
        state.active_connection->name = record->name;
        state.active_connection->folder = record->folder;
        state.active_connection->hidden_schemas = record->hidden_schemas;
    }
    bool cancelled = false;
    // An attempt under way is cancelled only when same_connection finds the old and new settings
    // different; otherwise it carries on.
    if (state.connect_attempt && state.connect_attempt->config.name == old_name &&
        !same_connection(state.connect_attempt->config, *record)) {
        cancelled = cancel_connect(state);
    }
    close_modal(state);
    saved_message(cancelled ? fmt::format("Updated connection: {} (connexion en cours annulée)", record->name)
                            : fmt::format("Updated connection: {}", record->name));
}

}  // namespace

void handle_connection_form_key(AppState& state, const term::KeyEvent& k) {
    auto& form = state.connection_form;
    std::string* text = field_text_mut(form, form.focus);
    if (text != nullptr) {
        // One cursor serves all text fields, and a text can shrink without the cursor following,
        // so it is brought back into range before any use.
        form.cursor = std::min(form.cursor, text->size());
    }
    const auto step = [&](int direction) {
        switch (form.focus) {
            case ConnectionField::Flavor: cycle_flavor(form, direction); break;
            case ConnectionField::Engine: {
                const int n = 7;
                // Adding n keeps the remainder from going negative: Left on engine 0 gives (0 - 1
                // + 7) % 7 = 6. The TLS mode does the same with 5. Both counts must match their
                // enums.
                const int next = (static_cast<int>(form.db_type) + direction + n) % n;
                set_form_engine(form, static_cast<DbType>(next));
                break;
            }
            case ConnectionField::AzureMethod: cycle_azure_method(form); break;
            case ConnectionField::AuthSelector: toggle_form_iam(form); break;
            case ConnectionField::TlsMode:
                form.ssl_mode = static_cast<cfg::SslMode>((static_cast<int>(form.ssl_mode) + direction + 5) % 5);
                break;
            default:
                if (text != nullptr) {
                    form.cursor = direction < 0 ? prev_boundary(*text, form.cursor) : next_boundary(*text, form.cursor);
                }
                break;
        }
    };
    switch (k.code) {
        case Key::Esc:
            close_modal(state);
            set_status_message(state, "Cancelled");
            return;
        case Key::Enter:
            // A URI that already filled the form (a MongoDB URI stays in its field) is
            // not read again: the second Enter saves.
            if (form.focus == ConnectionField::Uri && !trimmed_text(form.uri).empty() && form.filled_from_uri != form.uri) {
                // Whether the URL is accepted or not, this Enter saves nothing, which leaves the
                // user a chance to look at the filled fields.
                if (auto error = apply_url_to_form(form)) {
                    set_status_message(state, *error);
                } else {
                    set_status_message(state, "Champs remplis depuis l'URL");
                }
                return;
            }
            submit(state);
            return;
        case Key::Tab:
        case Key::Down: move_focus(form, 1); return;
        case Key::BackTab:
        case Key::Up: move_focus(form, -1); return;
        case Key::Left: step(-1); return;
        case Key::Right: step(1); return;
        case Key::Char:
            // The port takes digits only; selectors take no text.
            if (form.focus == ConnectionField::Port && (k.ch < U'0' || k.ch > U'9')) {
                return;
            }
            // Editing keys such as Backspace arrive through default, so the digit rule does not
            // block them on the port.
            [[fallthrough]];
        default:
            if (text != nullptr) {
                (void)edit_line(*text, form.cursor, k);
            }
            return;
    }
}

}  // namespace ql::tui
