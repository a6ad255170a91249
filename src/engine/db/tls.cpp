/*
 * Decides whether a connection uses TLS and how strictly, and reads the CA file that the verifying
 * modes need. An unset SSL mode counts as Prefer in both functions that take it from the
 * configuration. CA loading is layered: read_ca_file gets the bytes, load_ca_certificate adds the
 * PEM check and the path to the error, and read_ca_certificate keeps only success or failure.
 * After a failed TLS attempt, should_retry_without_tls decides on a plain one, and the two
 * functions after it word the log line and the joint error.
 */
#include "engine/db/tls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include <cerrno>
#include <cstring>


#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "engine/sql/scan_chars.hpp"

namespace ql::engine::db {

namespace {

[[nodiscard]] std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // bytes above 127 can be as plain char.
    std::ranges::transform(out, out.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Only the text is lowered, so the prefix must be given in lower case.
[[nodiscard]] bool starts_with_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ascii_lower(text.substr(0, prefix.size())) == prefix;
}

}  // namespace

SslMode effective_ssl_mode(const ConnectionConfig& config) noexcept {
    const SslMode mode = config.ssl_mode.value_or(SslMode::Prefer);
    const bool sql_engine =
        config.db_type == config::DbType::Postgres || config.db_type == config::DbType::MySQL;
    // GCP IAM sign-in raises the two modes that allow a plain connection to Require; VerifyCa and
    // VerifyFull are already stricter and stay as they are.
    if (sql_engine && config.db_auth == config::DbAuth::GcpIam &&
        (mode == SslMode::Disable || mode == SslMode::Prefer)) {
        return SslMode::Require;
    }
    return mode;
}

std::expected<void, std::string> read_ca_certificate(SslMode mode,
                                                     const std::optional<std::filesystem::path>& ssl_ca) {
    // The other modes do not use the CA, so a bad path is no error for them. A verifying mode
    // without a path passes too.
    if ((mode != SslMode::VerifyCa && mode != SslMode::VerifyFull) || !ssl_ca) {
        return {};
    }
    if (auto loaded = load_ca_certificate(*ssl_ca); !loaded) {
        return std::unexpected(std::move(loaded.error()));
    }
    return {};
}

std::expected<std::string, std::string> read_ca_file(const std::filesystem::path& ssl_ca) {
    constexpr std::size_t MAX_CA_BYTES = std::size_t{16} << 20;  // far above any CA bundle
    auto read = base::read_regular_file(ssl_ca, MAX_CA_BYTES);
    if (!read) {
        const base::FileReadError& failure = read.error();
        if (failure.kind == base::FileReadError::Kind::TooLarge) {
            return std::unexpected(std::string("fichier trop grand"));
        }
        // An error of 0 means there is no system message to show, so the text is given here; with
        // a nonzero errno the system's own message is used below.
        if (failure.kind == base::FileReadError::Kind::NotRegular && failure.error == 0) {
            return std::unexpected(std::string("pas un fichier ordinaire"));
        }
        return std::unexpected(std::error_code(failure.error, std::generic_category()).message());
    }
    return std::move(*read);
}

std::expected<std::string, std::string> load_ca_certificate(const std::filesystem::path& ssl_ca) {
    const std::string shown = ssl_ca.string();
    auto bytes = read_ca_file(ssl_ca);
    if (!bytes) {
        return std::unexpected(fmt::format("Certificat CA illisible : {} ({})", shown, bytes.error()));
    }
    // The lossy conversion serves only this search for the PEM marker; the caller gets the
    // original bytes.
    if (base::utf8_lossy(*bytes).find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
        return std::unexpected(
            fmt::format("Certificat CA illisible : {} ({})", shown, "pas un certificat PEM"));
    }
    return std::move(*bytes);
}

// Connection I/O errors count because a server may simply drop a TLS handshake it does not
// support. Other failures, such as a refused password, would not be cured by going plain.
bool should_retry_without_tls(SslMode mode, const DbError& failure) noexcept {
    return mode == SslMode::Prefer &&
           (failure.kind == FailureKind::Tls || failure.kind == FailureKind::ConnectionIo);
}

void tls_prefer_retry_event(config::DbType engine, std::string_view first_failure) {
    const std::string_view target = engine == config::DbType::MySQL ? "quietLighthouse::engine::db::mysql"
                                                                    : "quietLighthouse::engine::db::postgres";
    base::log_debug(target, "TLS failed in Prefer mode ({}); retrying without TLS", first_failure);
}

std::string tls_and_plain_failed_text(const DbError& with_tls, const DbError& without_tls) {
    return fmt::format("TLS : {} ; sans chiffrement : {}", with_tls.text, without_tls.text);
}

std::optional<NosqlTls> nosql_tls_mode(const ConnectionConfig& config) {
    if (config.db_type != config::DbType::MongoDB && config.db_type != config::DbType::Redis) {
        return std::nullopt;
    }
    const SslMode mode = config.ssl_mode.value_or(SslMode::Prefer);
    const bool mode_wants_tls =
        mode == SslMode::Require || mode == SslMode::VerifyCa || mode == SslMode::VerifyFull;
    const std::string_view uri = config.uri ? sql::scan::trim_white_space(*config.uri) : std::string_view{};
    // Redis is decided by the mode alone, even when it has a URI, and so is MongoDB without one.
    // Disable and Prefer then mean no TLS, and Require means TLS without verification.
    if (config.db_type == config::DbType::Redis || uri.empty()) {
        if (!mode_wants_tls) {
            return std::nullopt;
        }
        return NosqlTls{.verify = mode != SslMode::Require};
    }

    std::optional<bool> uri_asks;  // the last tls/ssl key wins
    bool insecure = false;
    if (const auto q = uri.find('?'); q != std::string_view::npos) {
        std::string_view query = uri.substr(q + 1);
        while (true) {
            const auto amp = query.find('&');
            // On the last pair amp is npos, and substr then takes all that remains.
            const std::string_view pair = query.substr(0, amp);
            const auto eq = pair.find('=');
            const std::string key = ascii_lower(pair.substr(0, eq));
            const std::string value =
                eq == std::string_view::npos ? std::string{} : ascii_lower(pair.substr(eq + 1));
            if (key == "tls" || key == "ssl") {
                // Any value other than true, even an empty one, counts as an explicit no:
                // ssl=true&tls=0 ends up false.
                uri_asks = value == "true";
            } else if ((key == "tlsallowinvalidcertificates" || key == "tlsinsecure") && value == "true") {
                insecure = true;
            }
            if (amp == std::string_view::npos) {
                break;
            }
            query.remove_prefix(amp + 1);
        }
    }
    const bool tls_on = uri_asks ? *uri_asks : (starts_with_ci(uri, "mongodb+srv://") || mode_wants_tls);
    if (!tls_on) {
        return std::nullopt;
    }
    // Under Prefer, ?tls=true gives a verified connection, and adding tlsInsecure=true drops the
    // verification.
    return NosqlTls{.verify = !(insecure || mode == SslMode::Require)};
}

}  // namespace ql::engine::db
