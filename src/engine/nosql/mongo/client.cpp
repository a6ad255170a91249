/*
 * Wraps the MongoDB C driver: pooled clients, failures turned into French sentences, and the
 * system's root certificates exported as one PEM file. A MongoClient shares a pool; an operation
 * takes a lease, calls the driver through it, and the lease's destructor gives the client back.
 * Driver failures pass through mongo_error_message, which sorts them by domain, then code, then
 * reply content. The certificate path is separate: collect DER blocks, remove duplicates, encode
 * them, and write the file if its text changed.
 */
#include "engine/nosql/mongo/client.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <unicode/unistr.h>

#include "base/fs.hpp"
#include "base/log.hpp"

namespace ql::engine::nosql::mongo {

namespace {

constexpr std::string_view LABEL = "MongoDB";
constexpr std::string_view LOG_TARGET = "quietLighthouse::engine::nosql::mongo";

// The driver keeps process-wide state; it is set up once, before the first client.
void ensure_driver() {
    static std::once_flag once;  // process-wide library initialisation, not session state
    // Both ways of building a client come through here, possibly from several threads; call_once
    // makes late callers wait until the set-up is finished.
    std::call_once(once, [] {
        mongoc_init();
        // The driver's own lines go through our log filter instead of standard error.
        mongoc_log_set_handler(
            [](mongoc_log_level_t level, const char* domain, const char* message, void*) {
                base::LogLevel ours = base::LogLevel::Trace;
                if (level <= MONGOC_LOG_LEVEL_ERROR) {
                    ours = base::LogLevel::Error;
                } else if (level == MONGOC_LOG_LEVEL_WARNING) {
                    ours = base::LogLevel::Warn;
                } else if (level <= MONGOC_LOG_LEVEL_INFO) {
                    ours = base::LogLevel::Info;
                } else if (level == MONGOC_LOG_LEVEL_DEBUG) {
                    ours = base::LogLevel::Debug;
                }
                // Tested before formatting, so a line that is filtered out costs no string
                // building.
                if (base::log_enabled(ours, LOG_TARGET)) {
                    base::log_event(ours, LOG_TARGET, fmt::format("{}: {}", domain, message));
                }
            },
            nullptr);
    });
}

std::string lower_unicode(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower()
        .toUTF8String(out);
    return out;
}

// Guesses the cause from words in the driver's text, since server selection wraps several kinds of
// failure in one domain. TLS words are tested first, so a message naming both a handshake and
// authentication is reported as a TLS failure. The lowered copy serves only for matching; the user
// sees the original message.
std::string server_selection_text(std::string_view message) {
    const std::string lowered = lower_unicode(message);
    const auto has = [&](std::string_view word) { return lowered.find(word) != std::string::npos; };
    if (has("certificate") || has("tls") || has("handshake") || has("unknownissuer") || has("x509")) {
        return fmt::format("{} : échec de la négociation TLS : {}", LABEL, message);
    }
    if (has("authentication") || has("auth error")) {
        return fmt::format("{} : authentification refusée : {}", LABEL, message);
    }
    return fmt::format("{} : serveur injoignable : {}", LABEL, message);
}

// Gives an empty string when there is no reply, no such key, or a value that is not text; the
// caller picks the fallback.
std::string reply_text(const bson_t* reply, const char* key) {
    bson_iter_t it;
    if (reply != nullptr && bson_iter_init_find(&it, reply, key) && BSON_ITER_HOLDS_UTF8(&it)) {
        return bson_iter_utf8(&it, nullptr);
    }
    return {};
}

bool reply_has(const bson_t* reply, const char* key) {
    bson_iter_t it;
    return reply != nullptr && bson_iter_init_find(&it, reply, key);
}

// The DER blocks of every certificate in a PEM file, in file order.
void read_pem_certificates(const std::string& path, std::vector<std::vector<unsigned char>>& out) {
    // A file that cannot be opened adds nothing and is not an error, so a missing bundle simply
    // leaves the list as it was.
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return;
    }
    // The loop ends when no further certificate can be read, which covers both the end of the file
    // and a damaged block; certificates read before that point are kept.
    while (X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
        unsigned char* der = nullptr;
        // With a null pointer passed in, OpenSSL allocates the DER buffer, hence the OPENSSL_free
        // below.
        const int length = i2d_X509(cert, &der);
        if (length > 0) {
            out.emplace_back(der, der + length);
        }
        OPENSSL_free(der);
        X509_free(cert);
    }
    std::fclose(file);
}

// Follows OpenSSL's own lookup: the environment variables it defines for the bundle and the folder
// win over its built-in paths.
std::vector<std::vector<unsigned char>> system_root_certificates() {
    std::vector<std::vector<unsigned char>> found;
    const char* file_env = std::getenv(X509_get_default_cert_file_env());
    read_pem_certificates(file_env != nullptr ? file_env : X509_get_default_cert_file(), found);
    const char* dir_env = std::getenv(X509_get_default_cert_dir_env());
    // The default folder repeats the default bundle; it is read only when asked for or
    // when the bundle gave nothing.
    if (dir_env != nullptr || found.empty()) {
        // The error code keeps a missing or unreadable folder from throwing when it is opened; the
        // list then stays empty.
        std::error_code ec;
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(
                 dir_env != nullptr ? dir_env : X509_get_default_cert_dir(), ec)) {
            if (entry.is_regular_file(ec)) {
                files.push_back(entry.path());
            }
        }
        // Directory order is unspecified. Sorting keeps the exported text the same from run to
        // run, which the comparison in write_mongo_roots_pem_in relies on.
        std::ranges::sort(files);
        for (const auto& path : files) {
            read_pem_certificates(path.string(), found);
        }
    }
    // The same certificate can turn up under several file names or in both the bundle and the
    // folder. The first occurrence stays, so the order is preserved.
    std::set<std::vector<unsigned char>> seen;
    std::erase_if(found, [&](const auto& der) { return !seen.insert(der).second; });
    return found;
}

