/*
 * Recognises the cause of a failed connection from the wording of its error and puts a French
 * explanation in front, keeping the original text in parentheses below it. Both public functions
 * search a lowercase copy of the message and hand the failure back unchanged when nothing matches.
 * The TLS path also weighs the effective SSL mode, because the same refusal calls for different
 * advice under Prefer than under another mode. The authentication path reads the message only for
 * IAM logins on PostgreSQL or MySQL.
 */
#include "engine/db/hints.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "engine/db/gcp_iam.hpp"
#include "engine/db/tls.hpp"

namespace ql::engine::db {

namespace {

// The needles searched for in this copy must themselves be lowercase, or they can never match.
[[nodiscard]] std::string lower_copy(std::string_view text) {
    std::string out(text);
    // `std::tolower` is undefined for negative values other than EOF, so each byte goes through
    // unsigned char first.
    std::ranges::transform(out, out.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

[[nodiscard]] DbError with_hint(std::string_view hint, DbError failure) {
    failure.text = fmt::format("{}\n({})", hint, failure.text);
    return failure;
}

[[nodiscard]] std::optional<std::string> tls_hint(std::string_view lower,
                                                  const config::ConnectionConfig& config) {
    const auto has = [&](std::string_view needle) { return lower.find(needle) != std::string_view::npos; };
    const std::string_view host =
        config.host ? std::string_view(*config.host) : std::string_view("localhost");
    const SslMode mode = effective_ssl_mode(config);

    if ((has("pg_hba.conf") && has("no encryption")) || has("require_secure_transport")) {
        // With one "fatal:" or none, the hint blames the TLS negotiation; with two, one refusal
        // per attempt, there is no hint and the server's own words stand alone.
        if (mode == SslMode::Prefer) {
            // Only when the encrypted attempt failed in TLS itself: a second refusal by
            // the server (pg_hba.conf, a client certificate, a password) means TLS worked.
            std::size_t refusals = 0;
            // Restarting at `at + 1` steps past the match just counted: "fatal: x fatal: y" gives
            // 2.
            for (std::size_t at = lower.find("fatal:"); at != std::string_view::npos;
                 at = lower.find("fatal:", at + 1)) {
                ++refusals;
            }
            if (refusals > 1) {
                return std::nullopt;
            }
            return "Le serveur exige une connexion chiffrée, mais la négociation TLS a échoué.";
        }
        return "Le serveur exige une connexion chiffrée : passe le mode SSL à Obligatoire.";
    }
    // Prefer does not insist on encryption, so the certificate and missing-TLS hints below are
    // kept for the other modes.
    if (mode == SslMode::Prefer) {
        return std::nullopt;
    }
    // Besides the wordings above, those of libpq, Connector/C and OpenSSL for the same causes.
    if (has("notvalidforname") || has("not valid for name") || has("does not match host name") ||
        has("hostname mismatch") || has("validation of ssl server certificate failed")) {
        if (mode == SslMode::VerifyCa) {
            return fmt::format(
                "Le certificat ne correspond pas à {}. La vérification du nom ne peut pas être désactivée "
                "pour "
                "l'instant : utilise Obligatoire pour une connexion chiffrée sans vérification.",
                host);
        }
        return fmt::format("Le certificat ne correspond pas à {}.", host);
    }
    // This test must stay after the host name test: a message such as "invalid peer certificate:
    // NotValidForName" matches both, and the name mismatch is the more precise cause.
    if (has("unknownissuer") || has("invalid peer certificate") || has("certificate verify failed") ||
        has("self-signed certificate") || has("self signed certificate") ||
        has("unable to get local issuer certificate") || has("unable to verify the first certificate")) {
        return "Certificat du serveur non reconnu : indique son certificat CA, ou passe le mode SSL à "
               "Obligatoire "
               "(chiffré, sans vérification).";
    }
    if (has("does not support tls") || has("doesn't support tls") || has("does not support ssl")) {
        return "Le serveur ne propose pas de connexion chiffrée.";
    }
    return std::nullopt;
}

}  // namespace

DbError connection_error_hint(DbError failure, const config::ConnectionConfig& config) {
    // The hint owns its text, so it outlives the temporary lowercase copy it was derived from.
    if (auto hint = tls_hint(lower_copy(failure.text), config)) {
        return with_hint(*hint, std::move(failure));
    }
    return failure;
}

DbError postgres_auth_hint(DbError failure, const config::ConnectionConfig& config) {
    const bool sql_engine =
        config.db_type == config::DbType::Postgres || config.db_type == config::DbType::MySQL;
    if (!sql_engine || config.db_auth != config::DbAuth::GcpIam) {
        return failure;
    }
    const std::string lower = lower_copy(failure.text);
    // Both wordings are needed: PostgreSQL reports "authentication failed", MySQL "Access denied".
    if (lower.find("authentication failed") == std::string::npos &&
        lower.find("access denied") == std::string::npos) {
        return failure;
    }
    const std::string user = gcp_iam_database_user(config.db_type, config.username.value_or(""));
    return with_hint(fmt::format("L'utilisateur IAM doit exister sur l'instance (`gcloud sql users create … "
                                 "--type=cloud_iam_user`) et avoir des droits (GRANT) ; nom attendu : {}",
                                 user),
                     std::move(failure));
}

}  // namespace ql::engine::db
