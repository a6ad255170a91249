// Cloud SQL IAM sign-in for PostgreSQL and MySQL: the account checks and the database user
// derived from it, login tokens from the gcloud tool with their process-wide cache, and the
// background task that installs a fresh token in a pool before the current one runs out.
#pragma once

#include <chrono>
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

#include "base/runtime.hpp"
#include "engine/config/config.hpp"

namespace ql::engine::db {

// Domain suffix of Google service-account e-mail addresses (Cloud SQL drops it from the
// PostgreSQL user name of a service account).
inline constexpr std::string_view SERVICE_ACCOUNT_SUFFIX = ".gserviceaccount.com";

// Not empty, and only ASCII letters, digits and "@._+-".
[[nodiscard]] bool is_allowed_account_text(std::string_view text) noexcept;

// Nothing when the account can be used with this engine, else the first failing rule's message.
[[nodiscard]] std::optional<std::string> validate_gcp_iam_account(config::DbType engine,
                                                                  std::string_view account);

// The trimmed `username` as the connection's IAM account, or the validation message.
[[nodiscard]] std::expected<std::string, std::string> gcp_iam_account(const config::ConnectionConfig& config);

// The database user Cloud SQL expects for an account: MySQL the part before "@"; PostgreSQL
// the account without the service-account suffix. Never fails.
[[nodiscard]] std::string gcp_iam_database_user(config::DbType engine, std::string_view account);

// The user name sent to a PostgreSQL server ("postgres" by default; the IAM user with IAM).
[[nodiscard]] std::string sql_login_user(const config::ConnectionConfig& config);

struct LoginToken {
    std::string token;
    std::chrono::steady_clock::time_point expiry;
};

// Last token fetched per account; an entry is reused while more than 300 s of it remain.
class GcloudTokenCache {
public:
    [[nodiscard]] std::optional<LoginToken> lookup(std::string_view account,
                                                   std::chrono::steady_clock::time_point now) const;
    void store(std::string_view account, const LoginToken& token);

private:
    mutable std::mutex mutex_;
    std::map<std::string, LoginToken, std::less<>> entries_;
};

// The process-wide cache, created on first use and kept until exit.
[[nodiscard]] GcloudTokenCache& gcloud_token_cache();

// The steps of one gcloud run, apart so that each rule can be checked on its own.
// The token: the first non-blank line of standard output, printable ASCII without spaces.
[[nodiscard]] std::expected<std::string, std::string> token_from_gcloud_output(std::string_view output);
// The French message of a failed run, from its standard error and exit code (none when killed).
[[nodiscard]] std::string gcloud_failure_text(std::string_view error_output, std::optional<int> exit_code,
                                              std::string_view account);
// A JWT's "exp" turned into a monotonic instant, else 3300 s from now.
[[nodiscard]] std::chrono::steady_clock::time_point login_token_expiry(
    std::string_view token, std::chrono::steady_clock::time_point now, std::int64_t unix_now);

// A login token for the account: from the cache, or from `gcloud sql generate-login-token`
// (no shell, at most `time_limit`, killed when `stop` fires). Errors are French texts.
[[nodiscard]] std::expected<LoginToken, std::string> gcloud_login_token(std::string_view account,
                                                                        std::stop_token stop);
[[nodiscard]] std::expected<LoginToken, std::string> gcloud_login_token(std::string_view account,
                                                                        std::stop_token stop,
                                                                        GcloudTokenCache& cache,
                                                                        std::chrono::milliseconds time_limit);

// Shared, stateless: fetches a login token for an account; the request is dropped (and a
// running gcloud killed) when the stop token fires.
using IamTokenFetcher = std::shared_ptr<
    const std::function<std::expected<LoginToken, std::string>(std::string_view, std::stop_token)>>;
[[nodiscard]] IamTokenFetcher gcloud_token_provider();

struct RenewalSchedule {
    std::chrono::milliseconds margin = std::chrono::seconds(300);
    std::chrono::milliseconds min_wait = std::chrono::seconds(30);
    std::chrono::milliseconds retry_base = std::chrono::seconds(30);
    std::chrono::milliseconds retry_max = std::chrono::seconds(300);
};

// Time until `expiry` less the margin (never negative), but at least `min_wait`.
[[nodiscard]] std::chrono::milliseconds renewal_delay(const RenewalSchedule& schedule,
                                                      std::chrono::steady_clock::time_point expiry,
                                                      std::chrono::steady_clock::time_point now) noexcept;
// `retry_base` doubled for each failure after the first, saturating, at most `retry_max`.
[[nodiscard]] std::chrono::milliseconds retry_delay(const RenewalSchedule& schedule,
                                                    std::uint32_t failures) noexcept;

// The time source of the renewal task; tests put a fake clock in its place.
struct RenewalClock {
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    // Waits, returning early (false) when `stop` fires.
    std::function<bool(std::stop_token, std::chrono::milliseconds)> sleep = [](std::stop_token stop,
                                                                             std::chrono::milliseconds d) {
        return base::sleep_for(std::move(stop), d);
    };
};

namespace detail {
void log_token_renewed(std::string_view account);
void log_renewal_failed(std::string_view account, std::uint32_t failures, std::string_view error,
                        std::chrono::milliseconds wait);
}  // namespace detail

// Keeps a pool's IAM password fresh until the pool is closed (or `stop` fires). Every
// renewal starts from `options` (as built without a token), so only the password changes;
// connections already open keep theirs. Never ends the pool, never reports to the user.
template <typename PoolT, typename Options>
void iam_token_renewal_task(std::shared_ptr<PoolT> pool, Options options, std::string account,
                            IamTokenFetcher fetcher, std::chrono::steady_clock::time_point expiry,
                            RenewalSchedule schedule, std::stop_token stop, const RenewalClock& clock = {}) {
    // One token for "the pool closed or the runtime stopped": it ends waits and fetches.
    std::stop_source ended;
    const auto end_now = [&ended] { ended.request_stop(); };
    std::stop_callback on_stop(stop, end_now);
    std::stop_callback on_close(pool->closed_token(), end_now);
    const std::stop_token until = ended.get_token();

    std::uint32_t failures = 0;
    auto wait = renewal_delay(schedule, expiry, clock.now());
    while (true) {
        if (!clock.sleep(until, wait) || until.stop_requested()) {
            return;
        }
        auto fetched = (*fetcher)(account, until);
        if (until.stop_requested()) {
            return;
        }
        if (fetched) {
            failures = 0;
            Options renewed = options;
            renewed.password = std::move(fetched->token);
            pool->set_connect_options(std::move(renewed));
            detail::log_token_renewed(account);
            wait = renewal_delay(schedule, fetched->expiry, clock.now());
        } else {
            if (failures != UINT32_MAX) {
                ++failures;
            }
            wait = retry_delay(schedule, failures);
            detail::log_renewal_failed(account, failures, fetched.error(), wait);
        }
    }
}

}  // namespace ql::engine::db
