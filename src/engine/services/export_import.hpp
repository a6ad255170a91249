// Moving table data to and from files: CSV and SQL INSERT exports written row by row as
// the server sends them, export and import file names, and CSV imports read row by row
// with the cells bound as parameters.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config/config.hpp"
#include "engine/db/connector.hpp"
#include "engine/records/result.hpp"
#include "engine/files/csv.hpp"
#include "engine/sql/binary_values.hpp"
#include "engine/sql/quoting.hpp"

namespace ql::engine::services {

enum class ExportFormat { Csv, SqlInsert };

// "CSV" / "SQL INSERT".
[[nodiscard]] std::string_view export_format_label(ExportFormat format) noexcept;
// "csv" / "sql".
[[nodiscard]] std::string_view export_format_extension(ExportFormat format) noexcept;

// The path typed in the terminal's export prompt, kept in step with the chosen format:
// everything from the last dot of the whole text on becomes "." and the format's
// extension, or that is appended when there is no dot; the cursor goes to the end.
struct ExportPromptPath {
    std::string path;
    std::size_t cursor = 0;
};
void set_export_extension(ExportPromptPath& prompt, ExportFormat format);

// The sanitized "{schema}.{table}", a dot and the extension.
[[nodiscard]] std::string table_export_file_name(std::string_view schema, std::string_view table,
                                                 std::string_view extension);
// The text without any ", `, [ or ].
[[nodiscard]] std::string strip_identifier_quotes(std::string_view text);
// The table's CSV file in `folder`, when an entry exists there.
[[nodiscard]] std::optional<std::filesystem::path> find_import_csv(const std::filesystem::path& folder,
                                                                   std::string_view schema,
                                                                   std::string_view table);

// A column type whose values may be written without quotes (when they are numbers).
[[nodiscard]] bool is_numeric_like_type(std::string_view type_name);
// Digits with an optional sign, fraction and exponent: a value SQL reads as a number.
[[nodiscard]] bool is_numeric_literal(std::string_view text);

// Writes an export file row by row. The rows go to a private temporary file beside the
// target, which replaces the target only once everything is written: a symbolic link at
// the target is replaced, never followed, and a failed export leaves the target as it was.
class ExportWriter {
public:
    [[nodiscard]] static std::expected<ExportWriter, std::string> open(const std::filesystem::path& path,
                                                                       ExportFormat format,
                                                                       std::string table_reference,
                                                                       sql::IdentifierQuotes quotes);
    ExportWriter(ExportWriter&& other) noexcept;
    ExportWriter& operator=(ExportWriter&&) = delete;
    ExportWriter(const ExportWriter&) = delete;
    ExportWriter& operator=(const ExportWriter&) = delete;
    ~ExportWriter();

    // Once, before the rows.
    void set_columns(std::span<const records::Column> columns);
    [[nodiscard]] std::expected<void, std::string> add_row(std::span<const std::string_view> cells);
    // Writes what is left and puts the file in place; the number of rows written.
    [[nodiscard]] std::expected<std::uint64_t, std::string> finish();

private:
    ExportWriter(std::filesystem::path target, std::filesystem::path temporary, int fd, ExportFormat format,
                 std::string table_reference, sql::IdentifierQuotes quotes);
    [[nodiscard]] std::expected<void, std::string> flush();
    void abandon() noexcept;

