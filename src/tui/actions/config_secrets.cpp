#include "tui/actions/config_secrets.hpp"

#include <fmt/format.h>

#include "engine/secrets/secrets.hpp"

namespace ql::tui {

namespace cfg = engine::config;

void start_config_secrets(AppState& state) {
    state.config_secrets =
        cfg::SecretsLoad::start(state.config, [](cfg::AppConfig& config) { return cfg::fill_secrets(config); });
}

void apply_config_secrets(AppState& state) {
    if (!state.config_secrets || !state.config_secrets->ready()) {
        return;
    }
    const auto secrets = std::move(state.config_secrets);
    state.config_secrets.reset();
    const auto* loaded = secrets->wait();
    if (*loaded) {
        // Reading them chose the store: asking now costs nothing.
        state.passwords_in_file = !engine::secrets::secret_store().persistent;
        cfg::merge_secrets(state.config, **loaded);
        // A form opened before the passwords arrived shows none; saved like that it would
        // clear the stored one.
        if (state.modal == TuiModal::EditConnection && state.editing_connection &&
            *state.editing_connection < state.config.connections.size() && state.connection_form.password.empty()) {
            if (const auto& saved = state.config.connections[*state.editing_connection].password) {
                state.connection_form.password = *saved;
            }
        }
        return;
    }
    state.config_load_error = loaded->error();
    set_status_message(state, fmt::format("config.toml could not be read ({}); it will not be saved over",
                                          loaded->error()));
}

}  // namespace ql::tui
