#include "engine/services/history_redact.hpp"

#include <gtest/gtest.h>

namespace ql::engine::services {
namespace {

using config::DbType;

TEST(HistoryRedact, SqlPasswordsAreReplacedAndEverythingElseKept) {
    const struct {
        DbType engine;
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {DbType::Postgres, "ALTER USER bob PASSWORD 's3cret'", "ALTER USER bob PASSWORD '***'"},
        {DbType::Postgres, "create role r with login encrypted password 'a''b' valid until 'infinity'",
         "create role r with login encrypted password '***' valid until 'infinity'"},
        {DbType::MySQL, "CREATE USER 'u'@'%' IDENTIFIED BY 'pw1'; SELECT 'pw1'",
         "CREATE USER 'u'@'%' IDENTIFIED BY '***'; SELECT 'pw1'"},
        {DbType::MySQL, "ALTER USER u IDENTIFIED WITH mysql_native_password BY 'x'",
         "ALTER USER u IDENTIFIED WITH mysql_native_password BY '***'"},
        {DbType::MySQL, "SET PASSWORD FOR u = PASSWORD('x')", "SET PASSWORD FOR u = PASSWORD('***')"},
        {DbType::SQLServer, "CREATE LOGIN l WITH PASSWORD = 'Str0ng!', CHECK_POLICY = OFF",
         "CREATE LOGIN l WITH PASSWORD = '***', CHECK_POLICY = OFF"},
        // A column called password, a plain string and an ORDER BY stay as they are.
        {DbType::Postgres, "SELECT password FROM users WHERE name = 'x' ORDER BY 'y'",
         "SELECT password FROM users WHERE name = 'x' ORDER BY 'y'"},
        {DbType::Redis, "AUTH hunter2", "AUTH ***"},
        {DbType::Redis, "auth default \"two words\"", "auth default ***"},
        {DbType::Redis, "HELLO 3 AUTH admin pw SETNAME c", "HELLO 3 AUTH admin *** SETNAME c"},
        {DbType::Redis, "ACL SETUSER alice on >p1 <p2 ~keys:* +get", "ACL SETUSER alice on *** *** ~keys:* +get"},
        {DbType::Redis, "CONFIG SET requirepass a maxmemory 10mb masterauth b",
         "CONFIG SET requirepass *** maxmemory 10mb masterauth ***"},
        {DbType::Redis, "GET k\nAUTH x\nSET password v", "GET k\nAUTH ***\nSET password v"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact_history_secrets(c.in, c.engine), c.out) << c.in;
    }
}

}  // namespace
}  // namespace ql::engine::services
