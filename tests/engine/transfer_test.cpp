// Table exports and imports on PostgreSQL, MariaDB and SQLite: rows streamed from the
// server (early stops leave a usable pool), CSV and SQL INSERT files that bring hostile
// values back exactly, and imports that update by key, insert the rest and refuse headers
// naming other columns.
#include "engine/services/export_import.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/marks.hpp"
#include "engine/files/csv.hpp"
#include "server_env.hpp"
#include "support.hpp"

namespace ql::engine::services {
namespace {

namespace fs = std::filesystem;
using config::DbType;
using db::DbConnection;
using Rows = std::vector<std::vector<std::string>>;

class TransferTest : public ::testing::TestWithParam<DbType> {
protected:
    void SetUp() override {
        config::ConnectionConfig config;
        config.name = "transfer-test";
        config.db_type = GetParam();
        dir_ = fs::temp_directory_path() /
               ("ql-xfer-" + std::to_string(::getpid()) + "-" + std::to_string(static_cast<int>(GetParam())));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        if (GetParam() == DbType::SQLite) {
            config.database = (dir_ / "xfer.db").string() + "?mode=rwc";
        } else {
            std::string url;
            if (GetParam() == DbType::Postgres) {
                QL_REQUIRE_SERVER_ENV(found, "QL_TEST_PG_URL");
                url = found;
            } else {
                QL_REQUIRE_SERVER_ENV(found, "QL_TEST_MYSQL_URL");
                url = found;
            }
            auto parts = test::split_url(url);
            ASSERT_TRUE(parts) << parts.error();
            config.host = parts->host;
            config.port = static_cast<std::uint16_t>(parts->port);
            config.username = parts->user;
            config.password = parts->password;
            config.database = parts->path;
        }
        auto opened = db::connect(std::nullopt, config, {}, runtime_);
        ASSERT_TRUE(opened) << opened.error().text;
        connection_.emplace(std::move(*opened));
        // Tests run side by side in processes of their own: names of this process alone.
        const std::string pid = std::to_string(::getpid());
        source_ = "xfer_src_" + pid;
        target_ = "xfer_dst_" + pid;
        quotes_ = sql::identifier_quotes(GetParam());
        const std::string text_type = GetParam() == DbType::MySQL ? "LONGTEXT" : "TEXT";
        for (const auto& table : {source_, target_}) {
            run("DROP TABLE IF EXISTS " + table);
            const std::string key = GetParam() == DbType::Postgres ? "id SERIAL PRIMARY KEY"
                                    : GetParam() == DbType::MySQL  ? "id INTEGER PRIMARY KEY AUTO_INCREMENT"
                                                                   : "id INTEGER PRIMARY KEY";
            run("CREATE TABLE " + table + " (" + key + ", t " + text_type +
                ", n DECIMAL(12,3), \"Odd, name\" " + text_type + ")");
        }
    }

    void TearDown() override {
        if (connection_) {
            for (const auto& table : {source_, target_}) {
                (void)db::execute_query(std::nullopt, *connection_, "DROP TABLE IF EXISTS " + table, {});
            }
            db::close_connection(std::move(*connection_));
        }
        fs::remove_all(dir_);
    }

    // MySQL reads "…" as a string unless ANSI_QUOTES: name the odd column the engine's way.
    std::string odd() const { return sql::quote_identifier("Odd, name", quotes_.open, quotes_.close); }
    std::string ref(const std::string& table) const {
        return sql::quote_identifier(table, quotes_.open, quotes_.close);
    }

    void run(std::string sql) {
        if (GetParam() == DbType::MySQL) {
            const auto at = sql.find("\"Odd, name\"");
            if (at != std::string::npos) {
                sql.replace(at, 11, "`Odd, name`");
            }
        }
        auto result = db::execute_query(std::nullopt, *connection_, sql, {});
        ASSERT_TRUE(result) << sql << ": " << result.error().text;
    }

    Rows rows_of(const std::string& table) {
        auto result = db::execute_query(std::nullopt, *connection_,
                                        "SELECT id, t, n, " + odd() + " FROM " + table + " ORDER BY id", {});
        EXPECT_TRUE(result) << result.error().text;
        Rows out;
        if (result) {
            for (const records::RowView row : result->rows) {
                out.emplace_back(row.begin(), row.end());
            }
        }
        return out;
    }

    // Rows with the values that break naive quoting, bound so they arrive intact.
    void fill_source(int extra_rows = 0) {
        const std::vector<std::optional<std::string>> texts{"O'Brien",
                                                            "say \"hi\", ok",
                                                            "two\nlines",
                                                            "crlf\r\nend",
                                                            "back\\slash\\",
                                                            "\\' OR 1=1 --",
                                                            "",
                                                            std::nullopt,
                                                            "NULL",
                                                            "null",
                                                            "été ’ «»",
                                                            "  padded  ",
                                                            std::string(files::QUOTED_EMPTY_MARK)};
        int id = 1;
        for (const auto& text : texts) {
            insert_row(id, text,
                       id % 3 == 0 ? std::nullopt : std::optional<std::string>(std::to_string(id) + ".125"));
            ++id;
        }
        for (int i = 0; i < extra_rows; ++i, ++id) {
            insert_row(id, "row " + std::to_string(id), std::to_string(id));
        }
        if (GetParam() == DbType::Postgres) {
            // Keys were given: move the sequence past them, as a restored table would.
            run("SELECT setval(pg_get_serial_sequence('" + source_ + "', 'id'), " + std::to_string(id - 1) +
                ")");
        }
    }

    void insert_row(int id, const std::optional<std::string>& text,
                    const std::optional<std::string>& number) {
        const bool pg = GetParam() == DbType::Postgres;
        const std::string sql = "INSERT INTO " + source_ + " (id, t, n, " + odd() + ") VALUES (" +
                                (pg ? "$1, $2, $3, $4" : "?, ?, ?, ?") + ")";
        const std::vector<std::optional<std::string>> params{std::to_string(id), text, number,
                                                             "o" + std::to_string(id)};
        auto done = db::execute_query_params(std::nullopt, *connection_, sql, params, {});
        ASSERT_TRUE(done) << done.error().text;
    }

