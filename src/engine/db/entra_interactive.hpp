// Interactive Entra ID sign-in for Azure SQL: the sign-in environment and the process-wide
// state, the keys under which sign-ins are kept in the keyring, the token endpoint and its
// errors, the browser sign-in with its loopback listener, the choice of which sign-in serves
// a connection, and forgetting sign-ins. Operations block the calling runtime job and take
// a stop token; tokens never reach a log line or an error text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/config/config.hpp"
#include "engine/db/base64url.hpp"
#include "engine/db/entra_authority.hpp"
#include "engine/db/fedauth_probe.hpp"
#include "engine/db/http_client.hpp"
#include "engine/db/sign_in_notifier.hpp"
#include "engine/secrets/secrets.hpp"

namespace ql::engine::db {

using WallTime = std::chrono::system_clock::time_point;

struct EntraTokens {
    std::string access_token;
    std::optional<std::string> refresh_token;  // never empty when present
    WallTime expires_at;
};

struct ServerAuthority {
    std::optional<FedAuthInfo> info;
    WallTime learned_at;
};

// One holder at a time; a waiter gives up when its stop token fires.
class KeyLock {
public:
    [[nodiscard]] bool lock(const std::stop_token& stop);
    void unlock();

private:
    std::mutex mutex_;
    std::condition_variable_any released_;
    bool held_ = false;
};

// Holds a KeyLock until it goes out of scope.
class KeyLockHold {
public:
    KeyLockHold() = default;
    explicit KeyLockHold(std::shared_ptr<KeyLock> lock) : lock_(std::move(lock)) {}
    KeyLockHold(KeyLockHold&& other) noexcept = default;
    KeyLockHold& operator=(KeyLockHold&&) = delete;
    KeyLockHold(const KeyLockHold&) = delete;
    KeyLockHold& operator=(const KeyLockHold&) = delete;
    ~KeyLockHold() {
        if (lock_) {
            lock_->unlock();
        }
    }

private:
    std::shared_ptr<KeyLock> lock_;
};

// A map behind its own mutex, held only for one look-up or update.
template <typename V>
class GuardedMap {
public:
    [[nodiscard]] std::optional<V> get(std::string_view key) const {
        std::lock_guard lock(mutex_);
        const auto it = map_.find(key);
        return it == map_.end() ? std::nullopt : std::optional<V>(it->second);
    }
    void put(std::string_view key, V value) {
        std::lock_guard lock(mutex_);
        map_.insert_or_assign(std::string(key), std::move(value));
    }
    void erase(std::string_view key) {
        std::lock_guard lock(mutex_);
        if (const auto it = map_.find(key); it != map_.end()) {
            map_.erase(it);
        }
    }
    [[nodiscard]] std::size_t size() const {
        std::lock_guard lock(mutex_);
        return map_.size();
    }
    // Runs `fn` on the map under the lock (no waits inside).
    template <typename Fn>
    decltype(auto) with(Fn&& fn) {
        std::lock_guard lock(mutex_);
        return std::forward<Fn>(fn)(map_);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, V, std::less<>> map_;
};

struct EntraState {
    GuardedMap<EntraTokens> tokens;                  // sign-in key
    GuardedMap<std::shared_ptr<KeyLock>> key_locks;  // sign-in key or probe lock key
    GuardedMap<ServerAuthority> server_authorities;  // server address key
    GuardedMap<std::string> noted_tenants;           // automatic key
    GuardedMap<std::string> token_tenants;           // sign-in key
};

// The process-wide state, created on first use.
[[nodiscard]] EntraState& entra_state();
// The key's lock, created on first use and kept for the process.
[[nodiscard]] std::shared_ptr<KeyLock> lock_sign_in_for_key(EntraState& state, std::string_view key);

using ProbeFn = std::function<ProbeOutcome(std::string_view host, std::uint16_t port, std::stop_token stop)>;

struct SignInEnv {
    bool interactive = true;
    std::chrono::milliseconds browser_wait = std::chrono::seconds(300);
    ProbeFn probe;
    std::function<void(const std::string& url)> browser;
    std::function<void(SignInPrompt)> notifier;
    std::function<WallTime()> clock;
    secrets::SecretStore* secrets = nullptr;
    EntraState* state = nullptr;
    HttpOptions http;  // token endpoint requests
};

// ---- Keys and kept sign-ins -------------------------------------------------------------

struct ServerAddress {
    std::string host;
    std::uint16_t port = 1433;
};

[[nodiscard]] std::string sign_in_key(const SignInParams& params);
[[nodiscard]] bool is_organizations_sign_in_key(std::string_view key) noexcept;
[[nodiscard]] std::optional<std::string> connection_sign_in_key(const config::ConnectionConfig& config);
[[nodiscard]] std::string automatic_key(const config::ConnectionConfig& config, const SignInParams& params);
[[nodiscard]] std::string tenant_entry_key(std::string_view key);
[[nodiscard]] ServerAddress server_address(const config::ConnectionConfig& config);
[[nodiscard]] std::string server_address_key(std::string_view host, std::uint16_t port);
[[nodiscard]] std::optional<std::string> fixed_tenant(const config::ConnectionConfig& config);
[[nodiscard]] bool same_tenant_guid(std::string_view tenant,
                                    const std::optional<std::string>& other) noexcept;
[[nodiscard]] bool sign_in_key_changed(const config::ConnectionConfig& before,
                                       const config::ConnectionConfig& after);
// Full Unicode lower case.
[[nodiscard]] std::string unicode_lower(std::string_view text);

// Keyring failures are logged and never fail the caller.
[[nodiscard]] std::optional<std::string> read_entra_sign_in(secrets::SecretStore& store,
                                                            std::string_view key);
void keep_entra_sign_in(secrets::SecretStore& store, std::string_view key, std::string_view value);
void delete_entra_refresh_token(secrets::SecretStore& store, std::string_view key);
[[nodiscard]] bool read_sign_in_cached(const SignInEnv& env, std::string_view key);
std::string remember_sign_in(const SignInEnv& env, std::string_view key, const EntraTokens& tokens);

using KeyringReader = std::function<std::expected<std::optional<std::string>, std::string>(std::string_view)>;
[[nodiscard]] std::vector<std::string> sign_in_keys_of_connection(const config::ConnectionConfig& config,
                                                                  EntraState& state);
[[nodiscard]] std::vector<std::string> sign_in_keys_with_tenants(const config::ConnectionConfig& config,
                                                                 EntraState& state,
                                                                 const KeyringReader* reader);

// ---- Token endpoint and sign-in errors ----------------------------------------------------

struct AuthorizationCodeGrant {
    std::string code;
    std::string redirect_uri;
    std::string code_verifier;
};
struct RefreshTokenGrant {
    std::string refresh_token;
};
using TokenGrant = std::variant<AuthorizationCodeGrant, RefreshTokenGrant>;

struct NotARedirect {};
struct StateMismatch {};
struct Cancelled {
    std::string description;
};
struct Refused {
    std::string error;
    std::string error_description;
    std::vector<std::uint64_t> error_codes;
};
struct TimedOut {};
struct Unreachable {
    std::string text;
};
struct Unreadable {
    std::string text;
};
using SignInError =
    std::variant<NotARedirect, StateMismatch, Cancelled, Refused, TimedOut, Unreachable, Unreadable>;

[[nodiscard]] std::vector<std::uint64_t> aadsts_digits(std::string_view description);
[[nodiscard]] bool has_error_code(const std::vector<std::uint64_t>& codes, std::string_view description,
                                  std::uint64_t code);
[[nodiscard]] std::string sign_in_error_text(const SignInError& error, bool custom_client);
// The form in which sign-in failures leave: the user text.
[[nodiscard]] inline std::string sign_in_error(const SignInError& error, bool custom_client) {
    return sign_in_error_text(error, custom_client);
}
// Reads a token endpoint answer (status and body) read at `now`.
[[nodiscard]] std::expected<EntraTokens, SignInError> read_token_answer(long status, std::string_view body,
                                                                        WallTime now);
[[nodiscard]] std::expected<EntraTokens, SignInError> exchange_token(const SignInParams& params,
                                                                     const SignInEnv& env,
                                                                     const TokenGrant& grant,
                                                                     const std::stop_token& stop);

// ---- Browser sign-in ------------------------------------------------------------------------

[[nodiscard]] std::expected<std::string, std::string> random_base64url(std::size_t bytes);
[[nodiscard]] std::string reply_page(std::string_view message);
[[nodiscard]] std::optional<std::string> query_param(std::string_view target, std::string_view key);
// What one complete request head asks of the redirect listener. Anything but a GET is closed
// without an answer; a GET that is not ours (another path, neither code nor error) gets 404.
struct RedirectRequest {
    bool get = false;
    bool ours = false;
    std::optional<std::string> code;
    std::optional<std::string> error;
    std::optional<std::string> error_description;
    std::optional<std::string> state;
};
[[nodiscard]] RedirectRequest read_redirect_request(std::string_view head);
// Opens the URL in the desktop's browser (xdg-open, no shell) on a detached thread.
void open_browser(const std::string& url);
// Authorization code with PKCE through the browser; `stop` cancels it (Finished is sent).
[[nodiscard]] std::expected<EntraTokens, std::string> interactive_sign_in(const std::string& connection,
                                                                          const SignInParams& params,
                                                                          const SignInEnv& env,
                                                                          const std::stop_token& stop);

// ---- Which sign-in serves a connection --------------------------------------------------------

// The "tid" GUID in an access token's payload, when it has one.
[[nodiscard]] std::optional<std::string> token_tenant(std::string_view token);

inline constexpr auto ACCESS_TOKEN_MARGIN = std::chrono::seconds(300);
inline constexpr auto NEGATIVE_AUTHORITY_TTL = std::chrono::seconds(600);

struct UseCached {};
struct RefreshWith {
    std::string refresh_token;
};
struct SignInNeeded {};
using TokenChoice = std::variant<UseCached, RefreshWith, SignInNeeded>;

[[nodiscard]] TokenChoice cached_access_token(const std::optional<EntraTokens>& cached,
                                              const std::optional<std::string>& refresh_token, WallTime now);
[[nodiscard]] std::expected<std::string, std::string> acquire_entra_token(
    const config::ConnectionConfig& config, const SignInEnv& env, const std::stop_token& stop);

// The environment of a real connect: the real probe, browser, notifier, clock, store and state.
[[nodiscard]] SignInEnv default_sign_in_env(bool interactive, secrets::SecretStore& store);

// ---- Forgetting sign-ins -----------------------------------------------------------------------

[[nodiscard]] bool sign_in_key_unused(const config::ConnectionConfig& config,
                                      const std::vector<config::ConnectionConfig>& others);
struct ForgetContext {
    std::vector<std::string> keys_in_use;
    EntraState* state = nullptr;
    secrets::SecretStore* store = nullptr;
};
void forget_entra_sign_in(const ForgetContext& context, std::string_view key);
// The body of the forget thread; `probe` asks the server for its tenant.
void forget_sign_in_thread(const config::ConnectionConfig& config,
                           const std::vector<config::ConnectionConfig>& others, EntraState& state,
                           secrets::SecretStore& store, const ProbeFn& probe);
// Forgets in the background; `done` (optional) runs when the background work has ended.
void spawn_forget_sign_in(const config::ConnectionConfig& config,
                          std::vector<config::ConnectionConfig> others, std::function<void()> done = {});
void forget_sign_in_if_unused(const config::ConnectionConfig& config,
                              const std::vector<config::ConnectionConfig>& remaining,
                              std::function<void()> done = {});

}  // namespace ql::engine::db
