/*
 * Writes query results to CSV or SQL INSERT files, and turns CSV rows into statements that store
 * them in a table. On the way out, open creates a temporary file beside the target, set_columns
 * and then add_row fill a buffer that flush writes, and finish renames the temporary over the
 * target; a writer dropped earlier removes its temporary. On the way in, resolve_import_header
 * maps file fields to column names, and ImportPlan builds its SQL texts once and binds values to
 * them row by row. Placeholders in those texts and values in item_of must keep the same order.
 */
#include "engine/services/export_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/marks.hpp"
#include "base/text.hpp"
#include "engine/db/postgres.hpp"
#include "engine/files/csv.hpp"
#include "engine/files/file_names.hpp"
#include "engine/records/postgres_values.hpp"
#include "engine/sql/binary_values.hpp"

namespace ql::engine::services {
namespace {

using config::DbType;

// The buffer is written once it holds 1048576 bytes or more. The test comes after a whole row is
// added, so the buffer can grow past this by the length of one row.
constexpr std::size_t FLUSH_BYTES = 1 << 20;

[[nodiscard]] char ascii_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] std::string lower_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

// The result is a view into the given text, so it lives no longer than that text; text of blanks
// alone gives an empty view.
[[nodiscard]] std::string_view trim_blanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

[[nodiscard]] std::string write_error(int code) {
    return fmt::format("Failed to write file: {}", std::strerror(code));
}

// A string literal for the engine whose identifiers are quoted by `quotes`: quotes
// doubled, and for MySQL (backquotes) backslashes doubled too, which it reads as escapes.
void append_string_literal(std::string& out, std::string_view text, bool backslash_escapes) {
    out.push_back('\'');
    for (const char c : text) {
        if (c == '\'' || (backslash_escapes && c == '\\')) {
            out.push_back(c);
        }
        out.push_back(c);
    }
    out.push_back('\'');
}

// write may take fewer bytes than asked, so the loop drops what was taken and goes on with the
// rest; a call interrupted by a signal is repeated. The error is set only when false is returned,
// and by then part of the bytes may already be in the file.
[[nodiscard]] bool write_all(int fd, std::string_view bytes, int& error) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

[[nodiscard]] std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

}  // namespace

std::string_view export_format_label(ExportFormat format) noexcept {
    return format == ExportFormat::SqlInsert ? "SQL INSERT" : "CSV";
}

std::string_view export_format_extension(ExportFormat format) noexcept {
    return format == ExportFormat::SqlInsert ? "sql" : "csv";
}

void set_export_extension(ExportPromptPath& prompt, ExportFormat format) {
    const std::string_view extension = export_format_extension(format);
    if (const auto dot = prompt.path.rfind('.'); dot != std::string::npos) {
        prompt.path.resize(dot);
    }
    prompt.path += '.';
    prompt.path += extension;
    prompt.cursor = prompt.path.size();
}

std::string table_export_file_name(std::string_view schema, std::string_view table,
                                   std::string_view extension) {
    return fmt::format("{}.{}", files::sanitize_file_name(fmt::format("{}.{}", schema, table)), extension);
}

// Drops the quote characters wherever they stand, not just at the ends, and keeps dots:
// "public"."users" becomes public.users.
std::string strip_identifier_quotes(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c != '"' && c != '`' && c != '[' && c != ']') {
            out.push_back(c);
        }
    }
    return out;
}

// Looks first for the name table_export_file_name gives an export of this table, then for the bare
// table name with .csv. The full name wins when both files are there, as it also tells the schema.
std::optional<std::filesystem::path> find_import_csv(const std::filesystem::path& folder,
                                                     std::string_view schema, std::string_view table) {
    // symlink_status does not follow links, so a link counts as present even when its target is
    // gone. With the error_code form a path that cannot be examined counts as absent instead of
    // throwing.
    const auto exists = [](const std::filesystem::path& path) {
        std::error_code error;
        return std::filesystem::exists(std::filesystem::symlink_status(path, error));
    };
    auto full = folder / table_export_file_name(schema, table, "csv");
    if (exists(full)) {
        return full;
    }
    const std::string bare = strip_identifier_quotes(table);
    // The bare name is joined to the folder only when sanitize_file_name leaves it unchanged; a
    // name it would alter is not tried.
    if (files::sanitize_file_name(bare) == bare) {
        auto plain = folder / fmt::format("{}.csv", bare);
        if (exists(plain)) {
            return plain;
        }
    }
    return std::nullopt;
}

