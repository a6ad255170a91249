/*
 * Turns a connection's Google account into a login for Cloud SQL: it checks the account text,
 * derives the database user from it, and gets a short-lived token by running gcloud.
 * gcloud_login_token ties the steps together: cache lookup, character check, child process,
 * reading of standard output or classification of standard error, expiry, then store. Tokens live
 * in a mutex-guarded map shared by the whole process, and failures are returned as French texts
 * without being stored. The two delay functions and the log helpers at the end serve the renewal
 * loop in the header, which calls them between fetches.
 */
#include "engine/db/gcp_iam.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>
#include <vector>


#include "base/log.hpp"
#include "base/text.hpp"
#include "engine/db/base64url.hpp"
#include "engine/db/child_process.hpp"
#include "engine/sql/scan_chars.hpp"

namespace ql::engine::db {

namespace {

constexpr std::string_view LOG_TARGET = "quietLighthouse::engine::db::gcp_iam";
// Tokens with this much life left or less count as used up in lookup, so a caller is not handed
// one that is about to run out.
constexpr auto REUSE_MARGIN = std::chrono::seconds(300);
// Assumed life when the token does not reveal its expiry. Less the reuse margin, such a token is
// served from the cache for 3000 s.
constexpr auto DEFAULT_TOKEN_LIFE = std::chrono::seconds(3300);
constexpr auto GCLOUD_TIME_LIMIT = std::chrono::seconds(30);
constexpr std::string_view NOT_ALLOWED = "Le compte Google contient des caractères non autorisés.";
constexpr std::string_view GCLOUD_NOT_FOUND =
    "gcloud introuvable : installe le SDK Google Cloud ou ajoute-le au PATH";

// Works on a copy, so callers can match on the lowered text and still print the original. The
// lambda takes unsigned char because tolower is undefined for negative values, which bytes of
// accented letters can be.
[[nodiscard]] std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The size test must come first: it keeps the subtraction from wrapping when the text is shorter
// than the suffix.
[[nodiscard]] bool ends_with_ci(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           ascii_lower(text.substr(text.size() - suffix.size())) == ascii_lower(suffix);
}

// Lines split at line feeds, a carriage return before the feed dropped.
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into the caller's text, which has to outlive them. There is at least one
    // entry: empty input gives one empty line, and "a\n" gives "a" followed by an empty line.
    std::vector<std::string_view> lines;
    while (true) {
        const auto nl = text.find('\n');
        // Without a line feed nl is npos and substr takes all that is left, so a last line that is
        // not terminated is kept too.
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (nl == std::string_view::npos) {
            return lines;
        }
        text.remove_prefix(nl + 1);
    }
}

// The detail of a failure: the first non-blank line of standard error, without "ERROR:" and
// the "(gcloud.…)" command mark, cut to 300 characters.
[[nodiscard]] std::string failure_detail(std::string_view error_text, std::optional<int> exit_code) {
    std::string_view detail;
    for (std::string_view line : split_lines(error_text)) {
        line = sql::scan::trim_white_space(line);
        if (!line.empty()) {
            detail = line;
            break;
        }
    }
    if (detail.starts_with("ERROR:")) {
        detail = sql::scan::trim_white_space_start(detail.substr(6));
    }
    // A mark without its closing parenthesis is left in place, so the text is shown whole rather
    // than lost.
    if (detail.starts_with("(gcloud")) {
        if (const auto close = detail.find(')', 7); close != std::string_view::npos) {
            detail = sql::scan::trim_white_space_start(detail.substr(close + 1));
        }
    }
    // Reached when standard error was blank and also when the prefixes were all it held: "ERROR:
    // (gcloud.sql.generate-login-token)" with exit code 3 becomes "code de sortie 3".
    if (detail.empty()) {
        return exit_code ? fmt::format("code de sortie {}", *exit_code) : std::string("interrompu");
    }
    // Count characters, not bytes: the text is valid UTF-8 here.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < detail.size(); ++i) {
        // UTF-8 continuation bytes have the form 10xxxxxx, so each byte that passes this test
        // starts a character.
        if ((static_cast<unsigned char>(detail[i]) & 0xC0) != 0x80) {
            // i is the first byte of character 301, so the cut falls between characters. 299
            // letters followed by "éé" keep the first é and get the ellipsis; exactly 300
            // characters are returned unchanged.
            if (chars == 300) {
                return std::string(detail.substr(0, i)) + "…";
            }
            ++chars;
        }
    }
    return std::string(detail);
}


}  // namespace

