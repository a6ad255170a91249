// The engine operations of a SQL Server connection against the scripted TDS peer: a
// table's columns, keys, indexes and the keys that point at it, the table knowledge added
// to a result, row changes in one transaction with their count check, and parameterised
// queries. Every value of a change or a query must reach the server as a parameter only.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "base/marks.hpp"
#include "engine/db/changes.hpp"
#include "engine/db/columns.hpp"
#include "engine/db/connector.hpp"
#include "engine/db/indexes.hpp"
#include "engine/db/primary_key.hpp"
#include "engine/db/references.hpp"
#include "engine/db/sqlserver.hpp"
#include "engine/db/sqlserver_catalogue.hpp"
#include "engine/sql/builders.hpp"
#include "tds_peer_process.hpp"

namespace ql::engine::db {
namespace {

using json = nlohmann::json;
using test::TdsPeerProcess;

// Builds one of the tokens that close a statement or a call. The count field is left out entirely
// when none is given, so a token without a count differs from one that reports 0 rows.
json done(const std::string& token, std::vector<std::string> status, int curcmd,
          std::optional<int> count = {}) {
    json out{{"token", token}, {"status", std::move(status)}, {"curcmd", curcmd}};
    if (count) {
        out["count"] = *count;
    }
    return out;
}
json text_column(const std::string& name) {
    return {{"name", name}, {"type", "nvarchar"}, {"length", 128}};
}
// Describes a column whose type needs no length, such as int or bit; text columns go through
// text_column, which adds one.
json typed_column(const std::string& name, const std::string& type) {
    return {{"name", name}, {"type", type}};
}
// One result set inside an sp_executesql answer, then the end of the call.
json rpc_rows(const json& columns, const json& rows) {
    // The rows must arrive here as an array of arrays. Beware of braces when every row has exactly
    // two cells and starts with text: nlohmann turns such a list into an object, and the loop
    // would then walk over its values.
    json reply = json::array({{{"token", "COLMETADATA"}, {"columns", columns}}});
    for (const auto& row : rows) {
        reply.push_back({{"token", "ROW"}, {"values", row}});
    }
    // The "more" status announces that further tokens follow, here the return status and the
    // closing DONEPROC. The count is taken from the rows, so the two can't disagree.
    reply.push_back(done("DONEINPROC", {"more", "count"}, 193, static_cast<int>(rows.size())));
    reply.push_back({{"token", "RETURNSTATUS"}, {"value", 0}});
    reply.push_back(done("DONEPROC", {}, 224));
    return reply;
}
// Scripts the answer to a statement sent with parameters, which travels as a call of
// sp_executesql.
json rpc(const std::string& statement, json reply) {
    return {{"kind", "rpc"}, {"proc", "sp_executesql"}, {"match", statement}, {"reply", std::move(reply)}};
}
// Same as rpc, for a statement of which the test knows just the beginning and not the full text.
json rpc_regex(const std::string& pattern, json reply) {
    return {{"kind", "rpc"}, {"proc", "sp_executesql"}, {"regex", pattern}, {"reply", std::move(reply)}};
}
// Scripts the answer to plain SQL text, the form in which statements without parameters are sent.
json batch(const std::string& text, json reply) {
    return {{"kind", "batch"}, {"match", text}, {"reply", std::move(reply)}};
}
// Gives the single unnamed cell that SELECT @@ROWCOUNT returns. It has no closing token, so the
// caller must add the one that suits a batch or a call.
json rowcount_set(int rows) {
    return json::array({{{"token", "COLMETADATA"}, {"columns", {typed_column("", "int")}}},
                        {{"token", "ROW"}, {"values", {rows}}}});
}
// A change answered by its own count, then by SELECT @@ROWCOUNT; `before` comes first
// (the rows of an OUTPUT clause, say).
json change_reply(int rows, bool in_rpc, json before = json::array()) {
    // The parameter is taken by value and becomes the start of the reply, so the rows in it
    // precede both counts. With 3 rows, no earlier tokens and a call, the reply is: count 3, a
    // result set holding 3, count 1 for that set, return status, DONEPROC.
    json reply = std::move(before);
    const std::string done_kind = in_rpc ? "DONEINPROC" : "DONE";
    reply.push_back(done(done_kind, {"more", "count"}, 197, rows));
    for (auto& token : rowcount_set(rows)) {
        reply.push_back(token);
    }
    if (in_rpc) {
        reply.push_back(done("DONEINPROC", {"more", "count"}, 193, 1));
        reply.push_back({{"token", "RETURNSTATUS"}, {"value", 0}});
        reply.push_back(done("DONEPROC", {}, 224));
    } else {
        // A batch ends with this token, so it has no "more" status; inside a call the same count
        // is followed by the end of the procedure.
        reply.push_back(done("DONE", {"count"}, 193, 1));
    }
    return reply;
}

// Identifies the open transaction, eight bytes written as hex. The begin, commit and rollback
// replies all quote it, and a test below checks that a change made in between carries it too.
constexpr std::string_view TRANSACTION_ID = "2a00000000000000";
const json BEGIN = batch(
    "BEGIN TRANSACTION",
    json::array({{{"token", "ENVCHANGE"}, {"type", "begin_tran"}, {"value", std::string(TRANSACTION_ID)}},
                 done("DONE", {}, 212)}));
const json COMMIT = batch(
    "COMMIT",
    json::array({{{"token", "ENVCHANGE"}, {"type", "commit_tran"}, {"value", std::string(TRANSACTION_ID)}},
                 done("DONE", {}, 213)}));
// The condition makes the statement harmless when the server has already ended the transaction
// itself, where a bare ROLLBACK would raise an error.
const json ROLLBACK = batch(
    "IF @@TRANCOUNT > 0 ROLLBACK",
    json::array({{{"token", "ENVCHANGE"}, {"type", "rollback_tran"}, {"value", std::string(TRANSACTION_ID)}},
                 done("DONE", {}, 213)}));
// A minimal query used after a failure to find out whether the connection still works and whether
// a new login was needed.
const json SELECT_ONE =
    batch("SELECT 1", json::array({{{"token", "COLMETADATA"}, {"columns", {typed_column("", "int")}}},
                                   {{"token", "ROW"}, {"values", {1}}},
                                   done("DONE", {"count"}, 193, 1)}));

// Logs in to the peer and wraps the session as a connection. Tests declare the peer before the
// connection, so the connection is destroyed first, while its server is still running.
DbConnection connect_to(const TdsPeerProcess& peer) {
    config::ConnectionConfig config;
    config.name = "peer";
    config.db_type = config::DbType::SQLServer;
    config.host = "127.0.0.1";
    config.port = peer.port();
    config.username = "tester";
    config.password = "Pw-mssql-1";
    config.database = "testdb";
    auto client = sqlserver_connect(config, {});
    // ASSERT can't be used in a function that returns a value, so a failed login is recorded here
    // and the connection is returned with a null session.
    EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().message);
    std::shared_ptr<SqlServerSession> session;
    if (client) {
        session = new_sqlserver_session(config, std::move(*client), std::nullopt);
    }
    return DbConnection(DbConnection::SqlServer{std::move(session)});
}

// The values of @P1, @P2, … of one logged sp_executesql call (null for NULL).
std::vector<json> param_values(const json& record) {
    std::vector<json> out;
    // The first two parameters of sp_executesql are the statement text and the declarations of the
    // parameters, so the bound values begin at index 2. A call logged with four parameters yields
    // two values.
    for (std::size_t i = 2; i < record["params"].size(); ++i) {
        out.push_back(record["params"][i]["value"]);
    }
    return out;
}

// The dots are escaped to match literally. The pattern fixes the selected columns and their order
// and leaves the rest of the statement open.
const std::string REFERENCING_PATTERN = "SELECT fk\\.name, s\\.name, t\\.name, pc\\.name, rc\\.name\\n.*";

TEST(SqlServerCatalogue, ReadsTheTableThroughBoundNames) {
    // One scripted answer for each catalogue query. The rows include mixed cases on purpose: keys
    // of two columns, a NULL and a lower-case "yes" for nullability, and a constraint name that
    // occurs on two tables.
    const json queries = json::array({
        rpc(std::string(SQLSERVER_CATALOG_COLUMNS_SQL),
            rpc_rows({text_column("COLUMN_NAME"), text_column("type"), text_column("IS_NULLABLE"),
                      typed_column("pk", "int")},
                     {{"id", "int", "NO", 1},
                      {"line", "int", "NO", 1},
                      {"note", "nvarchar(max)", "YES", 0},
                      {"price", "decimal(10,2)", nullptr, 0},
                      {"flag", "bit", "yes", 0}})),
        rpc(std::string(SQLSERVER_CATALOG_PRIMARY_KEY_SQL),
            rpc_rows(json::array({text_column("COLUMN_NAME")}), {{"id"}, {"line"}})),
        rpc(std::string(SQLSERVER_CATALOG_INDEXES_SQL),
            rpc_rows({text_column("name"), text_column("name"), typed_column("is_unique", "bit"),
                      typed_column("is_primary_key", "bit")},
                     {{"PK_orders", "id", true, true},
                      {"PK_orders", "line", true, true},
                      {"ux_price_note", "price", true, false},
                      {"ux_price_note", "note", true, false},
                      {"ix_flag", "flag", false, false}})),
        rpc(std::string(SQLSERVER_CATALOG_FOREIGN_KEYS_SQL),
            rpc_rows({text_column("fk"), text_column("col"), text_column("rs"), text_column("rt"),
                      text_column("rc")},
                     {{"fk_customer", "id", "sales", "customers", "cid"},
                      {"fk_customer", "line", "sales", "customers", "cline"},
                      {"fk_note", "note", "dbo", "notes", "nid"}})),
        rpc_regex(REFERENCING_PATTERN, rpc_rows({text_column("fk"), text_column("s"), text_column("t"),
                                                 text_column("pc"), text_column("rc")},
                                                {{"fk_order", "sales", "invoices", "oid", "id"},
                                                 {"fk_order", "sales", "invoices", "oline", "line"},
                                                 {"fk_order", "sales", "refunds", "oid", "id"},
                                                 {"fk_ship", nullptr, "shipments", nullptr, "id"}})),
    });
    TdsPeerProcess peer(queries);
    // The peer runs as a separate process, and port 0 means there is nothing to connect to, so
    // going on would just produce confusing login failures.
    ASSERT_NE(peer.port(), 0);
    const DbConnection connection = connect_to(peer);

    // The brackets are stripped and the name is split at the dot, so the server receives "sales"
    // and "orders" as two values.
    auto columns = fetch_columns(connection, "[sales].[orders]", {});
    ASSERT_TRUE(columns.has_value()) << columns.error().text;
    // Nullability turns on the exact text: "YES" gives true, "NO" and the lower-case "yes" give
    // false, and NULL counts as nullable. A pk value of 1 marks the column as part of the key.
    EXPECT_EQ(*columns, (std::vector<records::Column>{{"id", "int", false, true},
                                                      {"line", "int", false, true},
                                                      {"note", "nvarchar(max)", true, false},
                                                      {"price", "decimal(10,2)", true, false},
                                                      {"flag", "bit", false, false}}));

    // The same table written without brackets must lead to the same two parameters as the quoted
    // form above.
    auto key = fetch_primary_key(connection, "sales.orders", {});
    ASSERT_TRUE(key.has_value()) << key.error().text;
    EXPECT_EQ(*key, (std::vector<std::string>{"id", "line"}));

    auto indexes = fetch_indexes(connection, "orders", {});
    ASSERT_TRUE(indexes.has_value()) << indexes.error().text;
    // Five rows become three indexes: consecutive rows with the same index name are gathered into
    // one, and the column order follows the row order, which matters for a key such as price,
    // note.
    EXPECT_EQ(*indexes, (std::vector<TableIndex>{{"PK_orders", {"id", "line"}, true, true},
                                                 {"ux_price_note", {"price", "note"}, true, false},
                                                 {"ix_flag", {"flag"}, false, false}}));

    auto foreign = fetch_foreign_keys(connection, "orders", {});
    ASSERT_TRUE(foreign.has_value()) << foreign.error().text;
    // The two fk_customer rows merge into one key whose local and referenced columns stay paired
    // by position: id goes with cid and line with cline. The referenced table is joined as schema,
    // dot, name.
    EXPECT_EQ(*foreign,
              (std::vector<ForeignKey>{{"fk_customer", {"id", "line"}, "sales.customers", {"cid", "cline"}},
                                       {"fk_note", {"note"}, "dbo.notes", {"nid"}}}));

    // The same constraint name on two tables stays two keys; NULL reads as empty text.
    auto referencing = fetch_referencing_keys(connection, "sales.orders", {});
    ASSERT_TRUE(referencing.has_value()) << referencing.error().text;
    // Four rows give three keys. A NULL schema leaves the dot in place, hence ".shipments", and a
    // NULL column keeps its slot as an empty string, so both column lists remain equally long.
    EXPECT_EQ(*referencing,
              (std::vector<ReferencingKey>{{"fk_order", "sales.invoices", {"oid", "oline"}, {"id", "line"}},
                                           {"fk_order", "sales.refunds", {"oid"}, {"id"}},
                                           {"fk_ship", ".shipments", {""}, {"id"}}}));

    // Each name went as @P1 (schema, NULL when none) and @P2, never inside the text.
    const auto calls = peer.records("rpc");
    // Must be fatal, because the loop below uses the call number as an index into the five
    // expected entries.
    ASSERT_EQ(calls.size(), 5U);
    // In order of the fetch calls above. The third and fourth were given "orders" without a
    // schema, so their first parameter is NULL and not an empty string.
    const std::vector<std::vector<json>> expected_params{{"sales", "orders"},
                                                         {"sales", "orders"},
                                                         {nullptr, "orders"},
                                                         {nullptr, "orders"},
                                                         {"sales", "orders"}};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(param_values(calls[i]), expected_params[i]) << "call " << i;
        // Parameter 0 is the statement text. Finding the table name there would mean it had been
        // pasted into the SQL.
        EXPECT_EQ(calls[i]["params"][0]["value"].get<std::string>().find("orders"), std::string::npos);
    }
}