// Searches for parts of names, so "bigint unsigned" and "double precision" match. "interval"
// matches too through "int", so the answer is a hint about the type, and add_row also tests the
// text itself. "bit" must match whole, which leaves out names such as "bit varying".
bool is_numeric_like_type(std::string_view type_name) {
    const std::string lower = lower_ascii(type_name);
    static constexpr std::array<std::string_view, 9> parts{"int",     "serial", "float", "double", "decimal",
                                                           "numeric", "real",   "money", "number"};
    return lower == "bit" || std::any_of(parts.begin(), parts.end(), [&](std::string_view part) {
               return lower.find(part) != std::string::npos;
           });
}

// Accepts an optional sign, digits with an optional point, and an optional exponent, and nothing
// before or after. At least one digit must stand before the exponent: ".5", "1." and "-2e+3" pass,
// while "", "-", ".", "1e" and "NaN" do not.
bool is_numeric_literal(std::string_view text) {
    std::size_t at = 0;
    const auto digits = [&] {
        const std::size_t from = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            ++at;
        }
        return at - from;
    };
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) {
        ++at;
    }
    // Digits on both sides of the point are added up, so either side may be empty but not both:
    // ".5" counts 0 + 1, "." counts 0 and fails.
    std::size_t mantissa = digits();
    if (at < text.size() && text[at] == '.') {
        ++at;
        mantissa += digits();
    }
    if (mantissa == 0) {
        return false;
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '-' || text[at] == '+')) {
            ++at;
        }
        if (digits() == 0) {
            return false;
        }
    }
    return at == text.size();
}

ExportWriter::ExportWriter(std::filesystem::path target, std::filesystem::path temporary, int fd,
                           ExportFormat format, std::string table_reference, sql::IdentifierQuotes quotes)
    : target_(std::move(target)),
      temporary_(std::move(temporary)),
      fd_(fd),
      format_(format),
      table_reference_(std::move(table_reference)),
      quotes_(quotes) {}

// The descriptor is taken out of the other writer and -1 left behind. Without that, the destructor
// of the moved-from writer would close the file and delete the temporary the new writer still
// fills.
ExportWriter::ExportWriter(ExportWriter&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::exchange(other.fd_, -1)),
      format_(other.format_),
      table_reference_(std::move(other.table_reference_)),
      quotes_(other.quotes_),
      columns_(std::move(other.columns_)),
      column_list_(std::move(other.column_list_)),
      buffer_(std::move(other.buffer_)),
      rows_(other.rows_) {}

ExportWriter::~ExportWriter() {
    abandon();
}

// A descriptor of 0 or more means this writer still owns an open temporary file. Setting it to -1
// makes a second call do nothing, so the destructor can run after finish or after an earlier
// abandon.
void ExportWriter::abandon() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        ::unlink(temporary_.c_str());
    }
}

std::expected<ExportWriter, std::string> ExportWriter::open(const std::filesystem::path& path,
                                                            ExportFormat format, std::string table_reference,
                                                            sql::IdentifierQuotes quotes) {
    // The temporary goes in the target's own folder because rename cannot cross file systems. A
    // path that is a bare file name has no parent, so the current folder stands in.
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::random_device seed;
    // Only a name already taken is worth another random one; any other error from open ends the
    // loop at once. After 16 taken names the export fails with EEXIST.
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto temporary = folder / fmt::format(".{}.{:08x}.tmp", path.filename().string(), seed());
        // O_EXCL with O_NOFOLLOW: a name someone else put there (file or link) is never used.
        // A new export is an ordinary file (0666 less the umask, which open applies); one
        // that replaces a file keeps that file's mode.
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            struct stat existing {};
            // lstat looks at the entry itself, so the mode is copied from a regular file but not
            // through a link. fchmod is needed because the umask has already cut down the mode
            // given to open.
            if (::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
                ::fchmod(fd, existing.st_mode & 07777) != 0) {
                // errno is saved first, since close and unlink may overwrite it before the message
                // is made.
                const int code = errno;
                ::close(fd);
                ::unlink(temporary.c_str());
                return std::unexpected(write_error(code));
            }
            // From here the writer owns the descriptor and the temporary file, and its destructor
            // cleans up both.
            return ExportWriter(path, std::move(temporary), fd, format, std::move(table_reference), quotes);
        }
        if (errno != EEXIST) {
            return std::unexpected(write_error(errno));
        }
    }
    return std::unexpected(write_error(EEXIST));
}

