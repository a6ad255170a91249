// Sign-in state, keys and the values kept under them.
#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "base/text.hpp"
#include "engine/db/entra_interactive.hpp"
#include "engine/sql/scan_chars.hpp"

namespace ql::engine::db {

namespace {
constexpr std::string_view LOG_TARGET = "quietLighthouse::engine::db::entra_interactive";
using sql::scan::trim_white_space;

// The tenant part of a key, in lower case. When the tenant is DEFAULT_TENANT and the authority is
// one of the known login hosts, "@host" is added, so that default sign-ins at two different hosts
// get different keys.
[[nodiscard]] std::string tenant_component(const SignInParams& params) {
    std::string t = unicode_lower(params.tenant);
    if (t == DEFAULT_TENANT && params.authority.size() >= 8 && params.authority.starts_with("https://")) {
        const std::string_view rest = std::string_view(params.authority).substr(8);
        for (const auto& row : KNOWN_LOGIN_HOSTS) {
            if (equals_ascii_ci(rest, row.canonical)) {
                return fmt::format("{}@{}", DEFAULT_TENANT, row.canonical);
            }
        }
    }
    return t;
}

// Joins the parts as "entra:tenant:client:hint". Client and hint are lower-cased, so spelling them
// in another case finds the same entry; a missing hint becomes "-". Tenant "contoso" with client
// "APP" and no hint gives "entra:contoso:app:-".
[[nodiscard]] std::string key_of(std::string_view tenant_part, const SignInParams& params) {
    return fmt::format("entra:{}:{}:{}", tenant_part, unicode_lower(params.client_id),
                       params.login_hint ? unicode_lower(*params.login_hint) : std::string("-"));
}

void push_unique(std::vector<std::string>& keys, std::string key) {
    if (std::ranges::find(keys, key) == keys.end()) {
        keys.push_back(std::move(key));
    }
}
}  // namespace

// Waits until nobody holds the key or a stop is requested. False means the lock was not taken, so
// the caller must not call unlock(). A free lock is taken even if the stop was already requested,
// because the condition is tested once more before giving up.
bool KeyLock::lock(const std::stop_token& stop) {
    std::unique_lock guard(mutex_);
    if (!released_.wait(guard, stop, [this] { return !held_; })) {
        return false;
    }
    held_ = true;
    return true;
}

void KeyLock::unlock() {
    {
        std::lock_guard guard(mutex_);
        held_ = false;
    }
    // Notified after the mutex is released, so the woken thread does not block on it at once. One
    // waiter is enough, since only one can take the lock.
    released_.notify_one();
}

EntraState& entra_state() {
    // Process-wide by design: sign-ins outlive the connect that made them.
    static EntraState state;
    return state;
}

// Finds or creates the KeyLock of a key inside one with() call, so that callers of the same key
// share one object. It is returned unlocked: the caller still has to call lock(). The shared
// pointer keeps it alive independently of the map.
std::shared_ptr<KeyLock> lock_sign_in_for_key(EntraState& state, std::string_view key) {
    return state.key_locks.with([&](auto& map) {
        auto it = map.find(key);
        if (it == map.end()) {
            it = map.emplace(std::string(key), std::make_shared<KeyLock>()).first;
        }
        return it->second;
    });
}

std::string unicode_lower(std::string_view text) {
    return base::unicode_lower(text);
}

std::string sign_in_key(const SignInParams& params) {
    return key_of(tenant_component(params), params);
}

// Recognises both forms made by tenant_component, with and without a host. The closing ":" or "@"
// keeps a tenant such as "organizations2" from matching.
bool is_organizations_sign_in_key(std::string_view key) noexcept {
    return key.starts_with("entra:organizations:") || key.starts_with("entra:organizations@");
}

// Key for a connection without a tenant of its own: "auto:" and the server host stand where the
// tenant would be, as in "entra:auto:sql1:app:-". The port is not part of it, so two ports of one
// host share the key.
std::string automatic_key(const config::ConnectionConfig& config, const SignInParams& params) {
    return key_of(unicode_lower(fmt::format("auto:{}", server_address(config).host)), params);
}

std::optional<std::string> connection_sign_in_key(const config::ConnectionConfig& config) {
    const auto params = sign_in_params(config);
    if (!params) {
        return std::nullopt;
    }
    return fixed_tenant(config) ? sign_in_key(*params) : automatic_key(config, *params);
}

// Puts "tid:" behind the prefix, so "entra:contoso:app:-" becomes "entra:tid:contoso:app:-". The
// value kept there cannot collide with the sign-in kept under the key itself.
std::string tenant_entry_key(std::string_view key) {
    if (key.starts_with("entra:")) {
        key.remove_prefix(6);
    }
    return fmt::format("entra:tid:{}", key);
}

// Trims the host and drops one final dot, so "sql1." and "sql1" are the same server. Case is kept
// here; automatic_key lowers it itself. A missing host gives an empty string.
ServerAddress server_address(const config::ConnectionConfig& config) {
    std::string_view host = config.host ? trim_white_space(*config.host) : std::string_view{};
    if (host.ends_with('.')) {
        host.remove_suffix(1);
    }
    return ServerAddress{std::string(host), config.port.value_or(1433)};
}

std::string server_address_key(std::string_view host, std::uint16_t port) {
    return fmt::format("{}:{}", host, port);
}

// A tenant made only of white space counts as none, which sends the connection down the automatic
// path.
std::optional<std::string> fixed_tenant(const config::ConnectionConfig& config) {
    if (!config.tenant_id) {
        return std::nullopt;
    }
    const std::string_view t = trim_white_space(*config.tenant_id);
    return t.empty() ? std::nullopt : std::optional<std::string>(std::string(t));
}

// Compares GUIDs only: two equal tenant names still give false, as does a missing second value.
bool same_tenant_guid(std::string_view tenant, const std::optional<std::string>& other) noexcept {
    return is_guid(tenant) && other && equals_ascii_ci(tenant, *other);
}

// True when the connection had a sign-in key and now has another or none. A connection that only
// gains a sign-in gives false, since nothing was kept for it before.
bool sign_in_key_changed(const config::ConnectionConfig& before, const config::ConnectionConfig& after) {
    const auto old_key = connection_sign_in_key(before);
    if (!old_key) {
        return false;
    }
    const auto new_key = connection_sign_in_key(after);
    return !new_key || *new_key != *old_key;
}

// A keyring failure is logged and then looks like a missing entry, so callers cannot tell the two
// apart.
std::optional<std::string> read_entra_sign_in(secrets::SecretStore& store, std::string_view key) {
    auto value = store.get(key);
    if (!value) {
        base::log_warn(LOG_TARGET, "Could not read the Entra ID sign-in from the keyring: {}", value.error());
        return std::nullopt;
    }
    return std::move(*value);
}

void keep_entra_sign_in(secrets::SecretStore& store, std::string_view key, std::string_view value) {
    if (auto done = store.set(key, value); !done) {
        base::log_warn(LOG_TARGET, "Could not keep the Entra ID sign-in in the keyring: {}", done.error());
    }
}

void delete_entra_refresh_token(secrets::SecretStore& store, std::string_view key) {
    if (auto done = store.remove(key); !done) {
        base::log_warn(LOG_TARGET, "Could not delete the Entra ID refresh token from the keyring: {}",
                       done.error());
    }
}

// Looks in memory first and reads the keyring only on a miss. An empty kept value counts as no
// sign-in. Expiry is not looked at.
bool read_sign_in_cached(const SignInEnv& env, std::string_view key) {
    if (env.state->tokens.get(key)) {
        return true;
    }
    const auto kept = read_entra_sign_in(*env.secrets, key);
    return kept && !kept->empty();
}

std::string remember_sign_in(const SignInEnv& env, std::string_view key, const EntraTokens& tokens) {
    if (tokens.refresh_token) {
        // set() writes the new value before it drops any surplus old chunks, so a crash
        // in between leaves a readable refresh token.
        keep_entra_sign_in(*env.secrets, key, *tokens.refresh_token);
    }
    // Done whether or not the keyring write worked, so the sign-in stays usable in this process.
    // An answer without a refresh token leaves the keyring entry as it was.
    env.state->tokens.put(key, tokens);
    return tokens.access_token;
}

// The key of the configured parameters comes first, then those of tenants learned for this server,
// without duplicates. A fixed tenant needs no more than the first.
std::vector<std::string> sign_in_keys_of_connection(const config::ConnectionConfig& config,
                                                    EntraState& state) {
    std::vector<std::string> keys;
    const auto params = sign_in_params(config);
    if (!params) {
        return keys;
    }
    keys.push_back(sign_in_key(*params));
    if (fixed_tenant(config)) {
        return keys;
    }
    const ServerAddress address = server_address(config);
    if (const auto known = state.server_authorities.get(server_address_key(address.host, address.port));
        known && known->info) {
        if (auto p = entra_authority(config, known->info)) {
            push_unique(keys, sign_in_key(*p));
        }
    }
    // Tenants are noted under the automatic key, so the lookup must build it from the same
    // unresolved params.
    if (const auto noted = state.noted_tenants.get(automatic_key(config, *params))) {
        if (auto p = resolve_authority(config, *noted)) {
            push_unique(keys, sign_in_key(*p));
        }
    }
    return keys;
}

// Unlike sign_in_keys_of_connection, this adds the key of the configured parameters only when a
// candidate tenant vouches for it. A null reader limits the search to memory. The result may hold
// a key twice when two sources name the same tenant.
std::vector<std::string> sign_in_keys_with_tenants(const config::ConnectionConfig& config, EntraState& state,
                                                   const KeyringReader* reader) {
    std::vector<std::string> keys;
    const auto params = sign_in_params(config);
    if (!params) {
        return keys;
    }
    if (fixed_tenant(config)) {
        keys.push_back(sign_in_key(*params));
        return keys;
    }
    const auto read = [&](std::string_view key) -> std::optional<std::string> {
        if (reader == nullptr) {
            return std::nullopt;
        }
        auto value = (*reader)(key);
        return value ? std::move(*value) : std::nullopt;
    };
    std::vector<SignInParams> candidates;
    const ServerAddress address = server_address(config);
    if (const auto known = state.server_authorities.get(server_address_key(address.host, address.port))) {
        if (auto p = entra_authority(config, known->info)) {
            candidates.push_back(std::move(*p));
        }
    }
    const std::string auto_key = automatic_key(config, *params);
    // Both sources are evaluated before the loop starts, so the reader is called even when memory
    // already has a designation.
    for (const auto& designation : {state.noted_tenants.get(auto_key), read(auto_key)}) {
        if (designation) {
            if (auto p = resolve_authority(config, *designation)) {
                candidates.push_back(std::move(*p));
            }
        }
    }
    for (const auto& candidate : candidates) {
        keys.push_back(sign_in_key(candidate));
    }
    const std::string base_key = sign_in_key(*params);
    std::optional<std::string> token_tenant = state.token_tenants.get(base_key);
    if (!token_tenant) {
        token_tenant = read(tenant_entry_key(base_key));
    }
    // The base key names no particular tenant or server. It is included only if the tenant
    // recorded for it is the same GUID as that of a candidate; otherwise the sign-in may belong to
    // some other server's tenant.
    if (std::ranges::any_of(candidates,
                            [&](const auto& c) { return same_tenant_guid(c.tenant, token_tenant); })) {
        keys.push_back(base_key);
    }
    return keys;
}

}  // namespace ql::engine::db