    // The first cell of a query's answer.
    std::string first_cell(const std::string& sql) {
        auto result = db::execute_query(std::nullopt, *connection_, sql, {});
        EXPECT_TRUE(result) << sql << ": " << result.error().text;
        return result && !result->rows.empty() ? std::string(result->rows[0][0]) : std::string();
    }
    // MariaDB: the prepared statements this session has run.
    std::uint64_t statements_run() {
        return std::stoull(first_cell("SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                                      "WHERE VARIABLE_NAME = 'COM_STMT_EXECUTE'"));
    }
    std::string t_of(int id) { return first_cell("SELECT t FROM " + target_ + " WHERE id = " + std::to_string(id)); }
    // A CSV file of the header and the records `record` gives for 1 to `rows`.
    fs::path csv_file(const std::string& name, const std::string& header, int rows,
                      const std::function<std::string(int)>& record) {
        const fs::path path = dir_ / name;
        std::ofstream out(path, std::ios::binary);
        out << header << "\n";
        for (int i = 1; i <= rows; ++i) {
            out << record(i) << "\n";
        }
        return path;
    }

    static std::string slurp(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    base::Runtime runtime_{0, 4};
    std::optional<DbConnection> connection_;
    fs::path dir_;
    std::string source_;
    std::string target_;
    sql::IdentifierQuotes quotes_{'"', '"'};
};

TEST_P(TransferTest, StreamsRowsAndStopsEarlyWithoutSpoilingThePool) {
    fill_source(200);
    std::vector<std::string> names;
    std::uint64_t seen = 0;
    std::string first_text;
    records::RowStream stream{[&](std::span<const records::Column> columns) {
                                  for (const auto& column : columns) {
                                      names.push_back(column.name);
                                  }
                              },
                              [&](std::span<const std::string_view> cells) {
                                  if (seen++ == 0) {
                                      first_text = std::string(cells[1]);
                                  }
                                  return seen < 5;
                              }};
    auto stopped = db::execute_query_streaming(*connection_, "SELECT * FROM " + source_ + " ORDER BY id",
                                               std::nullopt, stream, {});
    ASSERT_TRUE(stopped) << stopped.error().text;
    EXPECT_TRUE(stopped->truncated);
    EXPECT_EQ(seen, 5U);
    EXPECT_EQ(names, (std::vector<std::string>{"id", "t", "n", "Odd, name"}));
    EXPECT_EQ(first_text, "O'Brien");
    EXPECT_TRUE(stopped->rows.empty());

    // The next statements find a working connection, and a whole stream counts every row.
    seen = 0;
    records::RowStream all{{}, [&](std::span<const std::string_view>) { return ++seen > 0; }};
    auto whole = db::execute_query_streaming(*connection_, "SELECT * FROM " + source_, std::nullopt, all, {});
    ASSERT_TRUE(whole) << whole.error().text;
    EXPECT_FALSE(whole->truncated);
    EXPECT_EQ(seen, 213U);
    EXPECT_EQ(whole->rows_affected, 213U);

    // Without rows the columns still come, once.
    names.clear();
    auto empty =
        db::execute_query_streaming(*connection_, "SELECT * FROM " + target_, std::nullopt, stream, {});
    ASSERT_TRUE(empty) << empty.error().text;
    EXPECT_EQ(names.size(), 4U);

    auto failed =
        db::execute_query_streaming(*connection_, "SELECT * FROM xfer_no_such_table", std::nullopt, all, {});
    EXPECT_FALSE(failed);
}

TEST_P(TransferTest, CsvExportThenImportRestoresEveryValue) {
    fill_source();
    // A gap in the keys: keys the database would choose itself could not match them.
    run("DELETE FROM " + source_ + " WHERE id = 2");
    const fs::path file = dir_ / table_export_file_name("s", source_, "csv");
    auto exported = export_table(*connection_, ref(source_), file, ExportFormat::Csv, quotes_, {});
    ASSERT_TRUE(exported) << exported.error();
    EXPECT_EQ(*exported, 12U);
    EXPECT_TRUE(slurp(file).starts_with("id,t,n,\"Odd, name\"\n1,O'Brien,1.125,o1\n")) << slurp(file);

    // The key column's values exist nowhere in the target: every row is inserted with the
    // key the file gives.
    auto imported = import_csv_file(*connection_, file, ref(target_), {});
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(imported->total, 12U);
    EXPECT_EQ(imported->inserted, 12U);
    EXPECT_TRUE(imported->errors.empty()) << imported->errors.front();

    // A second import of the same file finds every key and doubles nothing.
    auto again = import_csv_file(*connection_, file, ref(target_), {});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->updated, 12U);
    EXPECT_EQ(again->inserted, 0U);

    const Rows source = rows_of(source_);
    const Rows target = rows_of(target_);
    ASSERT_EQ(source.size(), target.size());
    const std::string null(base::NULL_MARK);
    for (std::size_t i = 0; i < source.size(); ++i) {
        SCOPED_TRACE(source[i][1]);
        EXPECT_EQ(target[i][0], source[i][0]);
        // An empty CSV cell and "NULL" come back as NULL; everything else exactly.
        const bool becomes_null = source[i][1].empty() || source[i][1] == "NULL";
        EXPECT_EQ(target[i][1], becomes_null ? null : source[i][1]);
        EXPECT_EQ(target[i][2], source[i][2]);
        EXPECT_EQ(target[i][3], source[i][3]);
    }
}

// Binary values come back as the same bytes through a CSV file and through SQL INSERT
// statements: bytes that are no text, bytes that read like hex digits, and no bytes.
TEST_P(TransferTest, BinaryValuesSurviveBothFormats) {
    const bool pg = GetParam() == DbType::Postgres;
    const std::string type = pg ? "BYTEA" : GetParam() == DbType::MySQL ? "LONGBLOB" : "BLOB";
    const std::string src = source_ + "_bin";
    const std::string dst = target_ + "_bin";
    const auto literal = [&](const std::string& hex) {
        return pg ? "decode('" + hex + "', 'hex')" : "X'" + hex + "'";
    };
    const std::vector<std::string> hexes = {"0001FF", "30783431", "", "C3A9", "0A"};
    for (const auto& table : {src, dst}) {
        run("DROP TABLE IF EXISTS " + table);
        run("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, b " + type + ")");
    }
    for (std::size_t i = 0; i < hexes.size(); ++i) {
        run("INSERT INTO " + src + " VALUES (" + std::to_string(i + 1) + ", " + literal(hexes[i]) + ")");
    }
    run("INSERT INTO " + src + " VALUES (9, NULL)");
    const std::string hex_of = pg ? "upper(encode(b, 'hex'))" : "hex(b)";
    const auto dump = [&](const std::string& table) {
        Rows out;
        auto result =
            db::execute_query(std::nullopt, *connection_,
                              "SELECT id, " + hex_of + ", b IS NULL FROM " + table + " ORDER BY id", {});
        EXPECT_TRUE(result) << result.error().text;
        if (result) {
            for (const records::RowView row : result->rows) {
                out.emplace_back(row.begin(), row.end());
            }
        }
        return out;
    };
    const Rows expected = dump(src);
    ASSERT_EQ(expected.size(), hexes.size() + 1);

    const fs::path csv = dir_ / "bin.csv";
    ASSERT_TRUE(export_table(*connection_, ref(src), csv, ExportFormat::Csv, quotes_, {}));
    auto imported = import_csv_file(*connection_, csv, ref(dst), {});
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_TRUE(imported->errors.empty()) << imported->errors.front();
    Rows expected_csv = expected;
    if (pg) {
        // PostgreSQL shows no bytes as an empty cell, and an empty CSV cell imports as NULL,
        // as for every other column.
        expected_csv[2] = {"3", std::string(base::NULL_MARK), "true"};
    }
    EXPECT_EQ(dump(dst), expected_csv) << slurp(csv);

    run("DELETE FROM " + dst);
    const fs::path sql = dir_ / "bin.sql";
    ASSERT_TRUE(export_table(*connection_, ref(src), sql, ExportFormat::SqlInsert, quotes_, {}));
    const std::string text = slurp(sql);
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find(");\n", at);
        ASSERT_NE(end, std::string::npos);
        std::string statement = text.substr(at, end + 1 - at);
        at = end + 3;
        statement.replace(statement.find(ref(src)), ref(src).size(), ref(dst));
        run(statement);
    }
    EXPECT_EQ(dump(dst), expected) << text;
    for (const auto& table : {src, dst}) {
        run("DROP TABLE " + table);
    }
}

TEST_P(TransferTest, SqlInsertExportRunsBackToTheSameRows) {
    fill_source();
    const fs::path file = dir_ / "out.sql";
    auto exported = export_table(*connection_, ref(source_), file, ExportFormat::SqlInsert, quotes_, {});
    ASSERT_TRUE(exported) << exported.error();
    EXPECT_EQ(*exported, 13U);
    const std::string text = slurp(file);
    EXPECT_NE(text.find(", NULL, "), std::string::npos);  // NULL apart from ''
    EXPECT_NE(text.find(", '', "), std::string::npos);
    // Replay each statement against the target table: every value, NULL and '' included,
    // comes back as it was.
    std::string statement;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find(");\n", at);
        ASSERT_NE(end, std::string::npos);
        statement = text.substr(at, end + 1 - at);
        at = end + 3;
        const auto into = statement.find(ref(source_));
        ASSERT_NE(into, std::string::npos);
        statement.replace(into, ref(source_).size(), ref(target_));
        run(statement);
    }
    EXPECT_EQ(rows_of(target_), rows_of(source_));

