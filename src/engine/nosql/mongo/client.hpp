// The MongoDB driver handle shared by every operation on one connection, and what the
// engine says about the driver: French error texts, the ping probe, the trusted roots file.
#pragma once

#include <mongoc/mongoc.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/nosql/mongo/bson_value.hpp"

namespace ql::engine::nosql::mongo {

// A thread-safe pool of driver clients behind a shared handle: copies are cheap and any
// thread may lease a client for one operation.
class MongoClient {
public:
    // Lends one driver client for the duration of an operation.
    class Lease {
    public:
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        [[nodiscard]] mongoc_client_t* get() const noexcept { return client_; }

    private:
        friend class MongoClient;
        Lease(mongoc_client_pool_t* pool, mongoc_client_t* client) noexcept : pool_(pool), client_(client) {}
        mongoc_client_pool_t* pool_;
        mongoc_client_t* client_;
    };

    // A client that reaches no server: every operation fails at once. What a connection
    // built without connecting holds.
    MongoClient();
    // Takes the parsed connection string (TLS options included); errors are French texts.
    [[nodiscard]] static std::expected<MongoClient, std::string> create(const mongoc_uri_t& uri);

    [[nodiscard]] Lease lease() const;

private:
    struct Pool;
    explicit MongoClient(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
    std::shared_ptr<Pool> pool_;
};

// Owning pointers of the driver's collection and cursor handles.
struct CollectionDeleter {
    void operator()(mongoc_collection_t* collection) const noexcept { mongoc_collection_destroy(collection); }
};
struct CursorDeleter {
    void operator()(mongoc_cursor_t* cursor) const noexcept { mongoc_cursor_destroy(cursor); }
};
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;

// A reply document that the driver initialises whatever happens, destroyed with the scope.
struct DriverReply {
    DriverReply() = default;
    DriverReply(const DriverReply&) = delete;
    DriverReply& operator=(const DriverReply&) = delete;
    ~DriverReply() { bson_destroy(&doc); }
    bson_t doc = BSON_INITIALIZER;
};

// One driver failure: the error record and, when the server answered, its reply.
struct MongoDriverError {
    bson_error_t error{};
    std::optional<BsonDoc> reply;
};

// The French sentence for a driver failure, always "MongoDB : …".
[[nodiscard]] std::string mongo_error_message(const MongoDriverError& failure);
[[nodiscard]] std::string mongo_error_message(const bson_error_t& error, const bson_t* reply = nullptr);

// {ping: 1} on "admin".
[[nodiscard]] std::expected<void, std::string> mongo_ping(const MongoClient& client);

// The PEM text of certificates given as DER blocks, 64 Base64 characters a line.
[[nodiscard]] std::string roots_pem_text(const std::vector<std::vector<unsigned char>>& certificates);

// Writes the system's trusted roots to "mongo-roots.pem" in the configuration folder (only
// when its bytes changed) and gives its path; nothing when there is no root or no folder,
// or the write fails.
[[nodiscard]] std::optional<std::filesystem::path> write_mongo_roots_pem();
// The same into a given folder (tests use a private one).
[[nodiscard]] std::optional<std::filesystem::path> write_mongo_roots_pem_in(const std::filesystem::path& folder);

// Replaces every occurrence of the secret (as typed and percent-encoded) by "****", so a
// driver text that echoes the connection string never shows the password.
[[nodiscard]] std::string scrub_secret(std::string text, std::string_view secret);

// The server's database names, and a database's collection names (both as the server
// lists them).
[[nodiscard]] std::expected<std::vector<std::string>, std::string> mongo_database_names(const MongoClient& client);
[[nodiscard]] std::expected<std::vector<std::string>, std::string> mongo_collection_names(
    const MongoClient& client, const std::string& database);

}  // namespace ql::engine::nosql::mongo
