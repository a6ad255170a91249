// MariaDB test server (the MySQL engine's): one real round trip per URL through Connector/C.
#include <errmsg.h>
#include <mysql.h>

#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "server_env.hpp"
#include "support.hpp"

namespace {

using MyConn = std::unique_ptr<MYSQL, decltype(&mysql_close)>;
using MyResult = std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)>;

// Connects as the URL says: ssl-mode verify-identity means TLS with the server's certificate
// checked against ssl-ca, chain and host name; anything else stays plain.
MyConn connect(const ql::test::UrlParts& url) {
    // Every option below has to be set on this handle before mysql_real_connect, which reads them
    // while connecting.
    MyConn conn{mysql_init(nullptr), &mysql_close};
    const unsigned timeout = 10;
    mysql_optionsv(conn.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    const auto mode = url.query.find("ssl-mode");
    if (mode != url.query.end() && mode->second == "verify-identity") {
        const auto ca = url.query.find("ssl-ca");
        const std::string ca_file = ca != url.query.end() ? ca->second : "";
        const my_bool on = 1;
        // With enforcement on, the connect fails if TLS can't be negotiated; it doesn't fall back
        // to plain text.
        mysql_optionsv(conn.get(), MYSQL_OPT_SSL_ENFORCE, &on);
        mysql_optionsv(conn.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
        mysql_optionsv(conn.get(), MYSQL_OPT_SSL_CA, ca_file.c_str());
    }
    // split_url drops the slash before the path, so "/app" arrives as "app", and a URL without a
    // path selects no default database by passing null.
    if (mysql_real_connect(conn.get(), url.host.c_str(), url.user.c_str(), url.password.c_str(),
                           url.path.empty() ? nullptr : url.path.c_str(), url.port, nullptr, 0) == nullptr) {
        // The message belongs to the handle, so it is read before returning destroys conn.
        // ADD_FAILURE is used because the fatal ASSERT macros need a void function; the null
        // result lets the caller stop.
        ADD_FAILURE() << "connect failed: " << mysql_error(conn.get());
        return MyConn{nullptr, &mysql_close};
    }
    return conn;
}

// Gives the first column of the first row as text. A failed query comes back as text too, so the
// caller's comparison fails with the server's message in its output.
std::string single_value(MYSQL* conn, const char* sql) {
    if (mysql_query(conn, sql) != 0) {
        return std::string{"query failed: "} + mysql_error(conn);
    }
    // The row points into res, so the text is copied into the returned string before res is freed.
    // No row and an SQL NULL both give "no value".
    const MyResult res{mysql_store_result(conn), &mysql_free_result};
    MYSQL_ROW row = res ? mysql_fetch_row(res.get()) : nullptr;
    return row != nullptr && row[0] != nullptr ? row[0] : "no value";
}

// `name` becomes the suffix of the test's name, so it must be unique and hold only letters, digits
// and underscores. `tls` is what the connection must turn out to be; it doesn't choose the mode,
// which the URL does.
struct MyCase {
    const char* name;
    const char* var;
    bool tls;
    const char* sql;
    const char* expected;
};

// ctest shows the case by its variable, not as raw bytes.
void PrintTo(const MyCase& c, std::ostream* os) {
    *os << c.var;
}

class MysqlRoundTrip : public ::testing::TestWithParam<MyCase> {};

TEST_P(MysqlRoundTrip, AnswersOverTheExpectedChannel) {
    const MyCase& c = GetParam();
    QL_REQUIRE_SERVER_ENV(url, c.var);
    const auto parts = ql::test::split_url(url);
    ASSERT_TRUE(parts) << parts.error();
    const MyConn conn = connect(*parts);
    ASSERT_TRUE(conn);
    // The cipher is null on an unencrypted connection, so this catches a plain link where TLS was
    // expected and the reverse.
    EXPECT_EQ(mysql_get_ssl_cipher(conn.get()) != nullptr, c.tls);
    EXPECT_EQ(single_value(conn.get(), c.sql), c.expected);
}

// CURRENT_USER() gives the account the server matched, host part included, so the Admin case
// checks which account the login ended up with.
INSTANTIATE_TEST_SUITE_P(Urls, MysqlRoundTrip,
                         ::testing::Values(MyCase{"Plain", "QL_TEST_MYSQL_URL", false, "SELECT 1", "1"},
                                           MyCase{"Tls", "QL_TEST_MYSQL_URL_TLS", true, "SELECT 1", "1"},
                                           MyCase{"Admin", "QL_TEST_MYSQL_ADMIN_URL", false,
                                                  "SELECT CURRENT_USER()", "root@127.0.0.1"}),
                         [](const auto& param_info) { return std::string{param_info.param.name}; });

// Server-certificate verification must be real: a CA that did not sign the server is refused.
TEST(Mysql, TlsRefusesServerNotSignedByTheGivenCa) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_MYSQL_URL_TLS");
    const auto parts = ql::test::split_url(url);
    ASSERT_TRUE(parts) << parts.error();
    // The handle is built here because connect() would record the expected refusal as a test
    // failure and would take the CA from the URL.
    MyConn conn{mysql_init(nullptr), &mysql_close};
    const my_bool on = 1;
    mysql_optionsv(conn.get(), MYSQL_OPT_SSL_ENFORCE, &on);
    mysql_optionsv(conn.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
    mysql_optionsv(conn.get(), MYSQL_OPT_SSL_CA, ql::test::foreign_ca_file);
    EXPECT_EQ(mysql_real_connect(conn.get(), parts->host.c_str(), parts->user.c_str(),
                                 parts->password.c_str(), parts->path.c_str(), parts->port, nullptr, 0),
              nullptr);
    // The code tells a TLS refusal from a stopped server or a rejected password, which would also
    // make the connect return null.
    EXPECT_EQ(mysql_errno(conn.get()), static_cast<unsigned>(CR_SSL_CONNECTION_ERROR))
        << mysql_error(conn.get());
}

}  // namespace