TEST(SqlServerCatalogue, AnnotatesASingleTableResult) {
    const json queries = json::array({
        rpc(std::string(SQLSERVER_CATALOG_COLUMNS_SQL),
            rpc_rows(
                {text_column("c"), text_column("t"), text_column("n"), typed_column("k", "int")},
                {{"id", "int", "NO", 1}, {"email", "nvarchar(200)", "NO", 0}, {"note", "ntext", "YES", 0}})),
        rpc(std::string(SQLSERVER_CATALOG_PRIMARY_KEY_SQL),
            rpc_rows(json::array({text_column("c")}), {{"id"}})),
    });
    TdsPeerProcess peer(queries);
    ASSERT_NE(peer.port(), 0);
    const DbConnection connection = connect_to(peer);

    records::QueryResult result;
    // The columns start as a plain query reports them: nullable and not part of a key. "alias" has
    // no counterpart in the table, and the table's "note" is missing from the result.
    result.columns = {
        {"id", "int", true, false}, {"email", "nvarchar", true, false}, {"alias", "int", true, false}};
    annotate_table_result(connection, "SELECT * FROM dbo.users", result, {});
    // Columns are matched by name. Nullability and key membership come from the catalogue, but the
    // type stays as the result had it: "nvarchar" and not "nvarchar(200)". An unmatched column
    // keeps its first values.
    EXPECT_EQ(result.columns, (std::vector<records::Column>{{"id", "int", false, true},
                                                            {"email", "nvarchar", false, false},
                                                            {"alias", "int", true, false}}));
    EXPECT_EQ(result.primary_key, (std::vector<std::string>{"id"}));
}