// Must run before the first row, as add_row takes the types and the column list from here. For CSV
// the header goes straight into the buffer, so a table without rows still gives a file with its
// header; for SQL nothing is buffered yet.
void ExportWriter::set_columns(std::span<const records::Column> columns) {
    columns_.assign(columns.begin(), columns.end());
    if (format_ == ExportFormat::Csv) {
        files::append_csv_header(buffer_, columns_);
        return;
    }
    column_list_.clear();
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (i > 0) {
            column_list_.append(", ");
        }
        column_list_.append(sql::quote_identifier(columns_[i].name, quotes_.open, quotes_.close));
    }
}

// Adds one row to the buffer and writes the buffer out when it is large enough, so an error here
// may concern rows added earlier. Cells are taken by position: cell i belongs to column i, and a
// cell beyond the known columns is written as a quoted string.
std::expected<void, std::string> ExportWriter::add_row(std::span<const std::string_view> cells) {
    if (format_ == ExportFormat::Csv) {
        files::append_csv_row(buffer_, columns_, cells, false);
    } else {
        const bool backslashes = quotes_.open == '`';
        fmt::format_to(std::back_inserter(buffer_), "INSERT INTO {} ({}) VALUES (", table_reference_,
                       column_list_);
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (i > 0) {
                buffer_.append(", ");
            }
            const std::string_view cell = cells[i];
            // Tested before the type, or the null mark would be written as the bytes or text of a
            // real value.
            if (records::is_null_mark(cell)) {
                buffer_.append("NULL");
                continue;
            }
            const bool in_columns = i < columns_.size();
            if (in_columns && is_binary_type(columns_[i].type_name)) {
                const std::string hex = sql::binary_hex(binary_cell_bytes(columns_[i].type_name, cell));
                // The writer does not know the engine, so the form of a binary literal follows
                // from the type name and the quotes. For the hex text 4142, BYTEA gives
                // decode('4142', 'hex'), bracket quotes give 0x4142 and the others X'4142'.
                if (upper_ascii(columns_[i].type_name) == "BYTEA") {
                    fmt::format_to(std::back_inserter(buffer_), "decode('{}', 'hex')", hex);
                } else if (quotes_.open == '[') {
                    fmt::format_to(std::back_inserter(buffer_), "0x{}", hex);
                } else {
                    fmt::format_to(std::back_inserter(buffer_), "X'{}'", hex);
                }
                continue;
            }
            const std::string_view value =
                in_columns && files::is_bit_type(columns_[i].type_name) ? files::bit_text_value(cell) : cell;
            // Bare only what SQL reads as a number: a type name is no promise about the text.
            if (in_columns && is_numeric_like_type(columns_[i].type_name) && is_numeric_literal(value)) {
                buffer_.append(value);
            } else {
                append_string_literal(buffer_, value, backslashes);
            }
        }
        buffer_.append(");\n");
    }
    ++rows_;
    if (buffer_.size() >= FLUSH_BYTES) {
        return flush();
    }
    return {};
}

// On failure the buffer is kept although part of it may already be in the file, so calling again
// would repeat those bytes. The export functions here give up on the first error and let the
// writer remove its temporary.
std::expected<void, std::string> ExportWriter::flush() {
    int error = 0;
    if (!write_all(fd_, buffer_, error)) {
        return std::unexpected(write_error(error));
    }
    buffer_.clear();
    return {};
}