    run("DELETE FROM " + source_);
    auto empty = export_table(*connection_, ref(source_), file, ExportFormat::SqlInsert, quotes_, {});
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, 0U);
    EXPECT_EQ(slurp(file), "-- No data to export\n");
}

// A long import of rows that mostly only insert, with keyed rows between them and rows the
// table refuses (a CHECK, and a UNIQUE value taken by an earlier row): every row has the
// outcome it would have had alone, in file order, and a caller that stops at an error
// finds no later row in the table.
TEST_P(TransferTest, LongImportKeepsRowOrderErrorsAndStops) {
    const std::string key = GetParam() == DbType::Postgres ? "id SERIAL PRIMARY KEY"
                            : GetParam() == DbType::MySQL  ? "id INTEGER PRIMARY KEY AUTO_INCREMENT"
                                                           : "id INTEGER PRIMARY KEY";
    // On MariaDB, a MyISAM table cannot undo a failed set: its rows go one by one.
    const auto make_table = [&](const std::string& options = "") {
        run("DROP TABLE IF EXISTS " + target_);
        run("CREATE TABLE " + target_ + " (" + key + ", t VARCHAR(20) UNIQUE, n INTEGER CHECK (n >= 0))" +
            options);
        run("INSERT INTO " + target_ + " (t, n) VALUES ('first', 0)");  // id 1, from the database
    };
    constexpr int ROWS = 2500;
    const fs::path file = dir_ / "long.csv";
    {
        std::ofstream out(file, std::ios::binary);
        out << "id,t,n\n";
        for (int i = 1; i <= ROWS; ++i) {
            const bool keyed = i % 700 == 0;
            const std::string t = i == 1500 ? "t1400" : "t" + std::to_string(i);
            const int n = i == 5 || i == 2400 ? -1 : i;
            out << (keyed ? "1" : "") << "," << t << "," << n << "\n";
        }
    }
    const auto count = [&](const std::string& where) {
        auto result = db::execute_query(std::nullopt, *connection_,
                                        "SELECT count(*) FROM " + target_ + " WHERE " + where, {});
        EXPECT_TRUE(result) << result.error().text;
        return result ? std::string(result->rows[0][0]) : std::string();
    };

    std::vector<std::string> table_options{""};
    if (GetParam() == DbType::MySQL) {
        table_options.push_back(" ENGINE=MyISAM");
    }
    for (const std::string& options : table_options) {
        SCOPED_TRACE("table" + options);
        make_table(options);
        auto all =
            import_csv_file(*connection_, file, ref(target_), {}, [](const std::string&) { return true; });
        ASSERT_TRUE(all) << all.error();
        EXPECT_EQ(all->total, static_cast<std::uint64_t>(ROWS));
        EXPECT_EQ(all->updated, 3U);
        EXPECT_EQ(all->inserted, static_cast<std::uint64_t>(ROWS - 6));
        ASSERT_EQ(all->errors.size(), 3U);
        EXPECT_TRUE(all->errors[0].starts_with("Row 6: ")) << all->errors[0];
        EXPECT_TRUE(all->errors[1].starts_with("Row 1501: ")) << all->errors[1];
        EXPECT_TRUE(all->errors[2].starts_with("Row 2401: ")) << all->errors[2];
        EXPECT_EQ(count("1 = 1"), std::to_string(1 + ROWS - 6));
        EXPECT_EQ(count("id = 1 AND t = 't2100'"), "1");
    }

    make_table();
    std::vector<std::string> told;
    auto stopped = import_csv_file(*connection_, file, ref(target_), {}, [&](const std::string& error) {
        told.push_back(error);
        return told.size() < 2;
    });
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(told, stopped->errors);
    ASSERT_EQ(stopped->errors.size(), 2U);
    EXPECT_TRUE(stopped->errors[1].starts_with("Row 1501: ")) << stopped->errors[1];
    EXPECT_EQ(stopped->updated, 2U);
    EXPECT_EQ(stopped->inserted, 1496U);
    EXPECT_EQ(count("1 = 1"), "1497");
    EXPECT_EQ(count("t = 't1501'"), "0");
    EXPECT_EQ(count("id = 1 AND t = 't1400'"), "1");
}

// Rows without a key that go in together keep every byte of values that mean something to
// a bulk loader (tabs, line feeds, backslashes, "\N", "\."), and a table whose INSERTs fire
// a statement trigger gets one firing per row, as row-by-row INSERTs give.
TEST_P(TransferTest, RowsImportedTogetherKeepValuesAndStatementTriggers) {
    const std::vector<std::string> values{"tab\there", "line\nfeed",  "back\\slash", "\\N",       "\\.",
                                          "cr\rhere",  "quote \"q\"", "é ☃",         "trailing\\"};
    const fs::path file = dir_ / "values.csv";
    {
        std::ofstream out(file, std::ios::binary);
        out << "t,n\n";
        for (std::size_t i = 0; i < values.size(); ++i) {
            std::string quoted;
            for (const char c : values[i]) {
                quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
            }
            out << '"' << quoted << "\"," << i << "\n";
        }
        out << "NULL,99\n,100\n";
    }
    auto imported = import_csv_file(*connection_, file, ref(target_), {});
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_TRUE(imported->errors.empty()) << imported->errors.front();
    EXPECT_EQ(imported->inserted, values.size() + 2);
    auto stored =
        db::execute_query(std::nullopt, *connection_, "SELECT t FROM " + target_ + " ORDER BY n", {});
    ASSERT_TRUE(stored) << stored.error().text;
    ASSERT_EQ(stored->rows.size(), values.size() + 2);
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(stored->rows[i][0], values[i]) << i;
    }
    EXPECT_EQ(stored->rows[values.size()][0], base::NULL_MARK);
    EXPECT_EQ(stored->rows[values.size() + 1][0], base::NULL_MARK);

    if (GetParam() != DbType::Postgres) {
        return;
    }
    run("DELETE FROM " + target_);
    const std::string counter = target_ + "_fired";
    run("DROP TABLE IF EXISTS " + counter);
    run("CREATE TABLE " + counter + " (n INTEGER)");
    run("INSERT INTO " + counter + " VALUES (0)");
    run("CREATE FUNCTION " + counter + "_f() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN UPDATE " + counter +
        " SET n = n + 1; RETURN NULL; END $$");
    run("CREATE TRIGGER " + counter + "_t AFTER INSERT ON " + target_ +
        " FOR EACH STATEMENT EXECUTE FUNCTION " + counter + "_f()");
    auto again = import_csv_file(*connection_, file, ref(target_), {});
    ASSERT_TRUE(again) << again.error();
    auto fired = db::execute_query(std::nullopt, *connection_, "SELECT n FROM " + counter, {});
    ASSERT_TRUE(fired) << fired.error().text;
    EXPECT_EQ(fired->rows[0][0], std::to_string(values.size() + 2));
    run("DROP TABLE " + counter);
    run("DROP FUNCTION " + counter + "_f() CASCADE");
}