TEST(SqlServerCatalogue, FailedLookupsLeaveTheResultAlone) {
    TdsPeerProcess peer(json::array());  // every query is answered with a server error
    ASSERT_NE(peer.port(), 0);
    const DbConnection connection = connect_to(peer);

    // A direct lookup hands the server's message to its caller, unlike the annotation further
    // down, which returns nothing and has to swallow the failure.
    auto indexes = fetch_indexes(connection, "orders", {});
    ASSERT_FALSE(indexes.has_value());
    EXPECT_NE(indexes.error().text.find("No scripted reply"), std::string::npos) << indexes.error().text;

    records::QueryResult result;
    result.columns = {{"id", "int", true, false}};
    // A made-up key that no lookup could return, so the check can tell an untouched list from one
    // that was cleared.
    result.primary_key = {"before"};
    annotate_table_result(connection, "SELECT * FROM orders", result, {});
    EXPECT_EQ(result.columns, (std::vector<records::Column>{{"id", "int", true, false}}));
    EXPECT_EQ(result.primary_key, (std::vector<std::string>{"before"}));
    EXPECT_EQ(peer.records("login").size(), 1U);  // server errors never force a new login
}

// A cell no statement text may ever carry: quote, bracket, backslash, line feed, NUL.
const std::string HOSTILE = std::string("it's ] \\ \n") + '\0' + "'); DROP TABLE t;--";