    std::filesystem::path target_;
    std::filesystem::path temporary_;
    int fd_ = -1;
    ExportFormat format_;
    std::string table_reference_;
    sql::IdentifierQuotes quotes_;
    std::vector<records::Column> columns_;
    std::string column_list_;  // the quoted column names of the INSERT statements
    std::string buffer_;
    std::uint64_t rows_ = 0;
};

// `result` to `path` in `format`; the number of rows written, or "Failed to write file: {}".
[[nodiscard]] std::expected<std::uint64_t, std::string> write_export_file(const std::filesystem::path& path,
                                                                          const records::QueryResult& result,
                                                                          ExportFormat format,
                                                                          std::string_view table_reference,
                                                                          sql::IdentifierQuotes quotes);

// Every row of the table (`table_reference` is its quoted qualified name) to `path`,
// written as the server sends the rows: a table of any size never sits in memory.
[[nodiscard]] std::expected<std::uint64_t, std::string> export_table(
    const db::DbConnection& connection, std::string_view table_reference, const std::filesystem::path& path,
    ExportFormat format, sql::IdentifierQuotes quotes, std::stop_token stop);

// A statement with its values apart: the values travel as bound parameters.
struct BoundStatement {
    std::string sql;
    std::vector<std::optional<std::string>> params;  // nullopt is NULL
};

// One row's work: when `update` is present, `insert` runs only if it changed no row.
struct ImportItem {
    std::optional<BoundStatement> update;
    BoundStatement insert;
};

// Binary cells are the SQL tools' (export, import and grid edits share one rule).
using sql::binary_cell_bytes;
using sql::is_binary_type;

// The value of an imported cell: NULL (nullopt) for an empty cell or exactly "NULL".
[[nodiscard]] std::optional<std::string> import_value(std::string_view cell);

// A row's values as they are bound, one per header column: nullopt is NULL, and a
// binary column's value is in the form its statement turns back into bytes.
using ImportValues = std::vector<std::optional<std::string>>;

// The statements of an import into one table: built once from the header, then filled for
// each row. By default the key column is the first header name that, trimmed, is "id" in
// any case: a row with a key value updates that row or inserts it with that key, a row
// without one is inserted with the key left to the database. Given the table's primary
// key instead, rows that give every key column update by all of them, and every row is
// inserted with every column of the file.
class ImportPlan {
public:
    // `header` must already hold the table's column names (see resolve_import_header).
    // `columns` (the table's, by name) tells which values are binary: those are sent as
    // bytes, never as their cell text.
    ImportPlan(std::string_view table_reference, std::span<const std::string> header,
               sql::IdentifierQuotes quotes, config::DbType engine,
               std::span<const records::Column> columns = {},
               std::optional<std::span<const std::string>> primary_key = std::nullopt);
    // The item of a row with the header's width.
    [[nodiscard]] ImportItem item(std::span<const std::string> row) const;
    [[nodiscard]] ImportValues values(std::span<const std::string> row) const;
    [[nodiscard]] ImportItem item_of(const ImportValues& values) const;
    // Whether the row's item has an UPDATE: it names a row by its key.
    [[nodiscard]] bool updates(const ImportValues& values) const;
    // One INSERT of `rows` rows that take the key from the database (the items without an
    // `update`), their values bound one row after the other in the order of item().
    [[nodiscard]] std::string insert_rows_sql(std::size_t rows) const;
    // On PostgreSQL, "COPY … (…) FROM STDIN" of the columns the INSERT without key names,
    // in the order of its values; empty elsewhere and when a column is binary.
    [[nodiscard]] const std::string& copy_in_sql() const noexcept { return copy_sql_; }

    // The shape of the statements, for the roads that send many rows at once.
    [[nodiscard]] std::string_view table_reference() const noexcept { return table_; }
    [[nodiscard]] std::size_t width() const noexcept { return quoted_.size(); }
    [[nodiscard]] const std::string& quoted(std::size_t column) const { return quoted_[column]; }
    [[nodiscard]] bool is_binary(std::size_t column) const { return binary_types_[column].has_value(); }
    [[nodiscard]] bool any_binary() const noexcept;
    // The header positions of the key columns (none without a key) and of the others.
    [[nodiscard]] std::span<const std::size_t> key_columns() const noexcept { return keys_; }
    [[nodiscard]] std::span<const std::size_t> set_columns() const noexcept { return sets_; }
    // The columns a row without a key value is inserted with, in the order of its values.
    [[nodiscard]] std::span<const std::size_t> keyless_columns() const noexcept { return keyless_; }
    // The placeholder of parameter `number` (from 1), with the binary conversion of `column`.
    [[nodiscard]] std::string value_mark(std::size_t column, std::size_t number) const;

private:
    [[nodiscard]] std::string placeholder(std::size_t number) const;
    [[nodiscard]] std::optional<std::string> bound_value(std::size_t column, std::string_view cell) const;

    std::string table_;
    std::vector<std::string> quoted_;                       // per header position
    std::vector<std::optional<std::string>> binary_types_;  // per header position
    std::vector<std::size_t> keys_;
    std::vector<std::size_t> sets_;
    std::vector<std::size_t> keyless_;
    bool by_primary_key_ = false;
    std::string insert_head_;       // "INSERT INTO … (…) VALUES " of insert_sql_
    std::string insert_sql_;        // of a row without a key value
    std::string insert_keyed_sql_;  // with the key the file gives
    std::string update_sql_;
    std::string copy_sql_;
    config::DbType engine_;
};

[[nodiscard]] std::vector<ImportItem> build_import_statements(std::string_view table_reference,
                                                              std::span<const std::string> header,
                                                              std::span<const std::vector<std::string>> rows,
                                                              sql::IdentifierQuotes quotes,
                                                              config::DbType engine);

// Each header name as the name of one of the table's `columns`: the same text, else the one
// column that matches it ignoring case and surrounding blanks. A name that is no column
// of the table, or a column named twice, is refused, so a file can never name anything else.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> resolve_import_header(
    std::span<const std::string> header, std::span<const records::Column> columns);