TEST_P(TransferTest, ImportUpdatesByKeyAndInsertsTheRest) {
    fill_source();
    const fs::path file = dir_ / "in.csv";
    std::ofstream(file, std::ios::binary) << " ID ,t,N,\"Odd, name\"\r\n"
                                             "1,\"changed, \"\"quoted\"\"\",2.5,x\r\n"
                                             "\r\n"
                                             "9999,new one,,y\r\n"
                                             ",no key,1,z\r\n"
                                             "2,not a number,abc,w\r\n";
    std::vector<std::string> seen_errors;
    auto imported = import_csv_file(*connection_, file, ref(source_), {}, [&](const std::string& error) {
        seen_errors.push_back(error);
        return true;
    });
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(imported->total, 4U);
    EXPECT_EQ(imported->inserted, 2U);
    // SQLite stores "abc" in a DECIMAL column without complaint; the servers refuse it.
    EXPECT_EQ(imported->updated, GetParam() == DbType::SQLite ? 2U : 1U);
    EXPECT_EQ(seen_errors, imported->errors);
    if (GetParam() != DbType::SQLite) {
        ASSERT_EQ(imported->errors.size(), 1U);
        EXPECT_TRUE(imported->errors[0].starts_with("Row 6: ")) << imported->errors[0];
    }

    const Rows rows = rows_of(source_);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"1", "changed, \"quoted\"",
                                                 GetParam() == DbType::SQLite ? "2.5" : "2.500", "x"}));
    // The row keyed 9999 matched nothing: inserted with its key; the row without a key got
    // one from the database.
    const auto added = db::execute_query(std::nullopt, *connection_,
                                         "SELECT id, t FROM " + source_ + " WHERE id > 13 ORDER BY t", {});
    ASSERT_TRUE(added);
    ASSERT_EQ(added->rows.size(), 2U);
    EXPECT_EQ(added->rows[0][0], "9999");
    EXPECT_EQ(added->rows[0][1], "new one");
    EXPECT_NE(added->rows[1][0], "9999");
    EXPECT_EQ(added->rows[1][1], "no key");

    // One item on its own: an UPDATE that matches reports an update and inserts nothing.
    const ImportPlan plan(ref(source_), std::vector<std::string>{"id", "t"}, quotes_, GetParam());
    auto one =
        execute_transfer_statements(*connection_, plan.item(std::vector<std::string>{"3", "again"}), {});
    ASSERT_TRUE(one) << one.error();
    EXPECT_TRUE(*one);
    EXPECT_EQ(rows_of(source_)[2][1], "again");
}

TEST_P(TransferTest, ImportRefusesUnknownColumnsAndBadFiles) {
    const fs::path file = dir_ / "bad.csv";
    std::ofstream(file) << "id,t,\"t\"\" FROM x; --\"\n1,a,b\n";
    auto unknown = import_csv_file(*connection_, file, ref(target_), {});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Unknown column in CSV header: t\" FROM x; --");
    EXPECT_TRUE(rows_of(target_).empty());

    for (const char* twice : {"id,t,t\n1,a,b\n", "id,ID\n1,2\n"}) {
        std::ofstream(file, std::ios::trunc) << twice;
        auto refused = import_csv_file(*connection_, file, ref(target_), {});
        ASSERT_FALSE(refused) << twice;
        EXPECT_TRUE(refused.error().starts_with("Column named twice in CSV header: ")) << refused.error();
    }
    EXPECT_TRUE(rows_of(target_).empty());

    std::ofstream(file, std::ios::trunc) << "t,n\na,1\nb\n";
    auto short_row = import_csv_file(*connection_, file, ref(target_), {});
    ASSERT_FALSE(short_row);
    EXPECT_EQ(short_row.error(), "CSV parse error: Row 3 has 1 fields, expected 2 (columns)");

    std::ofstream(file, std::ios::trunc) << "";
    auto empty = import_csv_file(*connection_, file, ref(target_), {});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "CSV parse error: CSV file is empty");
}

// Import rows run the same few bound texts again and again: a statement kept for reuse
// must survive a failed run and a change of the table under it.
TEST_P(TransferTest, RepeatedBoundStatementsSurviveFailuresAndTableChanges) {
    const ImportPlan keyed(ref(target_), std::vector<std::string>{"id", "t"}, quotes_, GetParam());
    const ImportPlan unkeyed(ref(target_), std::vector<std::string>{"t", "n"}, quotes_, GetParam());
    auto first =
        execute_transfer_statements(*connection_, unkeyed.item(std::vector<std::string>{"a", "1"}), {});
    ASSERT_TRUE(first) << first.error();
    auto bad =
        execute_transfer_statements(*connection_, unkeyed.item(std::vector<std::string>{"b", "nan?"}), {});
    if (GetParam() != DbType::SQLite) {
        EXPECT_FALSE(bad);
    }
    run("ALTER TABLE " + target_ + " ADD COLUMN extra INTEGER");
    for (const char* text : {"c", "d"}) {
        auto again =
            execute_transfer_statements(*connection_, unkeyed.item(std::vector<std::string>{text, "2"}), {});
        ASSERT_TRUE(again) << again.error();
        EXPECT_FALSE(*again);
    }
    auto update =
        execute_transfer_statements(*connection_, keyed.item(std::vector<std::string>{"1", "z"}), {});
    ASSERT_TRUE(update) << update.error();
    const Rows rows = rows_of(target_);
    ASSERT_GE(rows.size(), 3U);
    EXPECT_EQ(rows.front()[1], "z");
    EXPECT_EQ(rows.back()[1], "d");
}

// Keyed rows travel in sets (through a temporary table on PostgreSQL and MariaDB, inside
// one transaction on SQLite), yet each keeps the outcome it has alone: a found key updates
// its row, any other is inserted with its key, a key met again sees the first row's
// change, also when written another way ("05400" for 5400), a set holding a refused row
// falls back so that only that row fails, and a caller that stops there finds no later row.
TEST_P(TransferTest, KeyedRowsInSetsKeepEachRowsOutcome) {
    // The key unique or not, the table able to undo a set or not (MyISAM): the server
    // tells rows meaning one key apart either way.
    std::string key = "id INTEGER PRIMARY KEY";
    std::string options;
    const auto make_table = [&] {
        run("DROP TABLE IF EXISTS " + target_);
        run("CREATE TABLE " + target_ + " (" + key + ", t VARCHAR(20), n INTEGER CHECK (n >= 0))" + options);
        std::string values;
        for (int id = 1; id <= 1000; ++id) {
            values += (id > 1 ? ", (" : "(") + std::to_string(id) + ", 'old', 0)";
        }
        run("INSERT INTO " + target_ + " (id, t, n) VALUES " + values);
    };
    constexpr int ROWS = 3000;
    const fs::path file = dir_ / "keyed.csv";
    {
        std::ofstream out(file, std::ios::binary);
        out << "id,t,n\n";
        for (int i = 1; i <= ROWS; ++i) {
            const std::string id = i == 2500 ? "10" : i == 2800 ? "05400" : std::to_string(2 * i);
            out << id << ",t" << i << "," << (i == 1500 ? -1 : i) << "\n";
        }
    }
    const auto scalar = [&](const std::string& sql) {
        auto result = db::execute_query(std::nullopt, *connection_, sql, {});
        EXPECT_TRUE(result) << sql << ": " << result.error().text;
        return result && !result->rows.empty() ? std::string(result->rows[0][0]) : std::string();
    };
    const auto t_of = [&](int id) { return scalar("SELECT t FROM " + target_ + " WHERE id = " + std::to_string(id)); };

    std::vector<std::pair<std::string, std::string>> tables{{"id INTEGER PRIMARY KEY", ""}, {"id INTEGER", ""}};
    if (GetParam() == DbType::MySQL) {
        tables.emplace_back("id INTEGER PRIMARY KEY", " ENGINE=MyISAM");
    }
    for (const auto& [with_key, with_options] : tables) {
        SCOPED_TRACE(with_key + with_options);
        key = with_key;
        options = with_options;
        make_table();
        auto all =
            import_csv_file(*connection_, file, ref(target_), {}, [](const std::string&) { return true; });
        ASSERT_TRUE(all) << all.error();
        EXPECT_EQ(all->total, static_cast<std::uint64_t>(ROWS));
        EXPECT_EQ(all->updated, 502U);
        EXPECT_EQ(all->inserted, 2497U);
        ASSERT_EQ(all->errors.size(), 1U);
        EXPECT_TRUE(all->errors[0].starts_with("Row 1501: ")) << all->errors[0];
        EXPECT_EQ(scalar("SELECT count(*) FROM " + target_), "3497");
        EXPECT_EQ(t_of(2), "t1");
        EXPECT_EQ(t_of(999), "old");
        EXPECT_EQ(t_of(10), "t2500");
        EXPECT_EQ(t_of(5400), "t2800");
        EXPECT_EQ(t_of(6000), "t3000");
        EXPECT_EQ(scalar("SELECT count(*) FROM " + target_ + " WHERE id IN (3000, 5600)"), "0");
    }

    key = "id INTEGER PRIMARY KEY";

    make_table();
    std::vector<std::string> told;
    auto stopped = import_csv_file(*connection_, file, ref(target_), {}, [&](const std::string& error) {
        told.push_back(error);
        return false;
    });
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(told, stopped->errors);
    EXPECT_EQ(stopped->updated, 500U);
    EXPECT_EQ(stopped->inserted, 999U);
    EXPECT_EQ(scalar("SELECT count(*) FROM " + target_), "1999");
    EXPECT_EQ(t_of(2998), "t1499");
    EXPECT_EQ(t_of(3002), "");
}