TEST(SqlServerChanges, CommitsTheSetWithValuesOnlyAsParameters) {
    const std::vector<records::Column> columns{{"id", "int", false, true},
                                               {"note", "nvarchar(max)", true, false}};
    // Only the note differs between the old and the new row; the id stays 7 and serves to find the
    // row.
    const std::vector<std::string> old_cells{"7", "old"};
    const std::vector<std::string> new_cells{"7", HOSTILE};
    auto update =
        sql::build_update_bound("[dbo].[t]", columns, old_cells, new_cells, config::DbType::SQLServer);
    ASSERT_TRUE(update.has_value());
    // A plain string carries no parameters, so this change goes out as a batch, while the bound
    // UPDATE goes out as a call. One transaction has to handle both.
    const std::string insert = "INSERT INTO [dbo].[t] ([id]) VALUES (8)";

    // The UPDATE carries an OUTPUT clause: its rows come first, the count last.
    const json output_rows = json::array({{{"token", "COLMETADATA"}, {"columns", {text_column("note")}}},
                                          {{"token", "ROW"}, {"values", {"old"}}}});
    // Each change is expected with SELECT @@ROWCOUNT appended to the same request, because a
    // separate request would no longer see the count of the change.
    TdsPeerProcess peer(
        json::array({BEGIN, rpc(update->sql + ";\nSELECT @@ROWCOUNT", change_reply(1, true, output_rows)),
                     batch(insert + ";\nSELECT @@ROWCOUNT", change_reply(1, false)), COMMIT}));
    ASSERT_NE(peer.port(), 0);
    const DbConnection connection = connect_to(peer);

    const std::vector<ChangeStatement> statements{*update, insert};
    // One entry per statement: the UPDATE must touch exactly one row, and the empty entry leaves
    // the INSERT's count unchecked.
    const std::vector<std::optional<std::uint64_t>> expected{1, std::nullopt};
    auto applied = apply_row_changes(connection, statements, expected, {});
    ASSERT_TRUE(applied.has_value()) << applied.error().text;
    // The total over both statements, 1 + 1. The row returned by the OUTPUT clause must not be
    // taken for the count.
    EXPECT_EQ(*applied, 2U);

    // Compares the full log, so an extra request or a different order fails too: begin, the
    // changes as given, then commit.
    EXPECT_EQ(peer.requests(), (std::vector<std::string>{
                                   "batch: BEGIN TRANSACTION", "rpc: " + update->sql + ";\nSELECT @@ROWCOUNT",
                                   "batch: " + insert + ";\nSELECT @@ROWCOUNT", "batch: COMMIT"}));
    const auto calls = peer.records("rpc");
    ASSERT_EQ(calls.size(), 1U);
    std::vector<json> sent;
    // Converts the builder's parameters into the form the peer logs, with an absent value as JSON
    // null, so both lists can be compared directly.
    for (const auto& value : update->params) {
        sent.push_back(value ? json(*value) : json(nullptr));
    }
    EXPECT_EQ(param_values(calls[0]), sent);
    // Makes sure the difficult cell is really among the values, byte for byte; otherwise the text
    // checks below would prove little.
    EXPECT_NE(std::find(sent.begin(), sent.end(), json(HOSTILE)), sent.end());
    // The statement text as the server received it. The previous cell value "old" is looked for as
    // well, since values used to find the row have to be bound just like new ones.
    const std::string text = calls[0]["params"][0]["value"];
    for (const std::string_view piece : {"it's", "DROP", "]  \\", "old"}) {
        EXPECT_EQ(text.find(piece), std::string::npos) << piece;
    }
    // The NUL is searched as a single character, because a string literal containing it would end
    // there.
    EXPECT_EQ(text.find('\0'), std::string::npos);
    // The change ran inside the transaction the BEGIN opened.
    EXPECT_EQ(calls[0]["transaction"], std::string(TRANSACTION_ID));
}