// Ends the export and returns the number of rows. The order is flush, fsync, close, rename: the
// target keeps its old content until the new file is complete, and any failure on the way removes
// the temporary. A second call finds no descriptor and returns EBADF.
std::expected<std::uint64_t, std::string> ExportWriter::finish() {
    if (fd_ < 0) {
        return std::unexpected(write_error(EBADF));
    }
    // The buffer is empty in this case, because set_columns adds nothing for SQL, so the
    // assignment loses no output.
    if (format_ == ExportFormat::SqlInsert && rows_ == 0) {
        buffer_ = "-- No data to export\n";
    }
    if (auto flushed = flush(); !flushed) {
        abandon();
        return std::unexpected(std::move(flushed.error()));
    }
    // The descriptor leaves the writer here, so the destructor will not close it a second time.
    // From this point abandon does nothing, and each error path below unlinks the temporary
    // itself.
    const int fd = std::exchange(fd_, -1);
    const bool synced = ::fsync(fd) == 0;
    // close may change errno, so the value left by fsync is kept. It is used only when fsync
    // failed; otherwise errno comes from close.
    const int sync_error = errno;
    if (::close(fd) != 0 || !synced) {
        const int code = synced ? errno : sync_error;
        ::unlink(temporary_.c_str());
        return std::unexpected(write_error(code));
    }
    // rename replaces whatever entry is at the target (a link included) without following it.
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        const int code = errno;
        ::unlink(temporary_.c_str());
        return std::unexpected(write_error(code));
    }
    return rows_;
}

// Returning early on an error is enough to clean up: the writer goes out of scope without finish,
// which removes the temporary and leaves the target as it was.
std::expected<std::uint64_t, std::string> write_export_file(const std::filesystem::path& path,
                                                            const records::QueryResult& result,
                                                            ExportFormat format,
                                                            std::string_view table_reference,
                                                            sql::IdentifierQuotes quotes) {
    auto writer = ExportWriter::open(path, format, std::string(table_reference), quotes);
    if (!writer) {
        return std::unexpected(std::move(writer.error()));
    }
    writer->set_columns(result.columns);
    // One vector serves all rows and holds views, not copies; add_row puts their text in the
    // buffer before the next row replaces them.
    std::vector<std::string_view> cells;
    for (const records::RowView row : result.rows) {
        cells.assign(row.begin(), row.end());
        if (auto added = writer->add_row(cells); !added) {
            return std::unexpected(std::move(added.error()));
        }
    }
    return writer->finish();
}

// Streams the table's rows straight into the writer, so they are not gathered in memory first. The
// table reference is put into the SELECT and the INSERT lines as it stands and must already be
// quoted where its name needs it.
std::expected<std::uint64_t, std::string> export_table(const db::DbConnection& connection,
                                                       std::string_view table_reference,
                                                       const std::filesystem::path& path, ExportFormat format,
                                                       sql::IdentifierQuotes quotes, std::stop_token stop) {
    auto writer = ExportWriter::open(path, format, std::string(table_reference), quotes);
    if (!writer) {
        return std::unexpected(std::move(writer.error()));
    }
    // The row callback can only answer true or false, so the text of a write error is kept out
    // here until the stream has ended.
    std::optional<std::string> write_failure;
    records::RowStream stream{[&](std::span<const records::Column> columns) { writer->set_columns(columns); },
                              [&](std::span<const std::string_view> cells) {
                                  if (auto added = writer->add_row(cells); !added) {
                                      write_failure = std::move(added.error());
                                      return false;
                                  }
                                  return true;
                              }};
    auto outcome = db::execute_query_streaming(connection, fmt::format("SELECT * FROM {}", table_reference),
                                               std::nullopt, stream, std::move(stop));
    // Checked before the outcome, because a write error is what made the callback stop the stream,
    // and it is the cause the user needs to see whatever the query then reports.
    if (write_failure) {
        return std::unexpected(std::move(*write_failure));
    }
    if (!outcome) {
        return std::unexpected(db::error_text(outcome.error()));
    }
    return writer->finish();
}

