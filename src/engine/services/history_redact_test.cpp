/*
 * Runs a table of statements through redact_history_secrets and compares the complete result, so
 * both a secret left in and a harmless part altered make a row fail. The rows cover the SQL, Redis
 * and MongoDB scanners, with near misses that must come back unchanged.
 */
#include "engine/services/history_redact.hpp"

#include <gtest/gtest.h>

namespace ql::engine::services {
namespace {

using config::DbType;

// Some rows pin down where a secret ends. 'a''b' has to go as one literal, and in the IDENTIFIED
// BY row the second 'pw1' stays because the first string and the semicolon both end the clause.
// The Redis row with three lines checks that offsets carry over from line to line. To cover a new
// form, add a row with its full expected text.
TEST(HistoryRedact, SqlPasswordsAreReplacedAndEverythingElseKept) {
    const struct {
        // Selects the scanner; Postgres, MySQL and SQLServer all reach the SQL one.
        DbType engine;
        std::string_view in;
        // For rows that must stay untouched this repeats the input in full.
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
        {DbType::MongoDB, R"(db.createUser({user: "app", pwd: "s3cret", roles: ["readWrite"]}))",
         R"(db.createUser({user: "app", pwd: "***", roles: ["readWrite"]}))"},
        {DbType::MongoDB, R"(db.updateUser('app', {'pwd' : 'n3w', roles: []}))",
         R"(db.updateUser('app', {'pwd' : '***', roles: []}))"},
        {DbType::MongoDB, R"(db.changeUserPassword("app", "a\"b, c"); db.auth('app', `x`))",
         R"(db.changeUserPassword("app", "***"); db.auth('app', `***`))"},
        {DbType::MongoDB, R"(db.auth({user: "app", "pwd": "p"}))", R"(db.auth({user: "app", "pwd": "***"}))"},
        {DbType::MongoDB, R"(db.runCommand({createUser: "u", pwd: "p", roles: []}))",
         R"(db.runCommand({createUser: "u", pwd: "***", roles: []}))"},
        // Other fields and calls, a prompt for the password and comments stay as they are.
        {DbType::MongoDB, R"(db.users.find({pwd: {$exists: true}, name: "pwd"}) // auth("a", "b"))",
         R"(db.users.find({pwd: {$exists: true}, name: "pwd"}) // auth("a", "b"))"},
        {DbType::MongoDB, R"(db.createUser({user: "u", pwd: passwordPrompt(), roles: []}))",
         R"(db.createUser({user: "u", pwd: passwordPrompt(), roles: []}))"},
        {DbType::MongoDB, R"(db.auth(f("a", "b"), "c"))", R"(db.auth(f("a", "b"), "***"))"},
    };
    // The views in the table point at string literals, which live as long as the program.
    for (const auto& c : cases) {
        // EXPECT lets the remaining rows run after a mismatch, and the streamed input tells which
        // row failed.
        EXPECT_EQ(redact_history_secrets(c.in, c.engine), c.out) << c.in;
    }
}

}  // namespace
}  // namespace ql::engine::services