// A set of keyed rows fires the table's row triggers as the rows' own statements would:
// one UPDATE trigger for each row found, one INSERT trigger for each row that was not.
// On PostgreSQL the found rows of a set change inside one transaction; a statement
// trigger or a rule on UPDATE, which one statement for many rows would set off once,
// still goes off once a row; and a trigger that skips a row's UPDATE makes that row's
// INSERT run, and fail on the key, as it does alone.
TEST_P(TransferTest, KeyedSetsFireTriggersAsRowsAlone) {
    const DbType engine = GetParam();
    const std::string log = target_ + "_log";
    run("DROP TABLE IF EXISTS " + target_);
    run("DROP TABLE IF EXISTS " + log);
    run("CREATE TABLE " + target_ + " (id INTEGER PRIMARY KEY, t VARCHAR(20))");
    run(std::string("CREATE TABLE ") + log + " (op CHAR(1), id INTEGER, tx " +
        (engine == DbType::Postgres ? "BIGINT DEFAULT txid_current())" : "INTEGER)"));
    for (const char* op : {"INSERT", "UPDATE"}) {
        const std::string name = log + "_" + op;
        const std::string letter = std::string(1, op[0]);
        if (engine == DbType::Postgres) {
            run("CREATE FUNCTION " + name + "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN INSERT INTO " + log +
                " (op, id) VALUES ('" + letter + "', NEW.id); RETURN NULL; END $$");
            run("CREATE TRIGGER " + name + " AFTER " + op + " ON " + target_ + " FOR EACH ROW EXECUTE FUNCTION " +
                name + "()");
        } else {
            run("CREATE TRIGGER " + name + " AFTER " + op + " ON " + target_ + " FOR EACH ROW " +
                (engine == DbType::SQLite ? "BEGIN " : "") + "INSERT INTO " + log + " (op, id) VALUES ('" + letter +
                "', NEW.id)" + (engine == DbType::SQLite ? "; END" : ""));
        }
    }
    std::string values;
    for (int id = 1; id <= 100; ++id) {
        values += (id > 1 ? ", (" : "(") + std::to_string(id) + ", 'old')";
    }
    run("INSERT INTO " + target_ + " (id, t) VALUES " + values);
    run("DELETE FROM " + log);
    const fs::path file = dir_ / "fired.csv";
    {
        std::ofstream out(file, std::ios::binary);
        out << "id,t\n";
        for (int id = 51; id <= 250; ++id) {
            out << id << "," << (id % 40 == 0 ? "skip" : "new") << "\n";
        }
    }
    const auto scalar = [&](const std::string& sql) {
        auto result = db::execute_query(std::nullopt, *connection_, sql, {});
        EXPECT_TRUE(result) << sql << ": " << result.error().text;
        return result && !result->rows.empty() ? std::string(result->rows[0][0]) : std::string();
    };
    auto imported = import_csv_file(*connection_, file, ref(target_), {});
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_TRUE(imported->errors.empty()) << imported->errors.front();
    EXPECT_EQ(imported->updated, 50U);
    EXPECT_EQ(imported->inserted, 150U);
    EXPECT_EQ(scalar("SELECT count(*) FROM " + log + " WHERE op = 'U'"), "50");
    EXPECT_EQ(scalar("SELECT count(*) FROM " + log + " WHERE op = 'I'"), "150");
    EXPECT_EQ(scalar("SELECT count(*) FROM " + log + " WHERE op = 'U' AND id BETWEEN 51 AND 100"), "50");
    if (engine != DbType::Postgres) {
        run("DROP TABLE " + log);
        return;
    }
    EXPECT_EQ(scalar("SELECT count(DISTINCT tx) FROM " + log + " WHERE op = 'U'"), "1");

    // A trigger that skips some rows' UPDATE: those rows go on to their INSERT, which
    // meets their key.
    run("CREATE FUNCTION " + log + "_skip() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF NEW.t = 'skip' THEN RETURN NULL; END IF; RETURN NEW; END $$");
    run("CREATE TRIGGER " + log + "_skip BEFORE UPDATE ON " + target_ + " FOR EACH ROW EXECUTE FUNCTION " + log +
        "_skip()");
    run("DELETE FROM " + log);
    auto skipped = import_csv_file(*connection_, file, ref(target_), {});
    ASSERT_TRUE(skipped) << skipped.error();
    ASSERT_EQ(skipped->errors.size(), 5U);
    EXPECT_TRUE(skipped->errors[0].starts_with("Row 31: ")) << skipped->errors[0];  // id 80
    EXPECT_EQ(skipped->updated, 195U);
    EXPECT_EQ(scalar("SELECT count(*) FROM " + log + " WHERE op = 'U'"), "195");

    // A statement trigger and a rule on UPDATE: once a row.
    run("DROP TRIGGER " + log + "_skip ON " + target_);
    const std::string counter = log + "_count";
    run("CREATE TABLE " + counter + " (what CHAR(1))");
    run("CREATE FUNCTION " + counter + "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN INSERT INTO " + counter +
        " VALUES ('s'); RETURN NULL; END $$");
    run("CREATE TRIGGER " + counter + " AFTER UPDATE ON " + target_ + " FOR EACH STATEMENT EXECUTE FUNCTION " +
        counter + "()");
    run("CREATE RULE " + counter + " AS ON UPDATE TO " + target_ + " DO ALSO INSERT INTO " + counter +
        " VALUES ('r')");
    auto again = import_csv_file(*connection_, file, ref(target_), {});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->updated, 200U);
    EXPECT_EQ(scalar("SELECT count(*) FROM " + counter + " WHERE what = 's'"), "200");
    EXPECT_EQ(scalar("SELECT count(*) FROM " + counter + " WHERE what = 'r'"), "200");
    run("DROP TABLE " + target_);
    run("DROP TABLE " + counter);
    run("DROP TABLE " + log);
    run("DROP FUNCTION " + counter + "()");
    run("DROP FUNCTION " + log + "_skip()");
    for (const char* op : {"INSERT", "UPDATE"}) {
        run("DROP FUNCTION " + log + "_" + op + "()");
    }
}

