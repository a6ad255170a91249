/*
 * Fills the connection form and switches the modal to it, either blank or from a saved entry of
 * the configuration. Both paths keep three things in step: the form's fields, the modal kind, and
 * editing_connection, which holds the edited entry's index or nothing for a new one. The
 * configuration itself is only read here.
 */
#include "tui/actions/connection_form.hpp"

#include <string>
#include <utility>

namespace ql::tui {

namespace cfg = engine::config;
using cfg::DbType;

void open_new_connection(AppState& state) {
    state.connection_form = TuiConnectionForm{};
    // A selected folder wins over the selected connection's folder; with neither, the new
    // connection starts without one.
    if (state.selected_folder) {
        state.connection_form.folder = state.selected_folder;
    } else if (state.selected_connection < state.config.connections.size()) {
        state.connection_form.folder = state.config.connections[state.selected_connection].folder;
    }
    state.editing_connection.reset();
    state.modal = TuiModal::NewConnection;
}

void open_edit_connection(AppState& state, std::size_t index) {
    // A stale index leaves the form and the modal untouched.
    if (index >= state.config.connections.size()) {
        return;
    }
    const auto& c = state.config.connections[index];
    TuiConnectionForm f;
    f.name = c.name;
    f.database = c.database;
    f.hidden_schemas = c.hidden_schemas;
    f.host = c.host.value_or("");
    f.username = c.username.value_or("");
    f.password = c.password.value_or("");
    f.azure_client_id = c.azure_client_id.value_or("");
    f.auth_source = c.auth_source.value_or("");
    f.port = c.port ? std::to_string(*c.port) : std::string();
    f.uri = c.db_type == DbType::MongoDB ? c.uri.value_or("") : std::string();
    f.ssl_ca = c.ssl_ca ? c.ssl_ca->string() : std::string();
    f.azure_auth_method = c.azure_auth_method.value_or(cfg::AzureAuthMethod::Credentials);
    // Relies on azure_auth_method being filled just above: with no saved tenant,
    // InteractiveBrowser shows an empty field and the other methods show "common".
    f.tenant_id = c.tenant_id.value_or(f.azure_auth_method == cfg::AzureAuthMethod::InteractiveBrowser ? "" : "common");
    f.ssl_mode = c.ssl_mode.value_or(cfg::SslMode::Prefer);
    f.flavor = c.flavor;
    f.color = c.color;
    f.folder = c.folder;
    f.db_type = c.db_type;
    f.iam = (c.db_type == DbType::Postgres || c.db_type == DbType::MySQL) && c.db_auth == cfg::DbAuth::GcpIam;
    f.focus = ConnectionField::Name;
    f.cursor = f.name.size();
    state.connection_form = std::move(f);
    state.editing_connection = index;
    state.modal = TuiModal::EditConnection;
}

}  // namespace ql::tui
