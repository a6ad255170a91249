/*
 * Turns saved connection settings into a live MongoDB connection. One function builds the
 * connection string as plain text; the other has the driver parse it, then lays credentials, TLS,
 * time-outs and an application name over the parsed form, and pings the server before handing the
 * connection out. Some options yield to what the string already says, others replace it, so each
 * step has its own precedence. Failures from the driver or a CA file leave through one lambda that
 * strips passwords.
 */
#include "engine/db/mongo_connect.hpp"

#include <mongoc/mongoc.h>

#include <cctype>
#include <memory>

#include <fmt/format.h>

#include "engine/db/tls.hpp"
#include "engine/db/url.hpp"
#include "engine/sql/scan_chars.hpp"

namespace ql::engine::db {

using config::ConnectionConfig;
namespace mongo = nosql::mongo;

namespace {

constexpr std::int32_t DEFAULT_TIMEOUT_MS = 10'000;

// Bytes are encoded one by one, so a multi-byte UTF-8 character becomes several codes. Only ASCII
// letters and digits stay as they are: "a@b" gives "a%40b".
std::string percent_encode(std::string_view text) {
    std::string out;
    for (const unsigned char c : text) {
        // The character must be unsigned, since isalnum is undefined for negative values; the 0x80
        // bound keeps out letters that a locale might add.
        if (std::isalnum(c) != 0 && c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// An absent value and a blank one both come back empty, so callers need a single test.
std::string trimmed(const std::optional<std::string>& text) {
    return text ? std::string(sql::scan::trim_white_space(*text)) : std::string{};
}

struct UriDeleter {
    void operator()(mongoc_uri_t* uri) const noexcept { mongoc_uri_destroy(uri); }
};

}  // namespace

std::string mongo_connection_string(const ConnectionConfig& config) {
    const std::string uri = trimmed(config.uri);
    if (!uri.empty()) {
        if (!config.password || config.password->empty()) {
            return uri;
        }
        // The old password goes first, so what stands before the last @ is the user alone.
        const std::string bare = split_uri_password(uri).uri;
        const auto scheme_end = bare.find("://");
        if (scheme_end == std::string::npos) {
            return bare;
        }
        const std::size_t authority = scheme_end + 3;
        // Without a path, query or fragment find_first_of gives npos, and the authority then runs
        // to the end of the string.
        const std::size_t authority_end = std::min(bare.find_first_of("/?#", authority), bare.size());
        const std::string_view auth = std::string_view(bare).substr(authority, authority_end - authority);
        const auto at = auth.rfind('@');
        if (at == std::string_view::npos || at == 0) {
            return bare;
        }
        return fmt::format("{}://{}:{}@{}{}", bare.substr(0, scheme_end), auth.substr(0, at),
                           percent_encode(*config.password), auth.substr(at + 1), bare.substr(authority_end));
    }
    std::string host = trimmed(config.host);
    if (host.empty()) {
        host = "localhost";
    }
    // A colon marks an IPv6 address, which needs brackets to keep its own colons apart from the
    // port's: "::1" becomes "[::1]".
    if (host.find(':') != std::string::npos && !host.starts_with('[')) {
        host = "[" + host + "]";
    }
    return fmt::format("mongodb://{}:{}/", host, config.port.value_or(27017));
}

std::expected<DbConnection, DbError> connect_mongo(const ConnectionConfig& config) {
    const std::string secret = config.password.value_or(std::string{});
    const std::string text = mongo_connection_string(config);
    // Every text that leaves this function is scrubbed: the password of the settings or of
    // the URI never reaches an error or a log line.
    const std::string uri_password = split_uri_password(text).password.value_or(std::string{});
    const auto fail = [&](std::string message) {
        return std::unexpected(DbError(mongo::scrub_secret(mongo::scrub_secret(std::move(message), secret), uri_password)));
    };

    bson_error_t error{};
    std::unique_ptr<mongoc_uri_t, UriDeleter> uri(mongoc_uri_new_with_error(text.c_str(), &error));
    if (!uri) {
        return fail(mongo::mongo_error_message(error));
    }

    const std::string user = effective_username(config) ? trimmed(effective_username(config)) : std::string{};
    const std::string auth_source = trimmed(config.auth_source);
    // A user in the string wins over the one in the settings; a configured auth source still
    // replaces the string's.
    if (mongoc_uri_get_username(uri.get()) != nullptr) {
        if (!auth_source.empty()) {
            mongoc_uri_set_auth_source(uri.get(), auth_source.c_str());
        }
    } else if (!user.empty()) {
        mongoc_uri_set_username(uri.get(), user.c_str());
        // The setter takes the plain password, so it is not percent-encoded here.
        if (!secret.empty()) {
            mongoc_uri_set_password(uri.get(), secret.c_str());
        }
        mongoc_uri_set_auth_source(uri.get(), auth_source.empty() ? "admin" : auth_source.c_str());
    }

    // The settings decide TLS in both directions, replacing a tls option in the string.
    if (const auto tls = nosql_tls_mode(config); !tls) {
        mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_TLS, false);
    } else {
        mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_TLS, true);
        if (!tls->verify) {
            mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_TLSALLOWINVALIDCERTIFICATES, true);
        }
        // The driver reads a CA file itself, on its own thread, when it first connects: the
        // file the string names, or the setting, is checked here first.
        if (const char* named = mongoc_uri_get_option_as_utf8(uri.get(), MONGOC_URI_TLSCAFILE, nullptr);
            named != nullptr) {
            if (auto ca = load_ca_certificate(named); !ca) {
                return fail(std::move(ca.error()));
            }
        } else if (config.ssl_ca) {
            if (auto ca = load_ca_certificate(*config.ssl_ca); !ca) {
                return fail(std::move(ca.error()));
            }
            mongoc_uri_set_option_as_utf8(uri.get(), MONGOC_URI_TLSCAFILE, config.ssl_ca->c_str());
        } else if (tls->verify) {
            // Only reached when neither the string nor the settings name a CA file; without a
            // roots file the option stays unset and connecting goes on.
            if (const auto roots = mongo::write_mongo_roots_pem()) {
                mongoc_uri_set_option_as_utf8(uri.get(), MONGOC_URI_TLSCAFILE, roots->c_str());
            }
        }
    }

