/*
 * Checks the text of the connection string alone, with a table of settings and expected results,
 * so no server is needed.
 */
#include "engine/db/mongo_connect.hpp"

#include <gtest/gtest.h>

namespace ql::engine::db {
namespace {

TEST(MongoConnectionString, FromUriOrFields) {
    struct Case {
        std::optional<std::string> uri;
        std::optional<std::string> host;
        std::optional<std::uint16_t> port;
        std::optional<std::string> password;
        std::string expected;
    };
    // The second case covers replacing and encoding together: "old" disappears, and @, :, / and
    // the space of the new password become %40, %3A, %2F and %20. The blank URI further down must
    // fall back to the fields.
    const Case cases[] = {
        {" mongodb://u@h/db ", {}, {}, {}, "mongodb://u@h/db"},
        {"mongodb://u:old@h:1/db?x=1", {}, {}, "a@b:c/d e", "mongodb://u:a%40b%3Ac%2Fd%20e@h:1/db?x=1"},
        {"mongodb://u@h/db", {}, {}, "", "mongodb://u@h/db"},
        // No user part: the password is not sent anywhere.
        {"mongodb://h:1/db", {}, {}, "p", "mongodb://h:1/db"},
        {"mongodb://@h/", {}, {}, "p", "mongodb://@h/"},
        {{}, {}, {}, {}, "mongodb://localhost:27017/"},
        {"   ", " ::1 ", 27018, {}, "mongodb://[::1]:27018/"},
        {{}, "[fe80::1]", {}, {}, "mongodb://[fe80::1]:27017/"},
    };
    for (const Case& c : cases) {
        config::ConnectionConfig config;
        config.db_type = config::DbType::MongoDB;
        config.uri = c.uri;
        config.host = c.host;
        config.port = c.port;
        config.password = c.password;
        // Cases without a URI are labelled "<fields>" when they fail; the expected string tells
        // them apart.
        EXPECT_EQ(mongo_connection_string(config), c.expected) << c.uri.value_or("<fields>");
    }
}

}  // namespace
}  // namespace ql::engine::db