// Where one statement for many rows could succeed while the file's own order fails (a
// UNIQUE column that two rows swap), the rows go one by one: the first row meets the
// value the second only then frees.
TEST_P(TransferTest, KeyedRowsSwappingUniqueValuesFailAsAlone) {
    run("DROP TABLE IF EXISTS " + target_);
    run("CREATE TABLE " + target_ + " (id INTEGER PRIMARY KEY, email VARCHAR(20) UNIQUE)");
    run("INSERT INTO " + target_ + " (id, email) VALUES (1, 'a'), (2, 'b')");
    const fs::path file = dir_ / "swap.csv";
    std::ofstream(file, std::ios::binary) << "id,email\n1,b\n2,c\n";
    auto imported = import_csv_file(*connection_, file, ref(target_), {});
    ASSERT_TRUE(imported) << imported.error();
    ASSERT_EQ(imported->errors.size(), 1U);
    EXPECT_TRUE(imported->errors[0].starts_with("Row 2: ")) << imported->errors[0];
    EXPECT_EQ(imported->updated, 1U);
    auto rows = db::execute_query(std::nullopt, *connection_, "SELECT email FROM " + target_ + " ORDER BY id", {});
    ASSERT_TRUE(rows) << rows.error().text;
    ASSERT_EQ(rows->rows.size(), 2U);
    EXPECT_EQ(rows->rows[0][0], "a");
    EXPECT_EQ(rows->rows[1][0], "c");
}

// A file of the key column alone: a found key is that row, updated in nothing; another
// key is inserted.
TEST_P(TransferTest, FileOfTheKeyAloneFindsOrInsertsRows) {
    run("INSERT INTO " + target_ + " (id, t) VALUES (1, 'kept')");
    const fs::path file = dir_ / "ids.csv";
    std::ofstream(file, std::ios::binary) << "id\n1\n77\n";
    auto imported = import_csv_file(*connection_, file, ref(target_), {});
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_TRUE(imported->errors.empty()) << imported->errors.front();
    EXPECT_EQ(imported->updated, 1U);
    EXPECT_EQ(imported->inserted, 1U);
    const Rows rows = rows_of(target_);
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0][1], "kept");
    EXPECT_EQ(rows[1][0], "77");
}

// A file whose last record does not parse imports nothing: the file is checked whole
// before its first row is sent.
TEST_P(TransferTest, FileThatDoesNotParseImportsNothing) {
    const fs::path file = dir_ / "late.csv";
    {
        std::ofstream out(file, std::ios::binary);
        out << "t,n\n";
        for (int i = 0; i < 300; ++i) {
            out << "r" << i << "," << i << "\n";
        }
        out << "short\n";
    }
    auto imported = import_csv_file(*connection_, file, ref(target_), {});
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error(), "CSV parse error: Row 302 has 1 fields, expected 2 (columns)");
    EXPECT_TRUE(rows_of(target_).empty());
}

// SQLite runs an import's rows inside transactions of many rows. A row whose failure
// ends the transaction (a ROLLBACK conflict clause) must not take the rows before it
// along: they stay, as they would have row by row.
TEST_P(TransferTest, SqliteRowThatRollsBackKeepsTheRowsBefore) {
    if (GetParam() != DbType::SQLite) {
        return;  // conflict clauses are SQLite's
    }
    run("DROP TABLE IF EXISTS " + target_);
    run("CREATE TABLE " + target_ + " (id INTEGER PRIMARY KEY, t TEXT UNIQUE ON CONFLICT ROLLBACK)");
    const fs::path file = dir_ / "rollback.csv";
    std::ofstream(file, std::ios::binary) << "t\na\nb\na\nc\n";
    auto imported = import_csv_file(*connection_, file, ref(target_), {});
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(imported->inserted, 3U);
    ASSERT_EQ(imported->errors.size(), 1U);
    EXPECT_TRUE(imported->errors[0].starts_with("Row 4: ")) << imported->errors[0];
    auto rows = db::execute_query(std::nullopt, *connection_, "SELECT t FROM " + target_ + " ORDER BY id", {});
    ASSERT_TRUE(rows) << rows.error().text;
    ASSERT_EQ(rows->rows.size(), 3U);
    EXPECT_EQ(rows->rows[0][0], "a");
    EXPECT_EQ(rows->rows[1][0], "b");
    EXPECT_EQ(rows->rows[2][0], "c");
}