// A CSV cell cannot tell null from empty text, so both an empty cell and the exact word NULL
// become null. The comparison is case-sensitive: "null" is stored as text.
std::optional<std::string> import_value(std::string_view cell) {
    if (cell.empty() || cell == "NULL") {
        return std::nullopt;
    }
    return std::string(cell);
}

// Splits the header's positions into keys_ (they find a row), sets_ (they are updated) and
// keyless_ (the plain INSERT). Without a primary key the first field named id, in any case, is the
// key: for id,name that gives keys_ {0}, sets_ {1}, keyless_ {1}. With the primary key (a, b) and
// the header a,b,c it gives {0, 1}, {2} and {0, 1, 2}.
ImportPlan::ImportPlan(std::string_view table_reference, std::span<const std::string> header,
                       sql::IdentifierQuotes quotes, DbType engine, std::span<const records::Column> columns,
                       std::optional<std::span<const std::string>> primary_key)
    : table_(table_reference), by_primary_key_(primary_key.has_value()), engine_(engine) {
    // One entry for each header field, empty when the column is not binary. It must be filled
    // before any SQL is built, since value_mark reads it.
    binary_types_.resize(header.size());
    for (std::size_t i = 0; i < header.size(); ++i) {
        quoted_.push_back(sql::quote_identifier(header[i], quotes.open, quotes.close));
        for (const records::Column& column : columns) {
            if (column.name == header[i] && is_binary_type(column.type_name)) {
                binary_types_[i] = column.type_name;
            }
        }
    }
    if (primary_key) {
        // The key counts only when the file gives every one of its columns.
        for (const std::string& name : *primary_key) {
            const auto found = std::find(header.begin(), header.end(), name);
            if (found == header.end()) {
                // Part of a key could match several rows and an UPDATE would change them all. With
                // no keys left, rows are only inserted.
                keys_.clear();
                break;
            }
            keys_.push_back(static_cast<std::size_t>(found - header.begin()));
        }
    } else {
        for (std::size_t i = 0; i < header.size(); ++i) {
            if (lower_ascii(trim_blanks(header[i])) == "id") {
                keys_.push_back(i);
                break;
            }
        }
    }
    const auto is_key = [this](std::size_t i) { return std::find(keys_.begin(), keys_.end(), i) != keys_.end(); };
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (!is_key(i)) {
            sets_.push_back(i);
        }
    }
    if (by_primary_key_ && sets_.empty()) {
        // Nothing to update: every row is only inserted.
        keys_.clear();
        for (std::size_t i = 0; i < header.size(); ++i) {
            sets_.push_back(i);
        }
    }
    // With a primary key the plain INSERT names every field of the file. Without one it leaves out
    // id, so that a row with an empty id cell gets no explicit null for it.
    if (by_primary_key_) {
        for (std::size_t i = 0; i < header.size(); ++i) {
            keyless_.push_back(i);
        }
    } else {
        keyless_ = sets_;
    }
    std::string names;
    for (const std::size_t i : keyless_) {
        names.append(names.empty() ? "" : ", ").append(quoted_[i]);
    }
    insert_head_ = fmt::format("INSERT INTO {} ({}) VALUES ", table_reference, names);
    // Needs insert_head_ and keyless_, so both are set before this call.
    insert_sql_ = insert_rows_sql(1);
    // COPY reads text, never expressions: binary columns keep to the INSERT.
    if (engine_ == DbType::Postgres && !any_binary() && !names.empty()) {
        copy_sql_ = fmt::format("COPY {} ({}) FROM STDIN", table_reference, names);
    }
    // Without a key update_sql_ and insert_keyed_sql_ stay empty; updates() is then false, and
    // item_of does not use them.
    if (keys_.empty()) {
        return;
    }
    // The UPDATE's values: the other columns, then the key columns.
    std::string assignments;
    // One count runs through the assignments and on into the WHERE. For id,name on PostgreSQL,
    // name takes $1 and id takes $2, the order in which item_of pushes the values.
    std::size_t number = 0;
    for (const std::size_t i : sets_) {
        assignments.append(assignments.empty() ? "" : ", ")
            .append(fmt::format("{} = {}", quoted_[i], value_mark(i, ++number)));
    }
    // Reached only with the id key, as a primary key with nothing to set was emptied above. No
    // value is bound for this assignment, so the key in the WHERE is still number 1.
    if (assignments.empty()) {
        // A file of the key alone: a row whose key is found is that row, changed in nothing.
        assignments = fmt::format("{0} = {0}", quoted_[keys_.front()]);
    }
    std::string where;
    for (const std::size_t i : keys_) {
        where.append(where.empty() ? "" : " AND ").append(fmt::format("{} = {}", quoted_[i], value_mark(i, ++number)));
    }
    update_sql_ = fmt::format("UPDATE {} SET {} WHERE {}", table_reference, assignments, where);
    if (by_primary_key_) {
        insert_keyed_sql_ = insert_sql_;
        return;
    }
    // The key the file gives is the row's identity: it is stored, never replaced by a
    // generated one. The key goes last, as in the UPDATE, so both share one value list.
    std::string keyed_names;
    std::string keyed_values;
    // Numbering starts again because this is a separate statement, but it runs in the UPDATE's
    // order, so (name, id) takes $1 and $2 there as well.
    number = 0;
    for (const std::size_t i : sets_) {
        keyed_names.append(quoted_[i]).append(", ");
        keyed_values.append(value_mark(i, ++number)).append(", ");
    }
    keyed_names.append(quoted_[keys_.front()]);
    keyed_values.append(value_mark(keys_.front(), ++number));
    insert_keyed_sql_ = fmt::format("INSERT INTO {} ({}) VALUES ({})", table_reference, keyed_names, keyed_values);
}