    // Fills gaps only: time-outs written in the string are kept.
    for (const char* option : {MONGOC_URI_CONNECTTIMEOUTMS, MONGOC_URI_SERVERSELECTIONTIMEOUTMS}) {
        if (!mongoc_uri_has_option(uri.get(), option)) {
            mongoc_uri_set_option_as_int32(uri.get(), option, DEFAULT_TIMEOUT_MS);
        }
    }
    if (mongoc_uri_get_appname(uri.get()) == nullptr) {
        mongoc_uri_set_appname(uri.get(), "quietLighthouse");
    }

    auto client = mongo::MongoClient::create(*uri);
    if (!client) {
        return fail(std::move(client.error()));
    }
    std::optional<std::string> default_database;
    // The configured database goes before the one in the string's path; with neither, the default
    // stays empty.
    if (const std::string database = trimmed(std::optional<std::string>(config.database)); !database.empty()) {
        default_database = database;
    } else if (const char* named = mongoc_uri_get_database(uri.get()); named != nullptr && *named != '\0') {
        default_database = named;
    }
    // Creating a client does not yet contact a server; the ping does, so an unreachable host or a
    // refused login shows up here.
    if (auto pinged = mongo::mongo_ping(*client); !pinged) {
        return fail(std::move(pinged.error()));
    }
    return DbConnection(DbConnection::Mongo{std::move(*client), std::move(default_database)});
}

}  // namespace ql::engine::db