TEST(SqlServerChanges, CountMismatchRollsBackWithTheExactText) {
    struct Case {
        std::string statement;
        int rows;
        std::string message;
    };
    // The counts 0 and 3 cover both ways to miss the expected single row, and also the wording: "0
    // ligne" in the singular, "3 lignes" in the plural.
    const std::vector<Case> cases{
        {"DELETE FROM [dbo].[a] WHERE [id] = @P1", 0,
         "La ligne n'a pas été trouvée ou n'est pas unique (0 ligne) —          modifications annulées"},
        {"DELETE FROM [dbo].[b] WHERE [id] = @P1", 3,
         "La ligne n'a pas été trouvée ou n'est pas unique (3 lignes) —          modifications annulées"},
    };
    // This change succeeds with one row before the second one fails its check, so there is real
    // work for the rollback to undo.
    const std::string first = "UPDATE [dbo].[c] SET [n] = 1";
    // COMMIT is scripted although it must not be sent: a wrong commit would then succeed and show
    // up in the request log. Replies are found by their text and can be used repeatedly, so one
    // BEGIN and one ROLLBACK serve both cases.
    json queries =
        json::array({BEGIN, ROLLBACK, COMMIT, batch(first + ";\nSELECT @@ROWCOUNT", change_reply(1, false))});
    for (const Case& c : cases) {
        queries.push_back(rpc(c.statement + ";\nSELECT @@ROWCOUNT", change_reply(c.rows, true)));
    }
    TdsPeerProcess peer(queries);
    ASSERT_NE(peer.port(), 0);
    const DbConnection connection = connect_to(peer);

    std::vector<std::string> expected_requests;
    for (const Case& c : cases) {
        const std::vector<ChangeStatement> statements{first, sql::BoundStatement{c.statement, {"5"}}};
        // Both statements must hit exactly one row. The first does; the second reports 0 or 3.
        const std::vector<std::optional<std::uint64_t>> expected{1, 1};
        auto applied = apply_row_changes(connection, statements, expected, {});
        ASSERT_FALSE(applied.has_value()) << c.statement;
        EXPECT_EQ(applied.error().text, c.message);
        // Both cases share one connection and the peer's log keeps growing, so the expected list
        // is extended by four requests per case, eight in the end.
        expected_requests.insert(
            expected_requests.end(),
            {"batch: BEGIN TRANSACTION", "batch: " + first + ";\nSELECT @@ROWCOUNT",
             "rpc: " + c.statement + ";\nSELECT @@ROWCOUNT", "batch: IF @@TRANCOUNT > 0 ROLLBACK"});
    }
    EXPECT_EQ(peer.requests(), expected_requests);  // never a COMMIT
    // A failed count check is no connection fault, so the second case has to run on the session of
    // the first.
    EXPECT_EQ(peer.records("login").size(), 1U);
}