// On MariaDB, rows go in sets whatever way the table's name is written (bare, qualified,
// quoted or not), and a text key in a collation of its own is compared as the row's
// UPDATE compares it (here, in any case): the session's own statement counters show a
// handful of statements for thousands of rows, which row by row would take thousands.
TEST_P(TransferTest, MariaDbSendsSetsWhateverTheNameIsWritten) {
    if (GetParam() != DbType::MySQL) {
        return;  // the counters are MariaDB's
    }
    const auto scalar = [&](const std::string& sql) {
        auto result = db::execute_query(std::nullopt, *connection_, sql, {});
        EXPECT_TRUE(result) << sql << ": " << result.error().text;
        return result && !result->rows.empty() ? std::string(result->rows[0][0]) : std::string();
    };
    const std::string database = scalar("SELECT DATABASE()");
    constexpr int ROWS = 2000;
    const fs::path plain = dir_ / "plain.csv";
    const fs::path keyed = dir_ / "keyed.csv";
    {
        std::ofstream plain_out(plain, std::ios::binary);
        std::ofstream keyed_out(keyed, std::ios::binary);
        plain_out << "t,n\n";
        keyed_out << "id,n\n";
        for (int i = 0; i < ROWS; ++i) {
            plain_out << "row " << i << "," << i << "\n";
            keyed_out << "k" << i << "," << i << "\n";
        }
    }
    const auto executed = [&] {
        return std::stoull(scalar("SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                                  "WHERE VARIABLE_NAME = 'COM_STMT_EXECUTE'"));
    };
    const std::string session = scalar("SELECT CONNECTION_ID()");
    for (const std::string& spelled : {std::string("{}"), database + ".{}", "`" + database + "`.{}",
                                       "`" + database + "`.`{}`"}) {
        SCOPED_TRACE(spelled);
        const auto name = [&](const std::string& table) {
            std::string out = spelled;
            return out.replace(out.find("{}"), 2, table);
        };
        run("DELETE FROM " + source_);
        run("DROP TABLE IF EXISTS " + target_);
        run("CREATE TABLE " + target_ + " (id VARCHAR(20) COLLATE utf8mb4_unicode_ci PRIMARY KEY, n INTEGER)");
        std::string values;
        for (int i = 0; i < ROWS / 2; ++i) {
            values += (i > 0 ? ", ('K" : "('K") + std::to_string(i) + "', -1)";
        }
        run("INSERT INTO " + target_ + " VALUES " + values);
        const std::uint64_t before = executed();
        auto inserted = import_csv_file(*connection_, plain, name(source_), {});
        auto matched = import_csv_file(*connection_, keyed, name(target_), {});
        const std::uint64_t after = executed();
        ASSERT_TRUE(inserted) << inserted.error();
        ASSERT_TRUE(matched) << matched.error();
        EXPECT_EQ(inserted->inserted, static_cast<std::uint64_t>(ROWS));
        EXPECT_EQ(matched->updated, static_cast<std::uint64_t>(ROWS / 2));
        EXPECT_EQ(matched->inserted, static_cast<std::uint64_t>(ROWS / 2));
        EXPECT_EQ(scalar("SELECT count(*) FROM " + target_ + " WHERE n = -1"), "0");
        EXPECT_EQ(scalar("SELECT id FROM " + target_ + " WHERE n = 5"), "K5");
        EXPECT_LT(after - before, 200U);
        ASSERT_EQ(scalar("SELECT CONNECTION_ID()"), session) << "the counters are another session's";
    }

    // A table that keeps no transactions takes its rows in sets too, locked for each set's
    // time: afterwards the session has its own SQL mode back and reaches other tables.
    run("DELETE FROM " + source_);
    run("ALTER TABLE " + source_ + " ENGINE=MyISAM");
    const std::string mode = scalar("SELECT @@SESSION.sql_mode");
    const std::uint64_t before = executed();
    auto inserted = import_csv_file(*connection_, plain, ref(source_), {});
    const std::uint64_t after = executed();
    ASSERT_TRUE(inserted) << inserted.error();
    EXPECT_EQ(inserted->inserted, static_cast<std::uint64_t>(ROWS));
    EXPECT_LT(after - before, 200U);
    EXPECT_EQ(scalar("SELECT @@SESSION.sql_mode"), mode);
    EXPECT_EQ(scalar("SELECT count(*) FROM " + target_), std::to_string(ROWS));
    EXPECT_EQ(scalar("SELECT CONNECTION_ID()"), session);
}

// On PostgreSQL a set of keyed rows whose keys are all new goes into the table by one
// COPY, keys included, firing each row's INSERT trigger; a set holding a row the table
// refuses, or a key it has, takes the other road, where each row keeps its own outcome.
TEST_P(TransferTest, NewKeyedRowsGoByCopyAndKeepEachRowsOutcome) {
    if (GetParam() != DbType::Postgres) {
        return;  // COPY is PostgreSQL's
    }
    const std::string log = target_ + "_log";
    run("DROP TABLE IF EXISTS " + target_);
    run("DROP TABLE IF EXISTS " + log);
    run("CREATE TABLE " + target_ + " (id INTEGER PRIMARY KEY, t VARCHAR(20), n INTEGER CHECK (n >= 0))");
    run("CREATE TABLE " + log + " (id INTEGER, query TEXT)");
    run("CREATE FUNCTION " + log + "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN INSERT INTO " + log +
        " VALUES (NEW.id, current_query()); RETURN NULL; END $$");
    run("CREATE TRIGGER " + log + " AFTER INSERT ON " + target_ + " FOR EACH ROW EXECUTE FUNCTION " + log + "()");
    const fs::path fresh =
        csv_file("fresh.csv", "id,t,n", 3000, [](int id) { return fmt::format("{},t{},{}", id, id, id); });
    const fs::path mixed = csv_file("mixed.csv", "id,t,n", 3000, [](int i) {
        const int id = 2000 + i;
        return fmt::format("{},t{},{}", id, id, id == 4000 ? -1 : id);
    });

    auto first = import_csv_file(*connection_, fresh, ref(target_), {});
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->errors.empty());
    EXPECT_EQ(first->inserted, 3000U);
    EXPECT_EQ(first_cell("SELECT count(*) FROM " + log), "3000");
    EXPECT_EQ(first_cell("SELECT count(*) FROM " + log + " WHERE query NOT LIKE 'COPY %'"), "0");
    EXPECT_EQ(first_cell("SELECT sum(id) FROM " + target_), std::to_string(3000 * 3001 / 2));

    // Keys 2001 to 3000 are found, 3001 to 5000 are not, key 4000 breaks the CHECK.
    run("DELETE FROM " + log);
    auto second = import_csv_file(*connection_, mixed, ref(target_), {}, [](const std::string&) { return true; });
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->updated, 1000U);
    EXPECT_EQ(second->inserted, 1999U);
    ASSERT_EQ(second->errors.size(), 1U);
    EXPECT_TRUE(second->errors[0].starts_with("Row 2001: ")) << second->errors[0];
    EXPECT_EQ(first_cell("SELECT count(*) FROM " + log), "1999");
    EXPECT_EQ(first_cell("SELECT count(*) FROM " + target_), "4999");
    EXPECT_EQ(first_cell("SELECT t FROM " + target_ + " WHERE id = 4001"), "t4001");
    run("DROP TABLE " + target_);
    run("DROP TABLE " + log);
    run("DROP FUNCTION " + log + "()");
}

// A BEFORE INSERT trigger that skips rows: the rows a COPY stored stay once, the skipped
// ones are not stored, and every row counts as inserted, as its own INSERT does.
TEST_P(TransferTest, RowsATriggerSkipsAreNotStoredTwice) {
    if (GetParam() != DbType::Postgres) {
        return;  // COPY is PostgreSQL's
    }
    const std::string skip = target_ + "_skip";
    run("DROP TABLE IF EXISTS " + target_);
    run("CREATE SEQUENCE IF NOT EXISTS " + target_ + "_ids");
    run("CREATE TABLE " + target_ + " (id INTEGER PRIMARY KEY DEFAULT nextval('" + target_ + "_ids'), t VARCHAR(20))");
    run("CREATE FUNCTION " + skip + "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF NEW.t = 'skip' THEN RETURN NULL; END IF; RETURN NEW; END $$");
    run("CREATE TRIGGER " + skip + " BEFORE INSERT ON " + target_ + " FOR EACH ROW EXECUTE FUNCTION " + skip + "()");
    const auto t_of_row = [](int i) { return i % 10 == 0 ? std::string("skip") : fmt::format("t{}", i); };
    // Rows without the key (given by the sequence) and rows with new keys.
    const fs::path plain = csv_file("plain.csv", "t", 500, [&](int i) { return t_of_row(i); });
    const fs::path keyed =
        csv_file("keyed.csv", "id,t", 500, [&](int i) { return fmt::format("{},{}", 1000 + i, t_of_row(i)); });
    for (const fs::path& file : {plain, keyed}) {
        SCOPED_TRACE(file.filename().string());
        run("DELETE FROM " + target_);
        auto imported = import_csv_file(*connection_, file, ref(target_), {});
        ASSERT_TRUE(imported) << imported.error();
        EXPECT_TRUE(imported->errors.empty());
        EXPECT_EQ(imported->inserted, 500U);
        EXPECT_EQ(first_cell("SELECT count(*) FROM " + target_), "450");
        EXPECT_EQ(first_cell("SELECT count(DISTINCT t) FROM " + target_), "450");
    }
    run("DROP TABLE " + target_);
    run("DROP SEQUENCE " + target_ + "_ids");
    run("DROP FUNCTION " + skip + "()");
}

