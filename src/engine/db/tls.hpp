// What a connection's two TLS settings mean when it is opened: the mode actually used,
// the early check of the CA file, the one second attempt without TLS in Prefer mode, and
// the TLS choice of the non-relational engines.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/config/config.hpp"
#include "engine/db/errors.hpp"

namespace ql::engine::db {

using config::ConnectionConfig;
using config::SslMode;

// Unset counts as Prefer; Cloud SQL IAM on PostgreSQL or MySQL never runs below Require.
[[nodiscard]] SslMode effective_ssl_mode(const ConnectionConfig& config) noexcept;

// In the verifying modes, checks that the CA file can be read and holds a PEM certificate,
// before any network activity: "Certificat CA illisible : {} ({})".
[[nodiscard]] std::expected<void, std::string> read_ca_certificate(
    SslMode mode, const std::optional<std::filesystem::path>& ssl_ca);

// The same check whatever the mode, giving the file's bytes: for MongoDB, whose driver reads
// the file itself, so that a folder, a FIFO or a huge file fails before anything connects.
[[nodiscard]] std::expected<std::string, std::string> load_ca_certificate(const std::filesystem::path& ssl_ca);

// The bytes of a CA file: only a regular file, and at most 16 MiB, is read (never blocking).
// The error is the reason alone: the system's text, "pas un fichier ordinaire" or "fichier
// trop grand".
[[nodiscard]] std::expected<std::string, std::string> read_ca_file(const std::filesystem::path& ssl_ca);

// True only in Prefer mode, for a TLS failure or a reset/aborted/invalid-data/EOF failure.
[[nodiscard]] bool should_retry_without_tls(SslMode mode, const DbError& failure) noexcept;

// The debug line of that second attempt, under the engine's log target.
void tls_prefer_retry_event(config::DbType engine, std::string_view first_failure);

// "TLS : {} ; sans chiffrement : {}".
[[nodiscard]] std::string tls_and_plain_failed_text(const DbError& with_tls, const DbError& without_tls);

// The TLS choice of MongoDB and Redis: none (nullopt) or TLS, verified or not.
struct NosqlTls {
    bool verify = true;
    bool operator==(const NosqlTls&) const = default;
};
[[nodiscard]] std::optional<NosqlTls> nosql_tls_mode(const ConnectionConfig& config);

}  // namespace ql::engine::db