// Copies and frees a driver's list of names.
std::vector<std::string> take_names(char** names) {
    std::vector<std::string> out;
    // The list ends with a null pointer. The list itself must not be null, so callers test for
    // failure first.
    for (char** name = names; *name != nullptr; ++name) {
        out.emplace_back(*name);
    }
    bson_strfreev(names);
    return out;
}

}  // namespace

// Destroys the driver's pool once the last MongoClient sharing it is gone.
struct MongoClient::Pool {
    explicit Pool(mongoc_client_pool_t* held) : pool(held) {}
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() { mongoc_client_pool_destroy(pool); }
    mongoc_client_pool_t* pool;
};

// Emptying the source matters: otherwise both destructors would push the same client back into the
// pool.
MongoClient::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), client_(std::exchange(other.client_, nullptr)) {}

MongoClient::Lease::~Lease() {
    if (pool_ != nullptr && client_ != nullptr) {
        mongoc_client_pool_push(pool_, client_);
    }
}

// Building the pool opens no connection, so this constructor does not wait on the network.
MongoClient::MongoClient() {
    ensure_driver();
    // Port 1 on loopback refuses at once; the short time-outs bound any retry.
    mongoc_uri_t* uri = mongoc_uri_new("mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=50&connectTimeoutMS=50");
    mongoc_client_pool_t* pool = mongoc_client_pool_new(uri);
    // The pool keeps its own copy of the URI, so this one can go at once.
    mongoc_uri_destroy(uri);
    // Version 2 reports server failures under MONGOC_ERROR_SERVER, a domain mongo_error_message
    // handles. It has to be set before a client is taken from the pool.
    mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
    pool_ = std::make_shared<Pool>(pool);
}