// On MariaDB, keyed rows whose keys the table has go in sets like the others, whatever
// the table's engine, and a row that meets its key counts as updated also when it
// changes nothing. On tables that keep no transactions (MyISAM, MEMORY) a refused row
// still has the outcome it has alone: the rows before it stay, it fails with its own
// statement's error, and a caller that stops there finds the rows after it untouched.
TEST_P(TransferTest, KeyedRowsMeetingTheirKeysGoInSets) {
    if (GetParam() != DbType::MySQL) {
        return;  // the engines are MariaDB's
    }
    constexpr int ROWS = 2000;
    // Keys 1 to 1000 are in the table (1 to 500 with the file's values already), 1001 to
    // 2000 are not. In the second file the row of key 700 breaks the CHECK as an update,
    // the row of key 1500 is too long as an insert.
    const fs::path clean =
        csv_file("clean.csv", "id,t,n", ROWS, [](int id) { return fmt::format("{},t{},{}", id, id, id); });
    const fs::path refused = csv_file("refused.csv", "id,t,n", ROWS, [](int id) {
        return fmt::format("{},{},{}", id, id == 1500 ? std::string(30, 'x') : fmt::format("t{}", id),
                           id == 700 ? -1 : id);
    });
    for (const std::string engine : {"InnoDB", "MyISAM", "MEMORY"}) {
        SCOPED_TRACE(engine);
        const auto make_table = [&] {
            run("DROP TABLE IF EXISTS " + target_);
            run("CREATE TABLE " + target_ + " (id INTEGER PRIMARY KEY, t VARCHAR(20), n INTEGER CHECK (n >= 0)) ENGINE=" +
                engine);
            std::string values;
            for (int id = 1; id <= ROWS / 2; ++id) {
                values += (id > 1 ? ", (" : "(") + std::to_string(id) +
                          (id <= ROWS / 4 ? ", 't" + std::to_string(id) + "', " + std::to_string(id) + ")" : ", 'old', 0)");
            }
            run("INSERT INTO " + target_ + " VALUES " + values);
        };
        make_table();
        std::uint64_t before = statements_run();
        auto imported = import_csv_file(*connection_, clean, ref(target_), {});
        ASSERT_TRUE(imported) << imported.error();
        EXPECT_TRUE(imported->errors.empty());
        EXPECT_EQ(imported->updated, 1000U);
        EXPECT_EQ(imported->inserted, 1000U);
        EXPECT_LT(statements_run() - before, 200U);
        EXPECT_EQ(t_of(800), "t800");
        EXPECT_EQ(first_cell("SELECT count(*) FROM " + target_), "2000");
        if (engine == "InnoDB") {
            continue;  // a set with a refused row is undone and goes row by row
        }

        make_table();
        before = statements_run();
        auto all = import_csv_file(*connection_, refused, ref(target_), {}, [](const std::string&) { return true; });
        const std::uint64_t after = statements_run();
        ASSERT_TRUE(all) << all.error();
        EXPECT_EQ(all->updated, 999U);
        EXPECT_EQ(all->inserted, 999U);
        ASSERT_EQ(all->errors.size(), 2U);
        EXPECT_TRUE(all->errors[0].starts_with("Row 701: ")) << all->errors[0];
        // The row's own INSERT names it as its first row, as it does sent alone.
        EXPECT_TRUE(all->errors[1].starts_with("Row 1501: ") && all->errors[1].ends_with("at row 1"))
            << all->errors[1];
        EXPECT_LT(after - before, 200U);
        EXPECT_EQ(first_cell("SELECT count(*) FROM " + target_), "1999");
        for (const auto& [id, t] : {std::pair{699, "t699"}, std::pair{700, "old"}, std::pair{701, "t701"},
                                    std::pair{1499, "t1499"}, std::pair{2000, "t2000"}}) {
            EXPECT_EQ(t_of(id), t) << id;
        }

        make_table();
        auto stopped = import_csv_file(*connection_, refused, ref(target_), {}, [](const std::string&) { return false; });
        ASSERT_TRUE(stopped) << stopped.error();
        EXPECT_EQ(stopped->updated, 699U);
        EXPECT_EQ(stopped->inserted, 0U);
        ASSERT_EQ(stopped->errors.size(), 1U);
        EXPECT_EQ(t_of(699), "t699");
        EXPECT_EQ(t_of(701), "old");
        EXPECT_EQ(first_cell("SELECT count(*) FROM " + target_), "1000");
    }
}

// Outside strict mode MariaDB refuses a NULL for a NOT NULL column in a row's own INSERT
// but stores the type's zero when the row shares a multi-row INSERT: such a row fails as
// it does alone, on every engine and with or without the key, and the rows around it go in.
TEST_P(TransferTest, LooseSessionRefusesNullsAsRowsAlone) {
    if (GetParam() != DbType::MySQL) {
        return;  // strict mode is MariaDB's
    }
    const std::string session = first_cell("SELECT CONNECTION_ID()");
    const std::string mode = first_cell("SELECT @@SESSION.sql_mode");
    run("SET SESSION sql_mode = ''");
    const auto n_of = [](int i) { return i == 150 ? std::string() : std::to_string(i); };
    const fs::path plain = csv_file("plain.csv", "t,n", 300, [&](int i) { return fmt::format("t{},{}", i, n_of(i)); });
    const fs::path keyed =
        csv_file("keyed.csv", "id,t,n", 300, [&](int i) { return fmt::format("{},t{},{}", i, i, n_of(i)); });
    for (const std::string engine : {"InnoDB", "MyISAM"}) {
        for (const fs::path& file : {plain, keyed}) {
            SCOPED_TRACE(engine + " " + file.filename().string());
            run("DROP TABLE IF EXISTS " + target_);
            run("CREATE TABLE " + target_ +
                " (id INTEGER PRIMARY KEY AUTO_INCREMENT, t VARCHAR(20), n INTEGER NOT NULL) ENGINE=" + engine);
            auto imported = import_csv_file(*connection_, file, ref(target_), {}, [](const std::string&) { return true; });
            ASSERT_TRUE(imported) << imported.error();
            EXPECT_EQ(imported->inserted, 299U);
            ASSERT_EQ(imported->errors.size(), 1U);
            EXPECT_TRUE(imported->errors[0].starts_with("Row 151: ")) << imported->errors[0];
            EXPECT_EQ(first_cell("SELECT count(*) FROM " + target_), "299");
            EXPECT_EQ(first_cell("SELECT count(*) FROM " + target_ + " WHERE n = 0"), "0");
        }
    }
    ASSERT_EQ(first_cell("SELECT CONNECTION_ID()"), session) << "the mode was another session's";
    run("SET SESSION sql_mode = '" + mode + "'");
}

// A file whose rows all fail keeps the texts of the first thousand, and counts them all.
TEST_P(TransferTest, RefusedRowsKeepTheirFirstTextsAndAreAllCounted) {
    run("DROP TABLE IF EXISTS " + target_);
    run("CREATE TABLE " + target_ + " (t VARCHAR(20) NOT NULL, n INTEGER)");
    const fs::path file = csv_file("refused.csv", "t,n", 2500, [](int i) { return fmt::format(",{}", i); });
    std::uint64_t told = 0;
    auto imported = import_csv_file(*connection_, file, ref(target_), {}, [&](const std::string&) {
        ++told;
        return true;
    });
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(told, 2500U);
    EXPECT_EQ(imported->failed, 2500U);
    EXPECT_EQ(imported->refused(), 2500U);
    EXPECT_EQ(imported->inserted, 0U);
    ASSERT_EQ(imported->errors.size(), ImportSummary::MAX_KEPT_ERRORS);
    EXPECT_TRUE(imported->errors.front().starts_with("Row 2: ")) << imported->errors.front();
    EXPECT_TRUE(imported->errors.back().starts_with("Row 1001: ")) << imported->errors.back();
}

INSTANTIATE_TEST_SUITE_P(Engines, TransferTest,
                         ::testing::Values(DbType::Postgres, DbType::MySQL, DbType::SQLite),
                         [](const ::testing::TestParamInfo<DbType>& param_info) {
                             switch (param_info.param) {
                                 case DbType::Postgres:
                                     return std::string("Postgres");
                                 case DbType::MySQL:
                                     return std::string("MySql");
                                 default:
                                     return std::string("Sqlite");
                             }
                         });

}  // namespace
}  // namespace ql::engine::services
