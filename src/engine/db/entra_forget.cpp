// Forgetting the sign-in of a deleted or re-keyed connection, where no other uses it.
#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "base/log.hpp"
#include "engine/db/entra_interactive.hpp"

namespace ql::engine::db {

namespace {

constexpr std::string_view LOG_TARGET = "quietLighthouse::engine::db::entra_interactive";

// Gathers the keys that must survive. Duplicates stay in the list, which is harmless because
// callers only search it. The reader may be null: spawn_forget_sign_in passes none, while the
// forget thread passes one backed by its store.
[[nodiscard]] std::vector<std::string> keys_in_use(const std::vector<config::ConnectionConfig>& others,
                                                   EntraState& state, const KeyringReader* reader) {
    std::vector<std::string> keys;
    for (const auto& other : others) {
        auto more = sign_in_keys_with_tenants(other, state, reader);
        keys.insert(keys.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    return keys;
}

void left_behind(std::string_view host) {
    base::log_warn(LOG_TARGET,
                   "Entra ID tenant of {} unknown: a sign-in kept under it may stay in the keyring", host);
}

}  // namespace

// Compares connection keys alone. If config and one of others both type the same tenant, with the
// same client and user, the keys match and the result is false.
bool sign_in_key_unused(const config::ConnectionConfig& config,
                        const std::vector<config::ConnectionConfig>& others) {
    const auto key = connection_sign_in_key(config);
    // A config with no sign-in key has nothing to forget. Without this test it would count as
    // unused whenever others is empty.
    if (!key) {
        return false;
    }
    return std::ranges::none_of(others,
                                [&](const auto& other) { return connection_sign_in_key(other) == key; });
}

void forget_entra_sign_in(const ForgetContext& context, std::string_view key) {
    // The check comes before the lock, so a key that stays costs no waiting.
    if (std::ranges::find(context.keys_in_use, key) != context.keys_in_use.end()) {
        base::log_info(LOG_TARGET, "Entra ID sign-in kept: another connection uses it");
        return;
    }
    const auto lock = lock_sign_in_for_key(*context.state, key);
    // A default stop token cannot fire, so this waits until the current holder lets go.
    if (!lock->lock(std::stop_token{})) {
        return;
    }
    // Built only after lock() succeeded, because its destructor unlocks unconditionally.
    const KeyLockHold hold(lock);
    // The memory and keyring copies go under one hold, so code that takes this key's lock cannot
    // run between the two deletions.
    context.state->tokens.erase(key);
    delete_entra_refresh_token(*context.store, key);
    // An "organizations" sign-in has its tenant recorded beside it: entra:organizations:x:- has
    // its record at entra:tid:organizations:x:-.
    if (is_organizations_sign_in_key(key)) {
        context.state->token_tenants.erase(key);
        if (auto done = context.store->remove(tenant_entry_key(key)); !done) {
            base::log_warn(LOG_TARGET, "Could not delete the Entra ID sign-in's tenant from the keyring: {}",
                           done.error());
        }
    }
}

// A fixed tenant settles the keys at once. Otherwise the tenant is sought in memory, then in the
// keyring's automatic entry, and last by probing the server.
void forget_sign_in_thread(const config::ConnectionConfig& config,
                           const std::vector<config::ConnectionConfig>& others, EntraState& state,
                           secrets::SecretStore& store, const ProbeFn& probe) {
    const auto params = sign_in_params(config);
    if (!params) {
        return;
    }
    const KeyringReader reader = [&store](std::string_view key) { return store.get(key); };
    // Collected once, ahead of the deletions, because it reads the same keyring. The key found by
    // the probe at the end is checked against this list too.
    ForgetContext context{keys_in_use(others, state, &reader), &state, &store};
    std::vector<std::string> keys = sign_in_keys_of_connection(config, state);
    const auto own_key = connection_sign_in_key(config);
    if (fixed_tenant(config)) {
        for (const auto& key : keys) {
            forget_entra_sign_in(context, key);
        }
        return;
    }
    const std::string auto_key = *own_key;
    const ServerAddress address = server_address(config);
    const auto known = state.server_authorities.get(server_address_key(address.host, address.port));
    // An entry without info names no tenant, so it does not count as known.
    bool tenant_known = known && known->info;
    // A failed read is logged and the rest goes on; an absent entry simply adds no key.
    if (auto noted = store.get(auto_key); !noted) {
        base::log_warn(LOG_TARGET, "Could not read the Entra ID sign-in's tenant: {}", noted.error());
    } else if (*noted) {
        if (const auto p = resolve_authority(config, **noted)) {
            if (std::string key = sign_in_key(*p); std::ranges::find(keys, key) == keys.end()) {
                keys.push_back(std::move(key));
            }
            // A record that resolves to DEFAULT_TENANT leaves the question open, so the probe
            // still runs.
            if (!equals_ascii_ci(p->tenant, DEFAULT_TENANT)) {
                tenant_known = true;
            }
        }
    }
    for (const auto& key : keys) {
        forget_entra_sign_in(context, key);
    }
    // Goes after the sign-ins: this entry leads to the tenant's key, and an interruption before
    // this point leaves it there for another attempt.
    if (auto done = store.remove(auto_key); !done) {
        base::log_warn(LOG_TARGET, "Could not delete the Entra ID sign-in's tenant from the keyring: {}",
                       done.error());
    }
    state.noted_tenants.erase(auto_key);
    if (tenant_known) {
        return;
    }
    if (!probe) {
        left_behind(address.host);
        return;
    }
    // Asked last, so an unreachable server cannot hold up the deletion of the keys already known.
    const auto outcome = probe(address.host, address.port, std::stop_token{});
    if (!outcome) {
        base::log_warn(LOG_TARGET, "Could not ask {}:{} for its Entra ID tenant: {}", address.host,
                       address.port, outcome.error().chain());
        left_behind(address.host);
        return;
    }
    // The probe succeeded but brought no authority, so no key can be built.
    if (!*outcome) {
        left_behind(address.host);
        return;
    }
    const auto p = entra_authority(config, *outcome);
    if (!p) {
        left_behind(address.host);
        return;
    }
    forget_entra_sign_in(context, sign_in_key(*p));
}

void spawn_forget_sign_in(const config::ConnectionConfig& config,
                          std::vector<config::ConnectionConfig> others, std::function<void()> done) {
    EntraState& state = entra_state();
    // The null reader keeps this step to what the process knows. Cached tokens are dropped here,
    // before the thread starts.
    const auto in_use = keys_in_use(others, state, nullptr);
    for (const auto& key : sign_in_keys_of_connection(config, state)) {
        if (std::ranges::find(in_use, key) == in_use.end()) {
            state.tokens.erase(key);
        }
    }
    try {
        // The thread is detached and outlives this call, so it owns config, others and done. The
        // state may be a reference because it is process-wide.
        std::thread([config, others = std::move(others), done = std::move(done), &state] {
            const auto store = secrets::secret_store();
            const ProbeFn probe = [](std::string_view host, std::uint16_t port, std::stop_token stop) {
                return probe_server_fedauth(host, port, std::move(stop));
            };
            forget_sign_in_thread(config, others, state, store.store, probe);
            if (done) {
                done();
            }
        }).detach();
    } catch (const std::system_error& e) {
        base::log_warn(LOG_TARGET, "Could not start forgetting the Entra ID sign-in: {}", e.what());
        if (done) {
            done();
        }
    }
}

void forget_sign_in_if_unused(const config::ConnectionConfig& config,
                              const std::vector<config::ConnectionConfig>& remaining,
                              std::function<void()> done) {
    // When the key is still used, or there is none, done runs on the calling thread before this
    // returns.
    if (sign_in_key_unused(config, remaining)) {
        spawn_forget_sign_in(config, remaining, std::move(done));
    } else if (done) {
        done();
    }
}

}  // namespace ql::engine::db