TEST(SqlServerChanges, ServerErrorRollsBackAndKeepsTheSession) {
    const std::string failing = "INSERT INTO [dbo].[t] ([id]) VALUES (@P1)";
    // A server error inside a call: the message comes first, then the closing tokens with the
    // error status. The connection itself stays usable.
    const json error = json::array({{{"token", "ERROR"},
                                     {"number", 2627},
                                     {"state", 1},
                                     {"class", 14},
                                     {"message", "Violation of PRIMARY KEY constraint 'PK_t'."}},
                                    done("DONEINPROC", {"error"}, 195),
                                    {{"token", "RETURNSTATUS"}, {"value", 0}},
                                    done("DONEPROC", {"error"}, 224)});
    TdsPeerProcess peer(
        json::array({BEGIN, ROLLBACK, SELECT_ONE, rpc(failing + ";\nSELECT @@ROWCOUNT", error)}));
    ASSERT_NE(peer.port(), 0);
    const DbConnection connection = connect_to(peer);

    const std::vector<ChangeStatement> statements{sql::BoundStatement{failing, {"1"}}};
    // No expected counts are passed, so the failure can come from nothing but the server's error.
    auto applied = apply_row_changes(connection, statements, {}, {});
    ASSERT_FALSE(applied.has_value());
    EXPECT_NE(applied.error().text.find("Violation of PRIMARY KEY constraint 'PK_t'."), std::string::npos)
        << applied.error().text;
    // The rollback has to be the last request; otherwise the session would be left with an open
    // transaction for the next user.
    EXPECT_EQ(peer.requests().back(), "batch: IF @@TRANCOUNT > 0 ROLLBACK");

    auto next = execute_query(std::nullopt, connection, "SELECT 1", {});
    ASSERT_TRUE(next.has_value()) << next.error().text;
    // A single login shows that the query above ran on the same session that had just reported the
    // error.
    EXPECT_EQ(peer.records("login").size(), 1U);
}