bool ImportPlan::any_binary() const noexcept {
    return std::any_of(binary_types_.begin(), binary_types_.end(), [](const auto& type) { return type.has_value(); });
}

// A binary column's value travels as text and the statement turns it back into bytes.
std::string ImportPlan::value_mark(std::size_t column, std::size_t number) const {
    std::string mark = placeholder(number);
    if (!binary_types_[column]) {
        return mark;
    }
    return sql::binary_placeholder(engine_, mark);
}

// Numbers run on from row to row: two rows of three fields on PostgreSQL give ($1, $2, $3), ($4,
// $5, $6), so the values must be bound row after row in the order of keyless_. At least one row is
// needed, as the text would otherwise end at VALUES.
std::string ImportPlan::insert_rows_sql(std::size_t rows) const {
    std::string sql = insert_head_;
    std::size_t number = 0;
    for (std::size_t row = 0; row < rows; ++row) {
        sql.append(row == 0 ? "(" : ", (");
        bool first = true;
        for (const std::size_t i : keyless_) {
            sql.append(first ? "" : ", ").append(value_mark(i, ++number));
            first = false;
        }
        sql.push_back(')');
    }
    return sql;
}

// Nulls are sorted out before the binary conversion, so an empty cell in a binary column stays
// null and is not converted.
std::optional<std::string> ImportPlan::bound_value(std::size_t column, std::string_view cell) const {
    auto value = import_value(cell);
    if (!value || !binary_types_[column]) {
        return value;
    }
    return sql::binary_param(engine_, *binary_types_[column], *value);
}

// PostgreSQL and SQL Server name each parameter by its number, counted from 1. For the other
// engines the number is ignored and only the order of the question marks counts.
std::string ImportPlan::placeholder(std::size_t number) const {
    switch (engine_) {
        case DbType::Postgres:
            return fmt::format("${}", number);
        case DbType::SQLServer:
        case DbType::Azure:
            return fmt::format("@P{}", number);
        default:
            return std::string("?");
    }
}

// The result follows the header's order, so the positions in keys_, sets_ and keyless_ index it
// directly. A row shorter than width() is filled up with nulls, and cells beyond it are ignored.
ImportValues ImportPlan::values(std::span<const std::string> row) const {
    ImportValues out;
    out.reserve(width());
    for (std::size_t i = 0; i < width(); ++i) {
        out.push_back(i < row.size() ? bound_value(i, row[i]) : std::nullopt);
    }
    return out;
}

