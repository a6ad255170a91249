// PostgreSQL test server: one real round trip per URL through libpq.
#include <libpq-fe.h>

#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "server_env.hpp"
#include "support.hpp"

namespace {

using PgConn = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using PgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Later keywords override what the URL says (libpq expands the URL given as dbname).
PgConn connect(const std::string& url, const char* ca_override = nullptr) {
    const char* keys[] = {"dbname", "connect_timeout", ca_override != nullptr ? "sslrootcert" : nullptr,
                          nullptr};
    const char* values[] = {url.c_str(), "10", ca_override, nullptr};
    return PgConn{PQconnectdbParams(keys, values, 1), &PQfinish};
}

std::string single_value(PGconn* conn, const char* sql) {
    PgResult res{PQexec(conn, sql), &PQclear};
    if (PQresultStatus(res.get()) != PGRES_TUPLES_OK || PQntuples(res.get()) != 1) {
        return std::string{"query failed: "} + PQerrorMessage(conn);
    }
    return PQgetvalue(res.get(), 0, 0);
}

struct PgCase {
    const char* name;
    const char* var;
    bool tls;
    const char* sql;
    const char* expected;
};

// ctest shows the case by its variable, not as raw bytes.
void PrintTo(const PgCase& c, std::ostream* os) {
    *os << c.var;
}

class PostgresRoundTrip : public ::testing::TestWithParam<PgCase> {};

TEST_P(PostgresRoundTrip, AnswersOverTheExpectedChannel) {
    const PgCase& c = GetParam();
    QL_REQUIRE_SERVER_ENV(url, c.var);
    const PgConn conn = connect(url);
    ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
    EXPECT_EQ(PQsslInUse(conn.get()) == 1, c.tls);
    EXPECT_EQ(single_value(conn.get(), c.sql), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Urls, PostgresRoundTrip,
                         ::testing::Values(PgCase{"Plain", "QL_TEST_PG_URL", false, "SELECT 1", "1"},
                                           PgCase{"Tls", "QL_TEST_PG_URL_TLS", true, "SELECT 1", "1"},
                                           PgCase{"Admin", "QL_TEST_PG_ADMIN_URL", false,
                                                  "SELECT current_setting('is_superuser')", "on"}),
                         [](const auto& param_info) { return std::string{param_info.param.name}; });

// verify-full must really check the chain: a CA that did not sign the server is refused.
TEST(Postgres, TlsRefusesServerNotSignedByTheGivenCa) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_PG_URL_TLS");
    const PgConn conn = connect(url, ql::test::foreign_ca_file);
    EXPECT_EQ(PQstatus(conn.get()), CONNECTION_BAD);
    EXPECT_NE(std::string{PQerrorMessage(conn.get())}.find("certificate verify failed"), std::string::npos)
        << PQerrorMessage(conn.get());
}

}  // namespace
