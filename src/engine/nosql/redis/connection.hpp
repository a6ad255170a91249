// The Redis state of an open connection: its parameters, the shared self-reconnecting
// connection of each database number (created on first use), database numbers read from
// text, and the French messages of client failures.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/resp/client.hpp"
#include "lib/resp/reply.hpp"

namespace ql::engine::nosql::redis {

using RedisReply = resp::Reply;
using RedisCommand = resp::Command;

struct RedisParams {
    resp::ClientSettings client;  // its db is the database to select
    // Prefer mode: TLS without verification first, plain TCP only when TLS itself fails.
    bool prefer_tls = false;
    // Attempts per (re)connection and the first delay between them (then doubled, jittered).
    int attempts = 3;
    std::chrono::milliseconds retry_delay{100};
};

// One database's shared connection. Requests take turns on it; a request that fails,
// times out or is cancelled closes it, so no reply is ever left unread for the next
// request, and the next one reconnects (with the retries of the parameters).
class ManagedRedisConnection {
public:
    explicit ManagedRedisConnection(RedisParams params);

    // Opens the connection now when it is not open.
    [[nodiscard]] std::expected<void, resp::Error> ensure_open(std::stop_token stop);
    [[nodiscard]] std::expected<std::vector<RedisReply>, resp::Error> pipeline(
        const std::vector<RedisCommand>& commands, std::stop_token stop);
    [[nodiscard]] std::expected<RedisReply, resp::Error> command(const RedisCommand& words, std::stop_token stop);
    [[nodiscard]] std::expected<RedisReply, resp::Error> transaction(const std::vector<RedisCommand>& commands,
                                                                     std::stop_token stop);
    [[nodiscard]] const RedisParams& params() const noexcept { return shared_->params; }

private:
    struct Shared {
        explicit Shared(RedisParams p) : params(std::move(p)) {}
        RedisParams params;
        std::timed_mutex turn;
        std::unique_ptr<resp::Connection> connection;
    };
    static std::expected<void, resp::Error> open_locked(Shared& shared, const std::stop_token& stop);
    template <typename Request>
    auto in_turn(const std::stop_token& stop, Request request) -> decltype(request(std::declval<resp::Connection&>()));
    std::shared_ptr<Shared> shared_;
};

struct RedisHandle {
    RedisHandle(RedisParams p, std::uint8_t db) : params(std::move(p)), default_db(db) {}

    RedisParams params;
    std::uint8_t default_db = 0;

    // Cached connections are looked up under `map_mutex` alone; a slot's own mutex
    // serialises only the creation of that database's connection.
    struct Slot {
        std::timed_mutex creating;
        std::optional<ManagedRedisConnection> ready;  // guarded by map_mutex
    };
    std::mutex map_mutex;
    std::unordered_map<std::uint8_t, std::shared_ptr<Slot>> managers;
    // Prefer mode found a server without TLS.
    std::atomic<bool> plain_only{false};
};

using RedisHandlePtr = std::shared_ptr<RedisHandle>;

[[nodiscard]] std::expected<ManagedRedisConnection, std::string> redis_connection(const RedisHandlePtr& handle,
                                                                                std::uint8_t db,
                                                                                std::stop_token stop = {});
[[nodiscard]] std::expected<RedisParams, std::string> redis_client_for_db(const RedisParams& params,
                                                                         std::uint8_t db);
[[nodiscard]] std::expected<std::uint8_t, std::string> parse_db_number(std::string_view text,
                                                                      std::uint8_t default_number);
[[nodiscard]] std::optional<std::uint8_t> parse_db_index(std::string_view name);
[[nodiscard]] std::string redis_error_message(const RedisParams& params, const resp::Error& error);
[[nodiscard]] std::string redis_error_text(const resp::Error& error);
[[nodiscard]] std::string redis_params_error(std::string_view detail);
[[nodiscard]] std::string redis_connect_error(std::string_view path, std::string_view system_error);

// Full Unicode lower-casing (ſ, İ, …), as names and messages are compared.
[[nodiscard]] std::string lower_full(std::string_view text);

}  // namespace ql::engine::nosql::redis