// A row with a null in any key column cannot be looked up, since = never matches null, and so is
// only inserted. The test for no keys comes first because all_of is true of an empty list.
bool ImportPlan::updates(const ImportValues& values) const {
    return !keys_.empty() &&
           std::all_of(keys_.begin(), keys_.end(), [&](std::size_t i) { return values[i].has_value(); });
}

// For id,name the row 7,Ann gives an UPDATE and an INSERT that both bind Ann, 7. The row with an
// empty id gives no UPDATE and an INSERT that binds Ann alone. With id as a declared primary key,
// the INSERT binds 7, Ann in the file's order, while the UPDATE still binds Ann, 7.
ImportItem ImportPlan::item_of(const ImportValues& values) const {
    ImportItem item;
    item.insert.sql = insert_sql_;
    item.insert.params.reserve(width());
    for (const std::size_t i : keyless_) {
        item.insert.params.push_back(values[i]);
    }
    if (!updates(values)) {
        return item;
    }
    BoundStatement update{update_sql_, {}};
    update.params.reserve(width());
    for (const std::size_t i : sets_) {
        update.params.push_back(values[i]);
    }
    for (const std::size_t i : keys_) {
        update.params.push_back(values[i]);
    }
    if (!by_primary_key_) {
        // The keyed INSERT takes the UPDATE's values, key last.
        item.insert.sql = insert_keyed_sql_;
        // Copied, not moved, as the update is still needed for the item below.
        item.insert.params = update.params;
    }
    item.update = std::move(update);
    return item;
}

ImportItem ImportPlan::item(std::span<const std::string> row) const {
    return item_of(values(row));
}

std::vector<ImportItem> build_import_statements(std::string_view table_reference,
                                                std::span<const std::string> header,
                                                std::span<const std::vector<std::string>> rows,
                                                sql::IdentifierQuotes quotes, DbType engine) {
    // The plan is made once for the whole file, since its SQL depends on the header and not on the
    // rows; the items come out in the order of the rows.
    const ImportPlan plan(table_reference, header, quotes, engine);
    std::vector<ImportItem> items;
    items.reserve(rows.size());
    for (const auto& row : rows) {
        items.push_back(plan.item(row));
    }
    return items;
}

// Returns the table's own spelling for each field, in the file's order, so cells still line up
// with names by position. The first field that fails ends the work with an error.
std::expected<std::vector<std::string>, std::string> resolve_import_header(
    std::span<const std::string> header, std::span<const records::Column> columns) {
    std::vector<std::string> names;
    names.reserve(header.size());
    for (const std::string& name : header) {
        // An exact match is taken before the loose one, so a table that has both Id and ID can
        // still be addressed when the file spells the name exactly.
        const auto exact = std::find_if(columns.begin(), columns.end(),
                                        [&](const records::Column& column) { return column.name == name; });
        if (exact != columns.end()) {
            names.push_back(exact->name);
            continue;
        }
        const std::string wanted = lower_ascii(trim_blanks(name));
        const auto matches = [&](const records::Column& column) {
            return lower_ascii(column.name) == wanted;
        };
        // Blanks around the field and letter case are forgiven, so " Name " finds name. The match
        // must be the only one: with columns Id and ID the field id fits both and is refused, not
        // guessed.
        if (std::count_if(columns.begin(), columns.end(), matches) != 1) {
            return std::unexpected(fmt::format("Unknown column in CSV header: {}", name));
        }
        names.push_back(std::find_if(columns.begin(), columns.end(), matches)->name);
    }
    // Two fields for one column would leave it to chance which value is stored.
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Looks for the name among the earlier ones. The resolved names are compared, so a file
        // with name,Name fails when both mean the column name, and the message shows the field as
        // the file spells it.
        if (std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i), names[i]) !=
            names.begin() + static_cast<std::ptrdiff_t>(i)) {
            return std::unexpected(fmt::format("Column named twice in CSV header: {}", header[i]));
        }
    }
    return names;
}

}  // namespace ql::engine::services