// The range test before isalnum keeps bytes above 127 out whatever the locale says, so accented
// letters fail. Blanks fail too, hence callers trim first.
bool is_allowed_account_text(std::string_view text) noexcept {
    return !text.empty() && std::ranges::all_of(text, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x80 && std::isalnum(u) != 0) || c == '@' || c == '.' || c == '_' || c == '+' || c == '-';
    });
}

std::optional<std::string> validate_gcp_iam_account(config::DbType engine, std::string_view account) {
    if (engine != config::DbType::Postgres && engine != config::DbType::MySQL) {
        return "L'IAM Google Cloud n'est disponible que pour PostgreSQL et MySQL.";
    }
    // The engine is judged before the account, so an unsupported engine gives the same message
    // even when the account is blank. The remaining rules see only the trimmed text.
    const std::string_view trimmed = sql::scan::trim_white_space(account);
    if (trimmed.empty()) {
        return "Indique ton compte Google";
    }
    if (trimmed.find('@') == std::string_view::npos) {
        return "Le compte Google doit être une adresse e-mail (prenom.nom@example.com ou compte de service).";
    }
    if (!is_allowed_account_text(trimmed)) {
        return std::string(NOT_ALLOWED);
    }
    return std::nullopt;
}

// A missing username is treated as an empty one. Validation trims only its own view, so the
// account is trimmed again here before it is copied out.
std::expected<std::string, std::string> gcp_iam_account(const config::ConnectionConfig& config) {
    const std::string_view account =
        config.username ? std::string_view(*config.username) : std::string_view{};
    if (auto message = validate_gcp_iam_account(config.db_type, account)) {
        return std::unexpected(std::move(*message));
    }
    return std::string(sql::scan::trim_white_space(account));
}

std::string gcp_iam_database_user(config::DbType engine, std::string_view account) {
    const std::string_view trimmed = sql::scan::trim_white_space(account);
    if (engine == config::DbType::MySQL) {
        return std::string(trimmed.substr(0, trimmed.find('@')));
    }
    if (trimmed.find('@') != std::string_view::npos && ends_with_ci(trimmed, SERVICE_ACCOUNT_SUFFIX)) {
        return std::string(trimmed.substr(0, trimmed.size() - SERVICE_ACCOUNT_SUFFIX.size()));
    }
    return std::string(trimmed);
}

// Only IAM on PostgreSQL or MySQL rewrites the name; in other cases the stored username is
// returned as it is, surrounding blanks included.
std::string sql_login_user(const config::ConnectionConfig& config) {
    std::string name = config.username.value_or("postgres");
    const bool sql_engine =
        config.db_type == config::DbType::Postgres || config.db_type == config::DbType::MySQL;
    if (sql_engine && config.db_auth == config::DbAuth::GcpIam) {
        return gcp_iam_database_user(config.db_type, name);
    }
    return name;
}

// An entry with too little life left is reported as a miss but stays in the map until store
// replaces it. The caller gets a copy, so nothing refers to the map once the lock is released.
std::optional<LoginToken> GcloudTokenCache::lookup(std::string_view account,
                                                   std::chrono::steady_clock::time_point now) const {
    std::lock_guard lock(mutex_);
    // The map's transparent comparator (std::less<>) allows a search by string_view without
    // building a string.
    const auto it = entries_.find(account);
    if (it != entries_.end() && it->second.expiry > now + REUSE_MARGIN) {
        return it->second;
    }
    return std::nullopt;
}

void GcloudTokenCache::store(std::string_view account, const LoginToken& token) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(std::string(account), token);
}

// C++ makes the initialization of a local static thread-safe, so several threads may make the
// first call at once.
GcloudTokenCache& gcloud_token_cache() {
    // Process-wide by design: every connection of one account shares its tokens.
    static GcloudTokenCache cache;
    return cache;
}

std::expected<std::string, std::string> token_from_gcloud_output(std::string_view output) {
    const std::string text = base::utf8_lossy(output);
    for (std::string_view line : split_lines(text)) {
        line = sql::scan::trim_white_space(line);
        if (line.empty()) {
            continue;
        }
        // The range runs from "!" to "~", which shuts out the space and control characters.
        // Non-ASCII bytes fail whether char is signed or not.
        if (std::ranges::all_of(line, [](char c) { return c >= '!' && c <= '~'; })) {
            return std::string(line);
        }
        // The first non-blank line decides alone. A later line that looks like a token is not
        // tried, so "two words" followed by "next" is an error.
        break;
    }
    return std::unexpected(std::string("gcloud n'a pas renvoyé de jeton lisible."));
}

