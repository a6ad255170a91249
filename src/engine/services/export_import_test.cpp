// Export files (SQL INSERT values, CSV, safe replacement of the target), file names, and
// the statements of a CSV import with their bound values.
#include "engine/services/export_import.hpp"

#include "engine/files/file_names.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/marks.hpp"

namespace ql::engine::services {
namespace {

namespace fs = std::filesystem;
using config::DbType;
using Params = std::vector<std::optional<std::string>>;

// The export functions take no engine argument, so this pair also tells the writer which literal
// syntax to use: the tests below get decode(...) with double quotes, X'..' and doubled backslashes
// with backquotes, and 0x.. with square brackets.
constexpr sql::IdentifierQuotes DOUBLE_QUOTES{'"', '"'};
constexpr sql::IdentifierQuotes BACKQUOTES{'`', '`'};

// Gives each test a folder of its own, named from the process id and the test name so that
// parallel test processes do not share files. The suites below are aliases of this class, so they
// differ in name only.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("ql-xfer-unit-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A crashed run can leave a folder behind under a process id that is later reused. Its
        // files would break the tests that compare the full folder listing or expect a file to be
        // absent.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Reads in binary mode so that the comparison is byte for byte. A file that cannot be opened
    // gives an empty string rather than a failure.
    static std::string slurp(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Lists every kind of entry, so a temporary file left beside a target shows up as an extra
    // name. Sorting is needed because directory iteration has no defined order.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
};

// A NULL cell is passed as the text base::NULL_MARK, which keeps it apart from an empty string in
// the same column.
records::QueryResult result_of(std::vector<records::Column> columns,
                               const std::vector<std::vector<std::string>>& rows) {
    records::QueryResult result;
    result.columns = std::move(columns);
    for (const auto& row : rows) {
        std::vector<std::string_view> cells(row.begin(), row.end());
        result.rows.append_row(std::span<const std::string_view>(cells));
    }
    return result;
}

records::Column column(std::string name, std::string type) {
    return records::Column{std::move(name), std::move(type), true, false};
}

using ExportTest = TempDir;

// A value goes out bare only when its column type is numeric-like and its text is a number. The
// point column shows both halves: "7" stays bare while "(1,2)" is quoted. In the numeric column
// "1; DROP TABLE t" and the incomplete "1e" are quoted, so cell text cannot run as SQL. Bit
// columns turn true and false into 1 and 0, and quote anything else. An empty string stays '' even
// in an INTEGER column; only the NULL mark becomes NULL.
TEST_F(ExportTest, SqlInsertValues) {
    const auto result = result_of({column("name", "text"), column("n", "INTEGER"), column("p", "point"),
                                   column("b", "bit"), column("m", "numeric")},
                                  {{"O'Brien", "42", "(1,2)", "true", "-1.5e3"},
                                   {"", std::string(base::NULL_MARK), "7", "false", "1; DROP TABLE t"},
                                   {std::string(base::NULL_MARK), "", "", "x", "1e"}});
    const auto path = dir_ / "out.sql";
    auto written = write_export_file(path, result, ExportFormat::SqlInsert, "\"s\".\"t\"", DOUBLE_QUOTES);
    ASSERT_TRUE(written) << written.error();
    // The count is of rows, and each row is a complete INSERT statement of its own.
    EXPECT_EQ(*written, 3U);
    EXPECT_EQ(
        slurp(path),
        "INSERT INTO \"s\".\"t\" (\"name\", \"n\", \"p\", \"b\", \"m\") VALUES ('O''Brien', 42, '(1,2)', 1, "
        "-1.5e3);\n"
        "INSERT INTO \"s\".\"t\" (\"name\", \"n\", \"p\", \"b\", \"m\") VALUES ('', NULL, 7, 0, "
        "'1; DROP TABLE t');\n"
        "INSERT INTO \"s\".\"t\" (\"name\", \"n\", \"p\", \"b\", \"m\") VALUES (NULL, '', '', 'x', '1e');\n");
}

// Each engine's binary literal, built from the bytes the cell stands for.
TEST_F(ExportTest, BinaryColumnsExportAsBinaryLiterals) {
    const auto path = dir_ / "bin.sql";
    // A "0x" cell normally spells its bytes in hex, and a bare "0x" is an empty value. BYTEA is
    // ambiguous: 00 FF cannot be shown as text, so "0x00ff" must be hex, but the single byte 41
    // would have been shown as "A". The cell "0x41" is therefore four characters, exported as the
    // bytes 30 78 34 31.
    const struct {
        const char* type;
        sql::IdentifierQuotes quotes;
        std::string cell;
        std::string literal;
    } cases[] = {
        {"BLOB", {'`', '`'}, "0x00FF41", "X'00FF41'"},
        {"VarBinary", {'`', '`'}, "0x", "X''"},
        {"BigVarBin", {'[', ']'}, "0xABCD", "0xABCD"},
        {"BYTEA", DOUBLE_QUOTES, "0x00ff", "decode('00FF', 'hex')"},
        // Bytes PostgreSQL shows as text: the cell is the text, even when it reads as hex.
        {"BYTEA", DOUBLE_QUOTES, "0x41", "decode('30783431', 'hex')"},
        {"BYTEA", DOUBLE_QUOTES, "it's", "decode('69742773', 'hex')"},
    };
    for (const auto& c : cases) {
        // Every case writes to the same path, so each export after the first also replaces an
        // existing file.
        const auto result = result_of({column("b", c.type)}, {{c.cell}});
        ASSERT_TRUE(write_export_file(path, result, ExportFormat::SqlInsert, "t", c.quotes));
        const std::string text = slurp(path);
        // "VALUES (" is 8 characters long. Comparing everything after it also checks that nothing
        // follows the closing bracket and newline.
        EXPECT_EQ(text.substr(text.find("VALUES (") + 8), c.literal + ");\n") << c.type << " " << c.cell;
    }
    // Text goes through ordinary quoting, and BIT has its own 1 and 0 form, so neither may be
    // treated as bytes.
    EXPECT_FALSE(is_binary_type("text"));
    EXPECT_FALSE(is_binary_type("BIT"));
}

// MySQL by default reads a backslash in a string as an escape, so doubling quotes is not enough.
// Unescaped, the first value would swallow its closing quote; in the second, \'' would read as an
// escaped quote and then the end of the string, leaving OR 1 outside it. The backquote inside the
// column name is doubled in the same spirit.
TEST_F(ExportTest, MySqlLiteralsEscapeBackslashes) {
    const auto result = result_of({column("a`b", "VARCHAR")}, {{"ends with \\"}, {"\\' OR 1"}});
    const auto path = dir_ / "out.sql";
    ASSERT_TRUE(write_export_file(path, result, ExportFormat::SqlInsert, "`t`", BACKQUOTES));
    EXPECT_EQ(slurp(path),
              "INSERT INTO `t` (`a``b`) VALUES ('ends with \\\\');\n"
              "INSERT INTO `t` (`a``b`) VALUES ('\\\\'' OR 1');\n");
}

// With no rows, the SQL export still leaves a script that is valid to run, a single comment line,
// and the CSV export keeps its header.
TEST_F(ExportTest, EmptyResults) {
    const auto empty = result_of({column("a", "text"), column("b", "int")}, {});
    auto sql = write_export_file(dir_ / "e.sql", empty, ExportFormat::SqlInsert, "t", DOUBLE_QUOTES);
    ASSERT_TRUE(sql);
    EXPECT_EQ(*sql, 0U);
    EXPECT_EQ(slurp(dir_ / "e.sql"), "-- No data to export\n");
    ASSERT_TRUE(write_export_file(dir_ / "e.csv", empty, ExportFormat::Csv, "t", DOUBLE_QUOTES));
    EXPECT_EQ(slurp(dir_ / "e.csv"), "a,b\n");
}

// NULL and the empty string both become an empty field, so CSV cannot tell them apart, and an
// import reads either back as NULL. Bit values become 1 and 0 here too, whatever their case, and
// "x,y" is quoted because of its comma.
TEST_F(ExportTest, CsvLeavesEmptyStringsUnquoted) {
    const auto result = result_of({column("a", "text"), column("b", "bit")},
                                  {{"", "TRUE"}, {std::string(base::NULL_MARK), "x,y"}});
    ASSERT_TRUE(write_export_file(dir_ / "o.csv", result, ExportFormat::Csv, "t", DOUBLE_QUOTES));
    EXPECT_EQ(slurp(dir_ / "o.csv"), "a,b\n,1\n,\"x,y\"\n");
}

TEST_F(ExportTest, ReplacesASymbolicLinkWithoutFollowingIt) {
    const auto victim = dir_ / "victim.txt";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // export starts.
    std::ofstream(victim) << "keep me";
    const auto target = dir_ / "export.csv";
    fs::create_symlink(victim, target);
    const auto result = result_of({column("a", "text")}, {{"1"}});
    ASSERT_TRUE(write_export_file(target, result, ExportFormat::Csv, "t", DOUBLE_QUOTES));
    EXPECT_EQ(slurp(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(slurp(target), "a\n1\n");
    // The link's name now belongs to a regular file, and no temporary file remains beside it.
    EXPECT_EQ(entries(), (std::vector<std::string>{"export.csv", "victim.txt"}));
}

// A new export is an ordinary file for the umask in force; a replaced file keeps its mode.
TEST_F(ExportTest, NewFilesFollowTheUmaskAndReplacedFilesKeepTheirMode) {
    const auto result = result_of({column("a", "text")}, {{"1"}});
    // The lambda returns a value, so it can use EXPECT but not ASSERT, which needs a void
    // function. The mask drops the file type bits and keeps the permissions.
    const auto mode_of = [](const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    };
    // The umask belongs to the whole process, so it has to be put back before the test can end.
    const mode_t previous = ::umask(022);
    const auto fresh = dir_ / "fresh.csv";
    // The outcome is stored and asserted only after the umask is restored: a failing ASSERT
    // returns at once and would leave the changed umask to later tests.
    const bool wrote_fresh = write_export_file(fresh, result, ExportFormat::Csv, "t", DOUBLE_QUOTES).has_value();
    ::umask(027);
    const auto grouped = dir_ / "grouped.csv";
    const bool wrote_grouped =
        write_export_file(grouped, result, ExportFormat::Csv, "t", DOUBLE_QUOTES).has_value();
    ::umask(previous);
    ASSERT_TRUE(wrote_fresh);
    ASSERT_TRUE(wrote_grouped);
    // An ordinary new file asks for 0666: without the bits of 022 that is 0644, and without those
    // of 027 it is 0640.
    EXPECT_EQ(mode_of(fresh), 0644u);
    EXPECT_EQ(mode_of(grouped), 0640u);

    const auto shared = dir_ / "shared.csv";
    std::ofstream(shared) << "old";
    // chmod is not filtered by the umask, so the old file has exactly 0664 whatever umask the
    // tests run under.
    ASSERT_EQ(::chmod(shared.c_str(), 0664), 0);
    ASSERT_TRUE(write_export_file(shared, result, ExportFormat::Csv, "t", DOUBLE_QUOTES));
    EXPECT_EQ(slurp(shared), "a\n1\n");
    EXPECT_EQ(mode_of(shared), 0664u);
}

TEST_F(ExportTest, FailureLeavesTargetAndNoTemporaryFile) {
    const auto result = result_of({column("a", "text")}, {{"1"}});
    const auto folder_target = dir_ / "a-folder";
    // A regular file cannot take the place of a directory, so the export must fail, and the inner
    // folder shows whether the target was touched.
    fs::create_directories(folder_target / "inside");
    auto onto_folder = write_export_file(folder_target, result, ExportFormat::Csv, "t", DOUBLE_QUOTES);
    ASSERT_FALSE(onto_folder);
    EXPECT_TRUE(onto_folder.error().starts_with("Failed to write file: ")) << onto_folder.error();
    EXPECT_TRUE(fs::is_directory(folder_target / "inside"));
    // The temporary file of the failed export must be gone as well.
    EXPECT_EQ(entries(), (std::vector<std::string>{"a-folder"}));

    auto missing = write_export_file(dir_ / "no" / "such.csv", result, ExportFormat::Csv, "t", DOUBLE_QUOTES);
    ASSERT_FALSE(missing);
    // A missing parent folder is not created; the system's error text follows the fixed prefix.
    EXPECT_EQ(missing.error(), "Failed to write file: No such file or directory");
}

// The search for the last dot ignores path separators. In "/tmp/v1.2/orders" that dot is inside
// "v1.2", so "2/orders" is dropped along with it and "/tmp/v1.csv" remains.
TEST(FileNameTest, ExportPromptFollowsTheFormat) {
    struct Case {
        const char* typed;
        ExportFormat format;
        const char* expected;
    };
    for (const Case& c : {Case{"orders.csv", ExportFormat::SqlInsert, "orders.sql"},
                          Case{"orders", ExportFormat::Csv, "orders.csv"},
                          Case{"/tmp/v1.2/orders", ExportFormat::Csv, "/tmp/v1.csv"},  // a folder's dot counts
                          Case{"", ExportFormat::SqlInsert, ".sql"}}) {
        // The cursor starts at 0 so that its move to the end shows; it counts bytes of the path.
        ExportPromptPath prompt{c.typed, 0};
        set_export_extension(prompt, c.format);
        EXPECT_EQ(prompt.path, c.expected) << c.typed;
        EXPECT_EQ(prompt.cursor, prompt.path.size());
    }
}

TEST(FileNameTest, Sanitize) {
    // Dots are replaced only at the start of a name: "../../etc/passwd" loses its first pair and
    // both slashes but keeps the second pair. The two-byte control character U+0085 becomes one
    // underscore, while U+00A0 stays. Windows device names get a leading underscore in any case
    // and with any extension, but near misses such as com10 do not. The literal after \x85 is
    // split because the "e" of "end" would otherwise be read as another hex digit.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"a:b?c", "a_b_c"},
        {"../../etc/passwd", "___.._etc_passwd"},
        {"..hidden", "__hidden"},
        {"x\\y|z\"*<>", "x_y_z____"},
        {"tab\there\x7f", "tab_here_"},
        {"c1\xC2\x85"
         "end\xC2\xA0",
         "c1_end\xC2\xA0"},
        {"nul", "_nul"},
        {"Con.txt", "_Con.txt"},
        {"lpt1.csv", "_lpt1.csv"},
        {"COM9", "_COM9"},
        {"com0", "com0"},
        {"com10", "com10"},
        {"console", "console"},
        {"", "_"},
        {"été.csv", "été.csv"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(files::sanitize_file_name(in), out) << in;
    }
    EXPECT_EQ(table_export_file_name("public", "my/table", "csv"), "public.my_table.csv");
    // The name is sanitized after it is joined. An empty schema still contributes its dot, so ".x"
    // gives "..x.sql", and the two leading dots become underscores.
    EXPECT_EQ(table_export_file_name("", ".x", "sql"), "__x.sql");
    EXPECT_EQ(export_format_extension(ExportFormat::SqlInsert), "sql");
    EXPECT_EQ(export_format_label(ExportFormat::SqlInsert), "SQL INSERT");
    EXPECT_EQ(export_format_label(ExportFormat::Csv), "CSV");
}

using ImportFileTest = TempDir;

TEST_F(ImportFileTest, FindsTheTablesFile) {
    EXPECT_EQ(strip_identifier_quotes("[a]`b`\"c\""), "abc");
    EXPECT_EQ(find_import_csv(dir_, "main", "users"), std::nullopt);
    std::ofstream(dir_ / "users.csv") << "id\n";
    // Quotes are stripped from the table name first. No "main.users.csv" exists yet, so the lookup
    // falls back to the bare table name.
    EXPECT_EQ(find_import_csv(dir_, "main", "\"users\""), dir_ / "users.csv");
    std::ofstream(dir_ / "main.users.csv") << "id\n";
    // Both files exist now, and the one that names the schema wins.
    EXPECT_EQ(find_import_csv(dir_, "main", "users"), dir_ / "main.users.csv");
    // A name that sanitising would change is only looked up under the full file name.
    std::ofstream(dir_ / "a_b.csv") << "id\n";
    // "a:b" sanitizes to "a_b", but "a_b.csv" could just as well belong to a table really called
    // a_b, so it is not picked up.
    EXPECT_EQ(find_import_csv(dir_, "main", "a:b"), std::nullopt);
}

// The two checks work as a pair: the type check is broad and the literal check is strict. "money"
// counts as numeric-like, yet "$5.00" is no literal and so is quoted. Text that passes the literal
// check goes into a statement bare, which is why even "1;" or a stray blank must fail.
TEST(NumericTest, LiteralsAndTypes) {
    for (const std::string_view yes : {"0", "42", "-1", "+3", "1.5", ".5", "5.", "1e10", "-2.5E-3"}) {
        EXPECT_TRUE(is_numeric_literal(yes)) << yes;
    }
    for (const std::string_view no :
         {"", "-", ".", "1e", "e5", "1.2.3", "0x1F", "NaN", "Infinity", " 1", "1 ", "1;", "(1,2)", "$5.00"}) {
        EXPECT_FALSE(is_numeric_literal(no)) << no;
    }
    // "bit" matches only as the plain name, since "bit(1)" is refused below, while "NUMBER(10)"
    // passes with its length.
    for (const std::string_view yes :
         {"INT", "bigserial", "double precision", "NUMBER(10)", "money", "bit", "point", "interval"}) {
        EXPECT_TRUE(is_numeric_like_type(yes)) << yes;
    }
    for (const std::string_view no : {"text", "bit(1)", "boolean", "date"}) {
        EXPECT_FALSE(is_numeric_like_type(no)) << no;
    }
}

// The SQL is the same for every row because the cells travel only as parameters, so hostile text
// arrives unchanged as a value. Only an empty cell or the exact text NULL becomes NULL; lower-case
// "null" stays text.
TEST(ImportStatementsTest, WithoutKeyEveryCellIsBound) {
    const std::vector<std::string> header{"name", "note"};
    const std::vector<std::vector<std::string>> rows{
        {"O'Brien", ""}, {"NULL", "null"}, {"x'); DROP TABLE t;--", "y"}};
    const auto items = build_import_statements("\"t\"", header, rows, DOUBLE_QUOTES, DbType::Postgres);
    ASSERT_EQ(items.size(), 3U);
    for (const auto& item : items) {
        EXPECT_FALSE(item.update);
        EXPECT_EQ(item.insert.sql, "INSERT INTO \"t\" (\"name\", \"note\") VALUES ($1, $2)");
    }
    EXPECT_EQ(items[0].insert.params, (Params{"O'Brien", std::nullopt}));
    EXPECT_EQ(items[1].insert.params, (Params{std::nullopt, "null"}));
    EXPECT_EQ(items[2].insert.params, (Params{"x'); DROP TABLE t;--", "y"}));
}

// The key moves to the end of both statements wherever it stands in the file, so UPDATE and INSERT
// bind the same values in the same order: "n1", "5", "v" becomes n1, v, 5. " Id " is recognised as
// the key after trimming but is quoted as given, since matching names to the table is the job of
// resolve_import_header.
TEST(ImportStatementsTest, KeyColumnGivesUpdateThenInsert) {
    const std::vector<std::string> header{"name", " Id ", "a`b"};
    const std::vector<std::vector<std::string>> rows{{"n1", "5", "v"}, {"n2", "", "w"}, {"n3", "NULL", "x"}};
    const auto items = build_import_statements("`t`", header, rows, BACKQUOTES, DbType::MySQL);
    ASSERT_EQ(items.size(), 3U);
    ASSERT_TRUE(items[0].update);
    EXPECT_EQ(items[0].update->sql, "UPDATE `t` SET `name` = ?, `a``b` = ? WHERE ` Id ` = ?");
    EXPECT_EQ(items[0].update->params, (Params{"n1", "v", "5"}));
    // With a key the row is inserted with it; without one the database gives it.
    EXPECT_EQ(items[0].insert.sql, "INSERT INTO `t` (`name`, `a``b`, ` Id `) VALUES (?, ?, ?)");
    EXPECT_EQ(items[0].insert.params, (Params{"n1", "v", "5"}));
    // An empty key and a NULL key are treated alike: the key column is left out of the INSERT
    // altogether, rather than bound as NULL.
    for (const auto& item : {items[1], items[2]}) {
        EXPECT_EQ(item.insert.sql, "INSERT INTO `t` (`name`, `a``b`) VALUES (?, ?)");
    }
    EXPECT_FALSE(items[1].update);
    EXPECT_FALSE(items[2].update);
    EXPECT_EQ(items[2].insert.params, (Params{"n3", "x"}));

    // PostgreSQL numbers its placeholders by their position in the statement, so the key takes $2
    // although it is the first column of the file.
    const auto pg = build_import_statements("t", std::vector<std::string>{"ID", "v"},
                                            std::vector<std::vector<std::string>>{{"1", "a"}}, DOUBLE_QUOTES,
                                            DbType::Postgres);
    ASSERT_TRUE(pg[0].update);
    EXPECT_EQ(pg[0].update->sql, "UPDATE t SET \"v\" = $1 WHERE \"ID\" = $2");
    EXPECT_EQ(pg[0].insert.sql, "INSERT INTO t (\"v\", \"ID\") VALUES ($1, $2)");
    EXPECT_EQ(pg[0].insert.params, (Params{"a", "1"}));
    // With no other column there is nothing to SET, and the keyed INSERT names the key alone.
    const auto only_key = build_import_statements("t", std::vector<std::string>{"id"},
                                                  std::vector<std::vector<std::string>>{{"4"}}, DOUBLE_QUOTES,
                                                  DbType::Postgres);
    EXPECT_EQ(only_key[0].insert.sql, "INSERT INTO t (\"id\") VALUES ($1)");

    // With square brackets only the closing one needs doubling inside a name, so a]b becomes
    // [a]]b].
    const auto mssql = build_import_statements("[t]", std::vector<std::string>{"a]b", "id"},
                                               std::vector<std::vector<std::string>>{{"x", "2"}},
                                               sql::IdentifierQuotes{'[', ']'}, DbType::SQLServer);
    ASSERT_TRUE(mssql[0].update);
    EXPECT_EQ(mssql[0].update->sql, "UPDATE [t] SET [a]]b] = @P1 WHERE [id] = @P2");
    EXPECT_EQ(mssql[0].insert.sql, "INSERT INTO [t] ([a]]b], [id]) VALUES (@P1, @P2)");
}

TEST(ImportStatementsTest, HeaderMustNameTheTablesColumns) {
    const std::vector<records::Column> columns{column("id", "int"), column("Name", "text"),
                                               column("name2", "text")};
    // The result carries the table's own spelling, so " NAME " comes back as "Name", ready to be
    // quoted into statements.
    auto names = resolve_import_header(std::vector<std::string>{"id", " NAME ", "name2"}, columns);
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(*names, (std::vector<std::string>{"id", "Name", "name2"}));
    auto unknown = resolve_import_header(std::vector<std::string>{"id", "evil\"; DROP TABLE x;--"}, columns);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Unknown column in CSV header: evil\"; DROP TABLE x;--");
    // Two columns differing only in case: a case-blind name is ambiguous.
    const std::vector<records::Column> twins{column("a", "text"), column("A", "text")};
    // The leading blank rules out an exact match, and ignoring case and blanks then fits both
    // columns.
    EXPECT_FALSE(resolve_import_header(std::vector<std::string>{" a"}, twins));
    // Exact twins are two columns; one column named twice, in any spelling, is refused.
    EXPECT_TRUE(resolve_import_header(std::vector<std::string>{"a", "A"}, twins));
    // Duplicates are judged by the column a name resolves to, not by its text, and need not be
    // adjacent: "Name" and " name" clash with "id" between them.
    for (const std::vector<std::string>& header :
         {std::vector<std::string>{"id", "ID"}, std::vector<std::string>{"Name", "id", " name"}}) {
        EXPECT_FALSE(resolve_import_header(header, columns)) << header[0] << "," << header[1];
    }
}

}  // namespace
}  // namespace ql::engine::services
