// Which sign-in serves a connection: typed tenant, the server's authority, a noted tenant
// or "organizations"; cached, refreshed, borrowed, or a new browser sign-in.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "engine/db/entra_interactive.hpp"

namespace ql::engine::db {

namespace {

constexpr std::string_view LOG_TARGET = "quietLighthouse::engine::db::entra_interactive";

// Tells that the cached sign-in is gone and that the caller hadn't allowed a browser for these
// parameters; it's an outcome to act on, not an error.
struct NoSignIn {};
using SignInOutcome = std::expected<std::variant<std::string, NoSignIn>, std::string>;

[[nodiscard]] std::string expired_text(const config::ConnectionConfig& config) {
    return fmt::format("Session Azure AD expirée : reconnectez-vous à {}", config.name);
}

// The server's authority: asked once per server (per-server lock), remembered for the process.
[[nodiscard]] std::optional<FedAuthInfo> server_authority(const SignInEnv& env, const std::string& host,
                                                          std::uint16_t port, const std::stop_token& stop) {
    const std::string address_key = server_address_key(host, port);
    // The "probe:" prefix sets this lock apart from the sign-in locks, which share the same table.
    // Callers that wait here find the first one's answer below instead of asking the server again.
    const auto lock = lock_sign_in_for_key(*env.state, fmt::format("probe:{}", address_key));
    if (!lock->lock(stop)) {
        return std::nullopt;
    }
    const KeyLockHold hold(lock);
    const WallTime now = env.clock();
    if (const auto known = env.state->server_authorities.get(address_key)) {
        // An authority once found is kept without an age limit. A remembered lack of one is asked
        // again only by an interactive caller and once NEGATIVE_AUTHORITY_TTL has passed, so
        // background reconnections don't probe the server over and over.
        const bool stale_negative = !known->info && env.interactive && now >= known->learned_at &&
                                    now - known->learned_at >= NEGATIVE_AUTHORITY_TTL;
        if (!stale_negative) {
            return known->info;
        }
    }
    std::optional<FedAuthInfo> info;
    if (env.probe) {
        auto outcome = env.probe(host, port, stop);
        if (outcome && *outcome) {
            base::log_info(LOG_TARGET, "Entra ID authority of {}: {}", host, (*outcome)->sts_url);
            info = **outcome;
        } else if (outcome) {
            base::log_info(LOG_TARGET, "{} named no Entra ID authority: signing in with organizations", host);
        } else {
            base::log_warn(
                LOG_TARGET,
                "Could not ask {}:{} for its Entra ID authority ({}): signing in with organizations", host,
                port, outcome.error().chain());
        }
    }
    // A cancelled probe says nothing about the server, so it isn't stored; otherwise one
    // cancellation would count as "no authority" for later connections. A failure without
    // cancellation is stored, as an entry with empty info.
    if (stop.stop_requested()) {
        return info;
    }
    env.state->server_authorities.put(address_key, ServerAuthority{info, now});
    return info;
}

// Gets a token for exactly these parameters, trying in turn the token in memory, a refresh token
// and the browser. The lock on the sign-in key is held throughout, browser included, so
// connections that share a sign-in open one page and the waiting ones then find its token in
// memory.
SignInOutcome refresh_or_sign_in(const config::ConnectionConfig& config, const SignInParams& params,
                                 const SignInEnv& env, bool may_sign_in, const std::stop_token& stop) {
    const std::string key = sign_in_key(params);
    const auto lock = lock_sign_in_for_key(*env.state, key);
    if (!lock->lock(stop)) {
        return std::unexpected(std::string("Connexion annulée."));
    }
    const KeyLockHold hold(lock);
    const WallTime now = env.clock();
    // Read only once the lock is held, since the previous holder may just have stored a new token.
    const auto cached = env.state->tokens.get(key);
    TokenChoice choice = cached_access_token(cached, cached ? cached->refresh_token : std::nullopt, now);
    if (std::holds_alternative<SignInNeeded>(choice)) {
        // The secret store is read only when memory has neither a fresh token nor a refresh token,
        // as after a restart. The access token is passed as nullopt, so this call can't answer
        // UseCached.
        choice = cached_access_token(std::nullopt, read_entra_sign_in(*env.secrets, key), now);
    }
    if (std::holds_alternative<UseCached>(choice)) {
        // UseCached comes only from the first call, made with `cached` itself, so the optional
        // holds a value here.
        return cached->access_token;
    }
    const bool custom = params.client_id != default_client_id();
    if (const auto* refresh = std::get_if<RefreshWith>(&choice)) {
        auto renewed = exchange_token(params, env, RefreshTokenGrant{refresh->refresh_token}, stop);
        if (renewed) {
            base::log_info(LOG_TARGET, "Entra ID token renewed for {}", config.name);
            return remember_sign_in(env, key, *renewed);
        }
        // Only a refusal with one of these two codes means that the user must sign in again. Any
        // other failure, such as one that isn't a Refused at all, goes back to the caller with the
        // stored tokens untouched, so a later attempt can still renew.
        const auto* refused = std::get_if<Refused>(&renewed.error());
        if (refused == nullptr ||
            (refused->error != "invalid_grant" && refused->error != "interaction_required")) {
            return std::unexpected(sign_in_error(renewed.error(), custom));
        }
        base::log_info(LOG_TARGET, "Entra ID refresh token of {} refused, signing in again", config.name);
        // The refused token leaves both memory and the store, or the next call would pick it up
        // and be refused again. For an "organizations" sign-in the noted tenant goes too: it
        // described the account of that token, and the next account may belong elsewhere.
        env.state->tokens.erase(key);
        delete_entra_refresh_token(*env.secrets, key);
        if (is_organizations_sign_in_key(key)) {
            env.state->token_tenants.erase(key);
            delete_entra_refresh_token(*env.secrets, tenant_entry_key(key));
        }
    }
    // Tested before may_sign_in, so a background caller gets the "expired" text and NoSignIn
    // reaches only interactive ones.
    if (!env.interactive) {
        base::log_info(LOG_TARGET, "Entra ID sign-in of {} needs the browser", config.name);
        return std::unexpected(expired_text(config));
    }
    if (!may_sign_in) {
        return NoSignIn{};
    }
    auto tokens = interactive_sign_in(config.name, params, env, stop);
    if (!tokens) {
        return std::unexpected(std::move(tokens.error()));
    }
    base::log_info(LOG_TARGET, "Entra ID sign-in completed for {}", config.name);
    return remember_sign_in(env, key, *tokens);
}

}  // namespace

// Reads the tenant id from the claims of a JWT, the part between its first two dots: in
// "aaa.bbb.cc" the dots are at 3 and 7, which gives substr(4, 3), "bbb". With a single dot the
// rest of the text is taken. A token that can't be read this way, or whose "tid" isn't a GUID,
// gives nullopt, so the caller merely notes nothing.
std::optional<std::string> token_tenant(std::string_view token) {
    const auto first = token.find('.');
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    const auto second = token.find('.', first + 1);
    std::string_view payload = token.substr(
        first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
    while (payload.ends_with('=')) {
        payload.remove_suffix(1);
    }
    const auto bytes = base64url_decode(payload);
    if (!bytes) {
        return std::nullopt;
    }
    // The false argument turns parse exceptions off; bad JSON comes back as a discarded value.
    const auto doc = nlohmann::json::parse(*bytes, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return std::nullopt;
    }
    const auto tid = doc.find("tid");
    if (tid == doc.end() || !tid->is_string() || !is_guid(tid->get_ref<const std::string&>())) {
        return std::nullopt;
    }
    return tid->get<std::string>();
}

TokenChoice cached_access_token(const std::optional<EntraTokens>& cached,
                                const std::optional<std::string>& refresh_token, WallTime now) {
    // The margin keeps a token from expiring between this test and its use by the server. A token
    // that expires at exactly now + ACCESS_TOKEN_MARGIN is still used. An empty refresh token
    // counts as none.
    if (cached && cached->expires_at >= now + ACCESS_TOKEN_MARGIN) {
        return UseCached{};
    }
    if (refresh_token && !refresh_token->empty()) {
        return RefreshWith{*refresh_token};
    }
    return SignInNeeded{};
}

// Works with up to three sets of parameters: base_params, from the settings alone; `resolved`, for
// the tenant the server belongs to; and in_use, those the token is really asked for. They differ
// only when no tenant was typed. The notes written at the end let a later call find the same
// tenant when the server doesn't answer.
std::expected<std::string, std::string> acquire_entra_token(const config::ConnectionConfig& config,
                                                            const SignInEnv& env,
                                                            const std::stop_token& stop) {
    // Also checks the typed tenant and client id, so bad input fails before any network call.
    auto base_params = entra_authority(config, std::nullopt);
    if (!base_params) {
        return std::unexpected(std::move(base_params.error()));
    }
    const bool typed = fixed_tenant(config).has_value();
    SignInParams resolved = *base_params;
    if (!typed) {
        const ServerAddress address = server_address(config);
        std::optional<FedAuthInfo> info;
        if (!address.host.empty()) {
            info = server_authority(env, address.host, address.port, stop);
        }
        if (info) {
            if (auto p = entra_authority(config, info)) {
                resolved = std::move(*p);
            }
        } else {
            // Built from base_params and not from `resolved`, so the key is the same whether or
            // not the server answered; otherwise the note couldn't be found when it's needed.
            const std::string auto_key = automatic_key(config, *base_params);
            std::optional<std::string> noted = env.state->noted_tenants.get(auto_key);
            if (!noted) {
                noted = read_entra_sign_in(*env.secrets, auto_key);
            }
            if (noted) {
                if (const auto from_note = authority_for_tenant(config, *noted)) {
                    if (auto p = entra_authority(config, from_note)) {
                        base::log_info(
                            LOG_TARGET,
                            "Entra ID: the server of {} didn't answer, signing in to its noted tenant",
                            config.name);
                        resolved = std::move(*p);
                    }
                }
            }
        }
    }
    SignInParams in_use = resolved;
    // Borrowing: the server now names its tenant by GUID and no sign-in is kept for it, but an
    // earlier "organizations" sign-in may have given a token of that very tenant. Using that one
    // spares the user a second browser page. A tenant named by domain can't be compared with the
    // token's "tid", hence the is_guid test.
    if (!typed && !equals_ascii_ci(resolved.tenant, base_params->tenant) && is_guid(resolved.tenant) &&
        !read_sign_in_cached(env, sign_in_key(resolved))) {
        const std::string base_key = sign_in_key(*base_params);
        std::optional<std::string> noted = env.state->token_tenants.get(base_key);
        if (!noted) {
            noted = read_entra_sign_in(*env.secrets, tenant_entry_key(base_key));
        }
        if (same_tenant_guid(resolved.tenant, noted) && read_sign_in_cached(env, base_key)) {
            base::log_info(LOG_TARGET, "Entra ID: {} keeps the sign-in made while its server didn't answer",
                           config.name);
            in_use = *base_params;
        }
    }
    // False only for a borrowed sign-in, whose tenant differs from the resolved one. If it turns
    // out to be unusable, the browser must open for the server's tenant and not for
    // "organizations".
    bool may_sign_in = equals_ascii_ci(in_use.tenant, resolved.tenant);
    auto outcome = refresh_or_sign_in(config, in_use, env, may_sign_in, stop);
    if (!outcome) {
        return std::unexpected(std::move(outcome.error()));
    }
    if (std::holds_alternative<NoSignIn>(*outcome)) {
        base::log_info(LOG_TARGET,
                       "Entra ID: the borrowed sign-in of {} is gone, signing in to its server's tenant",
                       config.name);
        in_use = resolved;
        may_sign_in = true;
        outcome = refresh_or_sign_in(config, in_use, env, true, stop);
        if (!outcome) {
            return std::unexpected(std::move(outcome.error()));
        }
        // A call with may_sign_in set doesn't return NoSignIn; the test keeps the std::get below
        // from throwing should that change.
        if (std::holds_alternative<NoSignIn>(*outcome)) {
            return std::unexpected(expired_text(config));
        }
    }
    std::string token = std::get<std::string>(std::move(*outcome));
    // Notes the resolved tenant even when the token was borrowed, since the note is about the
    // server and not about the sign-in.
    if (!typed) {
        std::string designation = ascii_lower(resolved.tenant);
        const std::string_view resolved_host = std::string_view(resolved.authority).substr(8);
        const std::string_view cloud_host =
            cloud_info(azure_cloud_of_host(config.host.value_or(""))).login_host;
        if (designation != DEFAULT_TENANT && !equals_ascii_ci(resolved_host, cloud_host)) {
            designation = fmt::format("{}@{}", designation, resolved_host);
        }
        const std::string auto_key = automatic_key(config, *base_params);
        // An absent note also counts as different. Comparing first avoids a write to the secret
        // store on every connection.
        if (env.state->noted_tenants.get(auto_key) != designation) {
            keep_entra_sign_in(*env.secrets, auto_key, designation);
            env.state->noted_tenants.put(auto_key, designation);
        }
    }
    // An "organizations" sign-in doesn't say which tenant it reached, so the token's own is noted
    // under its key. The borrowing test above compares it with the server's tenant on a later
    // call.
    if (equals_ascii_ci(in_use.tenant, DEFAULT_TENANT)) {
        if (const auto tid = token_tenant(token)) {
            const std::string key = sign_in_key(in_use);
            if (env.state->token_tenants.get(key) != *tid) {
                keep_entra_sign_in(*env.secrets, tenant_entry_key(key), *tid);
                env.state->token_tenants.put(key, *tid);
            }
        }
    }
    return token;
}

// Keeps bare pointers to `store` and to the state from entra_state(), so `store` must outlive the
// returned environment.
SignInEnv default_sign_in_env(bool interactive, secrets::SecretStore& store) {
    SignInEnv env;
    env.interactive = interactive;
    env.probe = [](std::string_view host, std::uint16_t port, std::stop_token stop) {
        return probe_server_fedauth(host, port, std::move(stop));
    };
    env.browser = open_browser;
    env.notifier = notify_sign_in;
    env.clock = [] { return std::chrono::system_clock::now(); };
    env.secrets = &store;
    env.state = &entra_state();
    return env;
}

}  // namespace ql::engine::db