std::expected<MongoClient, std::string> MongoClient::create(const mongoc_uri_t& uri) {
    ensure_driver();
    mongoc_client_pool_t* pool = mongoc_client_pool_new(&uri);
    // The driver answers null when it refuses the URI's options; it gives no error record here,
    // hence the fixed text.
    if (pool == nullptr) {
        return std::unexpected(fmt::format("{} : paramètre invalide : {}", LABEL, "options de connexion refusées"));
    }
    mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
    return MongoClient(std::make_shared<Pool>(pool));
}

// Waits when every client of the pool is lent out, so keep leases short. The lease holds a plain
// pointer to the pool and does not extend its life: a MongoClient sharing that pool must outlive
// it.
MongoClient::Lease MongoClient::lease() const {
    return Lease(pool_->pool, mongoc_client_pool_pop(pool_->pool));
}

std::string mongo_error_message(const MongoDriverError& failure) {
    return mongo_error_message(failure.error, failure.reply ? &failure.reply->get() : nullptr);
}

// Picks the sentence by domain first, because the same code number can mean different things in
// different domains. The branches that only break, and unlisted domains, end in the plain sentence
// at the bottom.
std::string mongo_error_message(const bson_error_t& error, const bson_t* reply) {
    const std::string_view message = error.message;
    switch (error.domain) {
        case MONGOC_ERROR_SERVER_SELECTION:
            return server_selection_text(message);
        case MONGOC_ERROR_STREAM:
            if (error.code == MONGOC_ERROR_STREAM_NAME_RESOLUTION) {
                return fmt::format("{} : résolution DNS impossible (mongodb+srv) : {}", LABEL, message);
            }
            return fmt::format("{} : erreur réseau : {}", LABEL, message);
        case MONGOC_ERROR_CLIENT:
            if (error.code == MONGOC_ERROR_CLIENT_AUTHENTICATE) {
                return fmt::format("{} : authentification refusée ({})", LABEL, message);
            }
            break;
        case MONGOC_ERROR_COMMAND:
            if (error.code == MONGOC_ERROR_COMMAND_INVALID_ARG) {
                return fmt::format("{} : paramètre invalide : {}", LABEL, message);
            }
            break;
        case MONGOC_ERROR_SERVER:
        case MONGOC_ERROR_QUERY:
        case MONGOC_ERROR_COLLECTION: {
            // Comes before the writeErrors test because a duplicate key on insert also arrives
            // with writeErrors, and would otherwise lose its specific sentence.
            if (error.code == 11000) {
                return fmt::format("{} : clé en double : {}", LABEL, message);
            }
            // Write errors are shown with the message alone, without the code name added further
            // down.
            if (reply_has(reply, "writeErrors")) {
                return fmt::format("{} : {}", LABEL, message);
            }
            if (error.code == 13) {
                return fmt::format("{} : droits insuffisants : {}", LABEL, message);
            }
            if (error.code == 18) {
                return fmt::format("{} : authentification refusée : {}", LABEL, message);
            }
            // The server's symbolic name is preferred; without one, code 50 would end the sentence
            // with "(code 50)".
            std::string code_name = reply_text(reply, "codeName");
            if (code_name.empty()) {
                code_name = fmt::format("code {}", error.code);
            }
            return fmt::format("{} : {} ({})", LABEL, message, code_name);
        }
        default:
            break;
    }
    return fmt::format("{} : {}", LABEL, message);
}

std::expected<void, std::string> mongo_ping(const MongoClient& client) {
    const auto lease = client.lease();
    bson_t command = BSON_INITIALIZER;
    BSON_APPEND_INT32(&command, "ping", 1);
    bson_t reply;
    bson_error_t error{};
    const bool ok = mongoc_client_command_simple(lease.get(), "admin", &command, nullptr, &reply, &error);
    bson_destroy(&command);
    std::expected<void, std::string> outcome;
    if (!ok) {
        // The text is built before the reply is destroyed, because the error code's name is read
        // from it.
        outcome = std::unexpected(mongo_error_message(error, &reply));
    }
    // The driver initialises the reply on failure too, so it is destroyed on both paths.
    bson_destroy(&reply);
    return outcome;
}

