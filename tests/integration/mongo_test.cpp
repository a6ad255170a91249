// MongoDB-compatible test server: ping and the logged-in user through libmongoc, plain and TLS.
#include <mongoc/mongoc.h>

#include <expected>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "server_env.hpp"
#include "support.hpp"

namespace {

using MongoClient = std::unique_ptr<mongoc_client_t, decltype(&mongoc_client_destroy)>;
using MongoUri = std::unique_ptr<mongoc_uri_t, decltype(&mongoc_uri_destroy)>;

class MongoTest : public ::testing::Test {
protected:
    // Idempotent; the library keeps its global state until the process ends.
    void SetUp() override { mongoc_init(); }

    // Owns a command's reply. bson_t is over-aligned, which keeps it out of template arguments.
    struct Reply {
        Reply() = default;
        Reply(const Reply&) = delete;
        Reply& operator=(const Reply&) = delete;
        ~Reply() { bson_destroy(&doc); }
        bson_t doc = BSON_INITIALIZER;
    };

    // Runs an admin command into `reply`; gives the error text when it fails.
    static std::expected<void, std::string> run(mongoc_client_t* client, const char* name, Reply& reply) {
        bson_t* cmd = BCON_NEW(name, BCON_INT32(1));
        bson_destroy(&reply.doc);  // the call initialises the reply whatever happens
        bson_error_t error{};
        const bool ok = mongoc_client_command_simple(client, "admin", cmd, nullptr, &reply.doc, &error);
        bson_destroy(cmd);
        if (!ok) {
            return std::unexpected(std::string{error.message});
        }
        return {};
    }

    static MongoClient client_for(mongoc_uri_t* uri) {
        MongoClient client{mongoc_client_new_from_uri(uri), &mongoc_client_destroy};
        if (client) {
            mongoc_client_set_error_api(client.get(), MONGOC_ERROR_API_VERSION_2);
        }
        return client;
    }

    static MongoUri parse(const std::string& url) {
        bson_error_t error{};
        MongoUri uri{mongoc_uri_new_with_error(url.c_str(), &error), &mongoc_uri_destroy};
        EXPECT_TRUE(uri) << error.message;
        if (uri) {
            // a refused handshake must fail fast, not after the default 30 s
            mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 5000);
            mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS, 5000);
        }
        return uri;
    }
};

struct MongoCase {
    const char* name;
    const char* var;
};

// ctest shows the case by its variable, not as raw bytes.
void PrintTo(const MongoCase& c, std::ostream* os) {
    *os << c.var;
}

class MongoRoundTrip : public MongoTest, public ::testing::WithParamInterface<MongoCase> {};

TEST_P(MongoRoundTrip, PingsAsTheUrlUser) {
    QL_REQUIRE_SERVER_ENV(url, GetParam().var);
    const MongoUri uri = parse(url);
    ASSERT_TRUE(uri);
    const MongoClient client = client_for(uri.get());
    ASSERT_TRUE(client);

    Reply ping;
    const auto pinged = run(client.get(), "ping", ping);
    ASSERT_TRUE(pinged) << pinged.error();
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, &ping.doc, "ok"));
    EXPECT_EQ(bson_iter_as_double(&it), 1.0);

    // the credentials were used, not merely accepted by a server that asks for none
    Reply status;
    const auto asked = run(client.get(), "connectionStatus", status);
    ASSERT_TRUE(asked) << asked.error();
    bson_iter_t user;
    ASSERT_TRUE(bson_iter_init(&it, &status.doc));
    ASSERT_TRUE(bson_iter_find_descendant(&it, "authInfo.authenticatedUsers.0.user", &user));
    EXPECT_STREQ(bson_iter_utf8(&user, nullptr), mongoc_uri_get_username(uri.get()));
}

INSTANTIATE_TEST_SUITE_P(Urls, MongoRoundTrip,
                         ::testing::Values(MongoCase{"Plain", "QL_TEST_MONGO_URL"},
                                           MongoCase{"Tls", "QL_TEST_MONGO_URL_TLS"}),
                         [](const auto& param_info) { return std::string{param_info.param.name}; });

TEST_F(MongoTest, TlsRefusesServerNotSignedByTheGivenCa) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_MONGO_URL_TLS");
    const MongoUri uri = parse(url);
    ASSERT_TRUE(uri);
    mongoc_uri_set_option_as_utf8(uri.get(), MONGOC_URI_TLSCAFILE, ql::test::foreign_ca_file);
    const MongoClient client = client_for(uri.get());
    ASSERT_TRUE(client);
    Reply ping;
    EXPECT_FALSE(run(client.get(), "ping", ping));
}

}  // namespace