TEST(SqlServerChanges, DroppedConnectionSendsNoRollbackAndLogsInAgain) {
    const std::string statement = "DELETE FROM [dbo].[t] WHERE [id] = @P1";
    // The DROP token makes the peer cut the connection in the middle of the change. ROLLBACK is
    // scripted all the same, so sending one would be answered and then caught in the log.
    TdsPeerProcess peer(
        json::array({BEGIN, ROLLBACK, SELECT_ONE,
                     rpc(statement + ";\nSELECT @@ROWCOUNT", json::array({{{"token", "DROP"}}}))}));
    ASSERT_NE(peer.port(), 0);
    const DbConnection connection = connect_to(peer);

    const std::vector<ChangeStatement> statements{sql::BoundStatement{statement, {"1"}}};
    auto applied = apply_row_changes(connection, statements, {}, {});
    ASSERT_FALSE(applied.has_value());
    // The kind sets a lost connection apart from an error reported by the server, after which the
    // session is kept.
    EXPECT_EQ(applied.error().kind, FailureKind::ConnectionIo) << applied.error().text;

    // The caller does nothing to reconnect: the next query on the same connection object logs in
    // by itself, which brings the number of logins to 2.
    auto next = execute_query(std::nullopt, connection, "SELECT 1", {});
    ASSERT_TRUE(next.has_value()) << next.error().text;
    EXPECT_EQ(peer.records("login").size(), 2U);
    // The server ends an open transaction when its connection is lost. A rollback on the new
    // session would have nothing to undo, so none may appear.
    for (const std::string& request : peer.requests()) {
        EXPECT_NE(request, "batch: IF @@TRANCOUNT > 0 ROLLBACK");
    }
}

TEST(SqlServerParams, QueriesBindEveryValue) {
    const std::string select = "SELECT name FROM [dbo].[t] WHERE note = @P1 OR note IS NULL AND @P2 IS NULL";
    const std::string update = "UPDATE [dbo].[t] SET note = @P1";
    // One call that reports two counts, 2 and 3, as happens when a trigger or a second statement
    // also changes rows.
    const json two_counts = json::array({done("DONEINPROC", {"more", "count"}, 197, 2),
                                         done("DONEINPROC", {"more", "count"}, 197, 3),
                                         {{"token", "RETURNSTATUS"}, {"value", 0}},
                                         done("DONEPROC", {}, 224)});
    TdsPeerProcess peer(
        json::array({rpc(select, rpc_rows(json::array({text_column("name")}), {{"a"}, {"b"}, {"c"}})),
                     rpc(update, two_counts)}));
    ASSERT_NE(peer.port(), 0);
    const DbConnection connection = connect_to(peer);

    // The empty optional must arrive as a real NULL, not as empty text or the word NULL.
    const std::vector<std::optional<std::string>> params{HOSTILE, std::nullopt};
    // The limit is 2 while the server sends three rows: "a" and "b" are kept, and the third is
    // dropped but noticed, which sets the truncated flag.
    auto rows = execute_query_params(2, connection, select, params, {});
    ASSERT_TRUE(rows.has_value()) << rows.error().text;
    ASSERT_EQ(rows->columns.size(), 1U);
    EXPECT_EQ(rows->columns[0].name, "name");
    ASSERT_EQ(rows->rows.size(), 2U);
    EXPECT_EQ(rows->rows[1][0], "b");
    EXPECT_TRUE(rows->truncated);

    const std::vector<std::optional<std::string>> one{HOSTILE};
    auto changed = execute_query_params(std::nullopt, connection, update, one, {});
    ASSERT_TRUE(changed.has_value()) << changed.error().text;
    // The counts of a call are added up, 2 + 3 = 5. No result set came back, so the column list
    // stays empty.
    EXPECT_EQ(changed->rows_affected, 5U);
    EXPECT_TRUE(changed->columns.empty());

    const auto calls = peer.records("rpc");
    ASSERT_EQ(calls.size(), 2U);
    // Checks what the server received: the difficult text unchanged and null for the missing
    // value, in the order of @P1 and @P2.
    EXPECT_EQ(param_values(calls[0]), (std::vector<json>{HOSTILE, nullptr}));
    EXPECT_EQ(param_values(calls[1]), (std::vector<json>{HOSTILE}));
}

}  // namespace
}  // namespace ql::engine::db