std::string roots_pem_text(const std::vector<std::vector<unsigned char>>& certificates) {
    std::string out;
    for (const auto& der : certificates) {
        // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
        // NUL. For 100 bytes that is 4 * 34 + 1 = 137; the resize below cuts it to 136, written as
        // lines of 64, 64 and 8.
        std::string encoded(4 * ((der.size() + 2) / 3) + 1, '\0');
        const int length =
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), der.data(), static_cast<int>(der.size()));
        encoded.resize(static_cast<std::size_t>(std::max(length, 0)));
        out += "-----BEGIN CERTIFICATE-----\n";
        for (std::size_t at = 0; at < encoded.size(); at += 64) {
            // append stops at the end of the string, so the last line may be shorter than 64.
            out.append(encoded, at, 64);
            out += '\n';
        }
        out += "-----END CERTIFICATE-----\n";
    }
    return out;
}

std::optional<std::filesystem::path> write_mongo_roots_pem_in(const std::filesystem::path& folder) {
    const auto certificates = system_root_certificates();
    if (certificates.empty()) {
        return std::nullopt;
    }
    const std::string text = roots_pem_text(certificates);
    std::filesystem::path path = folder / "mongo-roots.pem";
    // An unreadable or absent file counts as changed and leads to a write.
    if (auto current = base::read_settings_file(path, 64U << 20U); current && *current == text) {
        return path;
    }
    // Atomic: a connection opening at the same moment never reads a half-written file.
    if (!base::write_atomic(path, text)) {
        return std::nullopt;
    }
    return path;
}

std::optional<std::filesystem::path> write_mongo_roots_pem() {
    auto folder = base::config_dir();
    if (!folder) {
        return std::nullopt;
    }
    return write_mongo_roots_pem_in(*folder);
}

std::string scrub_secret(std::string text, std::string_view secret) {
    // An empty needle matches at every position, so without this return the loop below would fill
    // the text with stars.
    if (secret.empty()) {
        return text;
    }
    std::string encoded;
    // The unsigned type keeps bytes above 0x7F in the range isalnum accepts and formats them as
    // two hex digits. "p@ss" becomes "p%40ss".
    for (const unsigned char c : secret) {
        if (std::isalnum(c) != 0) {
            encoded += static_cast<char>(c);
        } else {
            encoded += fmt::format("%{:02X}", c);
        }
    }
    // The encoded form goes first: with the secret "%", replacing the raw form first would turn
    // "%25" into "****25" and leave part of it behind. Searching resumes after the 4 stars just
    // written, so a secret made of stars cannot match its own replacement forever.
    for (const std::string_view needle : {std::string_view(encoded), secret}) {
        for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 4)) {
            text.replace(at, needle.size(), "****");
        }
    }
    return text;
}

std::expected<std::vector<std::string>, std::string> mongo_database_names(const MongoClient& client) {
    const auto lease = client.lease();
    bson_error_t error{};
    char** names = mongoc_client_get_database_names_with_opts(lease.get(), nullptr, &error);
    // A null list means failure; a server with no visible database gives an empty list instead.
    if (names == nullptr) {
        return std::unexpected(mongo_error_message(error));
    }
    return take_names(names);
}

std::expected<std::vector<std::string>, std::string> mongo_collection_names(const MongoClient& client,
                                                                           const std::string& database) {
    const auto lease = client.lease();
    mongoc_database_t* db = mongoc_client_get_database(lease.get(), database.c_str());
    bson_error_t error{};
    char** names = mongoc_database_get_collection_names_with_opts(db, nullptr, &error);
    // Released before the test so that both outcomes free it, and while the lease still holds the
    // client it came from.
    mongoc_database_destroy(db);
    if (names == nullptr) {
        return std::unexpected(mongo_error_message(error));
    }
    return take_names(names);
}

}  // namespace ql::engine::nosql::mongo
