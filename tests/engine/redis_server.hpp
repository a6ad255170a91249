// The Redis test server from the environment, and handles and single commands on it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/nosql/redis/redis.hpp"
#include "server_env.hpp"

namespace ql::engine::nosql::redis {

struct Server {
    std::string host;
    std::uint16_t port = 0;
    std::uint16_t tls_port = 0;
    std::string user;
    std::string password;
    std::string ca;
};

// The port variable alone decides whether there is a server; each other setting has a fallback, 0
// for the TLS port and empty text for the login and the CA. std::stoi throws on text that is not a
// number, so a malformed port ends the test with an exception and not with a skip.
inline std::optional<Server> server() {
    const auto port = test::env_value("QL_TEST_REDIS_PORT");
    if (!port) {
        return std::nullopt;
    }
    Server s;
    s.host = test::env_value("QL_TEST_REDIS_HOST").value_or("127.0.0.1");
    s.port = static_cast<std::uint16_t>(std::stoi(*port));
    s.tls_port = static_cast<std::uint16_t>(std::stoi(test::env_value("QL_TEST_REDIS_TLS_PORT").value_or("0")));
    s.user = test::env_value("QL_TEST_REDIS_USER").value_or("");
    s.password = test::env_value("QL_TEST_REDIS_PASSWORD").value_or("");
    s.ca = test::env_value("QL_TEST_REDIS_CA").value_or("");
    return s;
}

// This has to be a macro: FAIL and GTEST_SKIP return from the function they stand in, which must
// be the test body itself. The variable it declares is an optional, hence s->port and *s in the
// tests.
#define QL_REQUIRE_REDIS(var)                                                          \
    const auto var = server();                                                         \
    if (!var) {                                                                        \
        if (::ql::test::in_ci()) {                                                     \
            FAIL() << ::ql::test::missing_server_message("QL_TEST_REDIS_PORT");        \
        }                                                                              \
        GTEST_SKIP() << ::ql::test::missing_server_message("QL_TEST_REDIS_PORT");      \
    }

inline RedisHandlePtr handle_on(std::uint16_t port, std::optional<std::string> password = std::nullopt,
                         std::uint8_t db = 0) {
    RedisParams params;
    params.client.host = "127.0.0.1";
    params.client.port = port;
    params.client.password = std::move(password);
    params.client.db = db;
    return std::make_shared<RedisHandle>(std::move(params), db);
}

inline RedisHandlePtr handle_for(const Server& s, std::uint8_t db = 0) {
    return handle_on(s.port, s.password, db);
}

// Runs one command on the database's shared connection; the test fails on an error.
inline RedisReply run(const RedisHandlePtr& h, std::vector<std::string> words, std::uint8_t db = 0) {
    auto c = redis_connection(h, db);
    EXPECT_TRUE(c) << c.error();
    auto reply = redis_run_command(*c, *h, words);
    EXPECT_TRUE(reply) << reply.error();
    // The empty reply lets the caller go on to its own checks after the error has been recorded.
    return reply ? *reply : RedisReply{};
}

// Keys of one test live under their own prefix, deleted before and after.
class RedisKeys {
public:
    RedisKeys(RedisHandlePtr h, std::string prefix) : h_(std::move(h)), prefix_(std::move(prefix)) { clear(); }
    ~RedisKeys() { clear(); }
    RedisKeys(const RedisKeys&) = delete;
    RedisKeys& operator=(const RedisKeys&) = delete;
    [[nodiscard]] std::string operator()(std::string_view name) const { return prefix_ + std::string(name); }

private:
    void clear() {
        // A failed scan counts as no keys, so clearing then deletes nothing.
        auto keys = redis_scan_all_keys(h_, 0, prefix_ + "*");
        for (const std::string& k : keys.value_or(std::vector<std::string>{})) {
            (void)run(h_, {"DEL", k});
        }
    }
    RedisHandlePtr h_;
    std::string prefix_;
};

}  // namespace ql::engine::nosql::redis