// Runs one item: true when the UPDATE changed a row, false when the INSERT ran.
[[nodiscard]] std::expected<bool, std::string> execute_transfer_statements(const db::DbConnection& connection,
                                                                           const ImportItem& item,
                                                                           std::stop_token stop);

struct ImportSummary {
    std::uint64_t total = 0;
    std::uint64_t updated = 0;
    std::uint64_t inserted = 0;
    // "Row {}: {}" (its line) of the first MAX_KEPT_ERRORS refused rows: a file whose
    // rows all fail keeps its memory bounded.
    std::vector<std::string> errors;
    std::uint64_t failed = 0;  // every refused row
    static constexpr std::size_t MAX_KEPT_ERRORS = 1000;

    // The refused rows, also where the texts were not kept.
    [[nodiscard]] std::uint64_t refused() const noexcept {
        return std::max<std::uint64_t>(failed, errors.size());
    }
};

// A CSV file opened for an import and read through once before any row is sent: a file
// that cannot be read, or that does not parse, fails here and not halfway through the
// rows; and its rows are counted, for progress.
class ImportFile {
public:
    enum class Failure { Read, Parse };
    struct Error {
        Failure kind;
        std::string text;  // the system's error, or the reader's
    };

    // With `utf8`, a file that is not valid UTF-8 is a read failure.
    [[nodiscard]] static std::expected<ImportFile, Error> open(const std::filesystem::path& path, bool utf8 = false);
    ImportFile(ImportFile&& other) noexcept;
    ImportFile& operator=(ImportFile&&) = delete;
    ImportFile(const ImportFile&) = delete;
    ImportFile& operator=(const ImportFile&) = delete;
    ~ImportFile();

    [[nodiscard]] std::uint64_t rows() const noexcept { return rows_; }
    // A reader of the file from its start.
    [[nodiscard]] files::CsvSource source() const;

private:
    ImportFile(int fd, std::uint64_t rows) noexcept : fd_(fd), rows_(rows) {}

    int fd_ = -1;
    std::uint64_t rows_ = 0;
};

// "Failed to read file: {}" or "CSV parse error: {}".
[[nodiscard]] std::string import_file_error_text(const ImportFile::Error& error);

struct ImportOptions {
    // Told of each row the server refuses (its line in the file, the server's error);
    // false stops the import there: no later row has run.
    std::function<bool(std::uint64_t line, const std::string& error)> on_error;
    // Told, as the rows get their outcomes, how many have one and the summary so far.
    std::function<void(std::uint64_t done, const ImportSummary& so_far)> progress;
    // Match rows on the table's primary key (see ImportPlan) rather than on "id".
    std::optional<std::vector<std::string>> primary_key;
    // Whether the summary keeps the texts of refused rows (of the first MAX_KEPT_ERRORS).
    bool keep_errors = true;
};

// Imports the CSV file into the table on one connection, row by row as it reads them.
// Rows fail one by one, each with the outcome it would have had sent alone; the import
// goes on unless on_error says to stop. Rows travel together where the server can take
// many at once and still give each row its own outcome: PostgreSQL copies rows that only
// insert, copies keyed rows whose keys are all new, and sends other keyed rows through a
// temporary table (one UPDATE … FROM, one INSERT … SELECT) where the table has nothing
// that would see them differently; MariaDB/MySQL send multi-row INSERTs (keyed rows as
// INSERT … ON DUPLICATE KEY UPDATE where the key is the table's only unique index), in a
// transaction on tables that keep them and under a table lock on the others; SQLite runs
// them in transactions of many rows. A set that fails is undone and its rows go again one
// by one (on a table without transactions, from the row it failed at). A header naming a
// column the table lacks, or a broken connection, is the error.
[[nodiscard]] std::expected<ImportSummary, std::string> import_csv(const db::DbConnection& connection,
                                                                   const ImportFile& file,
                                                                   std::string_view table_reference,
                                                                   std::stop_token stop,
                                                                   const ImportOptions& options = {});

// The same from a path, with the file's errors as texts (import_file_error_text), and
// `keep_going` told of each refused row's text in `errors`.
[[nodiscard]] std::expected<ImportSummary, std::string> import_csv_file(
    const db::DbConnection& connection, const std::filesystem::path& path, std::string_view table_reference,
    std::stop_token stop, const std::function<bool(const std::string&)>& keep_going = {});

}  // namespace ql::engine::services