// The checks run from the most specific cause to the least and the first match wins. Matching uses
// the lowered copy, while the fallback detail is cut from the original text to keep its letter
// case.
std::string gcloud_failure_text(std::string_view error_output, std::optional<int> exit_code,
                                std::string_view account) {
    const std::string text = base::utf8_lossy(error_output);
    const std::string lower = ascii_lower(text);
    const auto has = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };
    if (has("is not recognized") || has("n'est pas reconnu") || has("command not found")) {
        return std::string(GCLOUD_NOT_FOUND);
    }
    // Both phrases are required, as "invalid choice" alone could concern some other argument.
    if (has("invalid choice") && has("generate-login-token")) {
        return "Cette version de gcloud ne sait pas générer de jeton : mets à jour le SDK Google Cloud "
               "(`gcloud components update`).";
    }
    static constexpr std::array<std::string_view, 9> SIGNED_OUT{"gcloud auth login",
                                                                "does not have any valid credentials",
                                                                "no credentialed accounts",
                                                                "do not currently have an active account",
                                                                "reauthentication",
                                                                "re-authenticate",
                                                                "invalid_grant",
                                                                "refresh your current auth tokens",
                                                                "not been authenticated"};
    if (std::ranges::any_of(SIGNED_OUT, has)) {
        return fmt::format("Session Google Cloud absente ou expirée. Lance `gcloud auth login` (compte {}).",
                           account);
    }
    return fmt::format("gcloud n'a pas fourni de jeton : {}", failure_detail(text, exit_code));
}

// Reads the expiry without verifying the signature; the result serves only for scheduling. The exp
// claim counts wall-clock seconds while callers compare steady_clock instants, so the seconds left
// against unix_now are added to now. With exp 1700000600 and unix_now 1700000000 the result is now
// + 600 s.
std::chrono::steady_clock::time_point login_token_expiry(std::string_view token,
                                                         std::chrono::steady_clock::time_point now,
                                                         std::int64_t unix_now) {
    const auto fallback = now + DEFAULT_TOKEN_LIFE;
    // A JWT has three parts joined by two dots; a token of another shape is treated as opaque and
    // gets the default life.
    if (std::ranges::count(token, '.') != 2) {
        return fallback;
    }
    const auto first = token.find('.');
    std::string_view payload = token.substr(first + 1, token.find('.', first + 1) - first - 1);
    while (payload.ends_with('=')) {
        payload.remove_suffix(1);
    }
    const auto bytes = base64url_decode(payload);
    if (!bytes) {
        return fallback;
    }
    // With the last argument false, malformed text yields a discarded value instead of an
    // exception.
    const auto json = nlohmann::json::parse(*bytes, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        return fallback;
    }
    const auto exp = json.find("exp");
    if (exp == json.end() || !exp->is_number_integer()) {
        return fallback;
    }
    std::int64_t exp_value = 0;
    // The library stores non-negative integers as unsigned, so both kinds are handled. Values
    // beyond the signed maximum are held at it, because a plain cast would make them negative.
    if (exp->is_number_unsigned()) {
        const auto u = exp->get<std::uint64_t>();
        exp_value = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                        ? std::numeric_limits<std::int64_t>::max()
                        : static_cast<std::int64_t>(u);
    } else {
        exp_value = exp->get<std::int64_t>();
        if (exp_value < 0) {
            return fallback;
        }
    }
    // An expired token is still a valid answer here: its expiry is now, so lookup will not reuse
    // it and renewal_delay falls back to min_wait.
    if (exp_value <= unix_now) {
        return now;
    }
    // Cap far-future expiries so that the instant arithmetic cannot overflow.
    const std::int64_t left = std::min<std::int64_t>(exp_value - unix_now, std::int64_t{1} << 40);
    return now + std::chrono::seconds(left);
}

std::expected<LoginToken, std::string> gcloud_login_token(std::string_view account, std::stop_token stop) {
    return gcloud_login_token(account, std::move(stop), gcloud_token_cache(), GCLOUD_TIME_LIMIT);
}

// The cache lock is not held while gcloud runs. Two callers that both miss therefore each start a
// process, and the later store wins.
std::expected<LoginToken, std::string> gcloud_login_token(std::string_view account, std::stop_token stop,
                                                          GcloudTokenCache& cache,
                                                          std::chrono::milliseconds time_limit) {
    if (auto cached = cache.lookup(account, std::chrono::steady_clock::now())) {
        return std::move(*cached);
    }
    // Checked before the account reaches a log line or the command line. The account is not
    // trimmed here, so surrounding blanks are refused.
    if (!is_allowed_account_text(account)) {
        return std::unexpected(std::string(NOT_ALLOWED));
    }
    base::log_info(LOG_TARGET, "Requesting a Cloud SQL IAM token from gcloud for {}", account);
    // Arguments go as separate strings, and the joined "--account=" form ties the account to its
    // option. "--quiet" turns off gcloud's prompts, which nobody could answer here.
    const ChildRun run = run_child({"gcloud", "sql", "generate-login-token", fmt::format("--account={}", account),
                                    "--quiet"},
                                   stop, time_limit);
    // The outcomes are tested in order: failure to start, time limit, stop, exit code. Standard
    // output is read only after all four are ruled out.
    if (run.spawn_error == ENOENT) {
        return std::unexpected(std::string(GCLOUD_NOT_FOUND));
    }
    if (run.spawn_error != 0) {
        return std::unexpected(
            fmt::format("Impossible de lancer gcloud : {}", std::strerror(run.spawn_error)));
    }
    if (run.timed_out) {
        return std::unexpected(
            fmt::format("gcloud n'a pas répondu en {} s.",
                        std::chrono::duration_cast<std::chrono::seconds>(time_limit).count()));
    }
    if (run.stopped) {
        return std::unexpected(std::string("Impossible de lancer gcloud : interrompu"));
    }
    if (run.exit_code != 0) {
        return std::unexpected(gcloud_failure_text(run.err, run.exit_code, account));
    }
    auto token = token_from_gcloud_output(run.out);
    if (!token) {
        return std::unexpected(std::move(token.error()));
    }
    // Both clocks are read after the run, so the time gcloud took does not stretch the token's
    // life. The expiry must be worked out before the next statement moves the token away.
    const auto expiry = login_token_expiry(*token, std::chrono::steady_clock::now(),
                                           static_cast<std::int64_t>(std::time(nullptr)));
    LoginToken result{std::move(*token), expiry};
    cache.store(account, result);
    return result;
}

IamTokenFetcher gcloud_token_provider() {
    using Fn = std::function<std::expected<LoginToken, std::string>(std::string_view, std::stop_token)>;
    return std::make_shared<const Fn>([](std::string_view account, std::stop_token stop) {
        return gcloud_login_token(account, std::move(stop));
    });
}

// Works in two clamped steps so that no negative wait arises. By default 3300 s left gives 3000 s;
// 200 s left gives 0 after the margin and is then raised to 30 s, which also keeps expired tokens
// from causing a busy loop.
std::chrono::milliseconds renewal_delay(const RenewalSchedule& schedule,
                                        std::chrono::steady_clock::time_point expiry,
                                        std::chrono::steady_clock::time_point now) noexcept {
    using std::chrono::milliseconds;
    const milliseconds left =
        expiry > now ? std::chrono::duration_cast<milliseconds>(expiry - now) : milliseconds(0);
    const milliseconds before_margin = left > schedule.margin ? left - schedule.margin : milliseconds(0);
    return std::max(before_margin, schedule.min_wait);
}

std::chrono::milliseconds retry_delay(const RenewalSchedule& schedule, std::uint32_t failures) noexcept {
    // Zero failures count as one; otherwise the shift below would be by a huge amount.
    const std::uint32_t n = std::max<std::uint32_t>(failures, 1);
    // The default base of 30 s gives 30, 60, 120 and 240 s, then 480 s cut to 300 s. Past 32
    // failures the factor stays at 4294967295, which keeps the shift within 64 bits.
    const std::int64_t factor = n > 32 ? std::int64_t{4294967295} : (std::int64_t{1} << (n - 1));
    std::int64_t product = 0;
    // On overflow the largest value stands in, so the final min still picks retry_max instead of a
    // wrapped, possibly negative, delay.
    if (__builtin_mul_overflow(schedule.retry_base.count(), factor, &product)) {
        product = std::numeric_limits<std::int64_t>::max();
    }
    return std::min(std::chrono::milliseconds(product), schedule.retry_max);
}

namespace detail {

namespace {
[[nodiscard]] std::string whole_seconds(std::chrono::milliseconds wait) {
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(wait).count());
}
}  // namespace

void log_token_renewed(std::string_view account) {
    base::log_debug(LOG_TARGET, "Cloud SQL IAM token renewed for {}", account);
}

void log_renewal_failed(std::string_view account, std::uint32_t failures, std::string_view error,
                        std::chrono::milliseconds wait) {
    // Only the first failure of a streak is a warning; repeats go to debug so that a long outage
    // does not flood the log. This relies on the renewal loop setting its count back to 0 after a
    // success.
    if (failures == 1) {
        base::log_warn(LOG_TARGET, "Renewing the Cloud SQL IAM token for {} failed ({}); retrying in {}",
                       account, error, whole_seconds(wait));
    } else {
        base::log_debug(LOG_TARGET,
                        "Renewing the Cloud SQL IAM token for {} failed again ({} times: {}); retrying in {}",
                        account, failures, error, whole_seconds(wait));
    }
}

}  // namespace detail

}  // namespace ql::engine::db
