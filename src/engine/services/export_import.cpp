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
#include "engine/db/postgres_values.hpp"
#include "engine/services/csv.hpp"
#include "engine/sql/binary_values.hpp"

namespace ql::engine::services {
namespace {

using config::DbType;

constexpr std::size_t FLUSH_BYTES = 1 << 20;

[[nodiscard]] char ascii_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] std::string lower_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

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

std::string sanitize_file_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // U+0080 to U+009F are the two bytes C2 80 to C2 9F in UTF-8.
        if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out.push_back('_');
            ++i;
            continue;
        }
        if (byte < 32 || byte == 127 ||
            std::string_view("\"*/:<>?\\|").find(static_cast<char>(byte)) != std::string_view::npos) {
            out.push_back('_');
        } else {
            out.push_back(static_cast<char>(byte));
        }
    }
    for (char& c : out) {
        if (c != '.') {
            break;
        }
        c = '_';
    }
    const std::string stem = lower_ascii(std::string_view(out).substr(0, out.find('.')));
    const bool device = stem == "con" || stem == "prn" || stem == "aux" || stem == "nul" ||
                        (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
                         stem[3] >= '1' && stem[3] <= '9');
    if (device) {
        out = fmt::format("_{}", out);
    }
    if (out.empty()) {
        return std::string(1, '_');
    }
    return out;
}

std::string table_export_file_name(std::string_view schema, std::string_view table,
                                   std::string_view extension) {
    return fmt::format("{}.{}", sanitize_file_name(fmt::format("{}.{}", schema, table)), extension);
}

std::string strip_identifier_quotes(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c != '"' && c != '`' && c != '[' && c != ']') {
            out.push_back(c);
        }
    }
    return out;
}

std::optional<std::filesystem::path> find_import_csv(const std::filesystem::path& folder,
                                                     std::string_view schema, std::string_view table) {
    const auto exists = [](const std::filesystem::path& path) {
        std::error_code error;
        return std::filesystem::exists(std::filesystem::symlink_status(path, error));
    };
    auto full = folder / table_export_file_name(schema, table, "csv");
    if (exists(full)) {
        return full;
    }
    const std::string bare = strip_identifier_quotes(table);
    if (sanitize_file_name(bare) == bare) {
        auto plain = folder / fmt::format("{}.csv", bare);
        if (exists(plain)) {
            return plain;
        }
    }
    return std::nullopt;
}

bool is_numeric_like_type(std::string_view type_name) {
    const std::string lower = lower_ascii(type_name);
    static constexpr std::array<std::string_view, 9> parts{"int",     "serial", "float", "double", "decimal",
                                                           "numeric", "real",   "money", "number"};
    return lower == "bit" || std::any_of(parts.begin(), parts.end(), [&](std::string_view part) {
               return lower.find(part) != std::string::npos;
           });
}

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
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::random_device seed;
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto temporary = folder / fmt::format(".{}.{:08x}.tmp", path.filename().string(), seed());
        // O_EXCL with O_NOFOLLOW: a name someone else put there (file or link) is never used.
        // A new export is an ordinary file (0666 less the umask, which open applies); one
        // that replaces a file keeps that file's mode.
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            struct stat existing {};
            if (::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
                ::fchmod(fd, existing.st_mode & 07777) != 0) {
                const int code = errno;
                ::close(fd);
                ::unlink(temporary.c_str());
                return std::unexpected(write_error(code));
            }
            return ExportWriter(path, std::move(temporary), fd, format, std::move(table_reference), quotes);
        }
        if (errno != EEXIST) {
            return std::unexpected(write_error(errno));
        }
    }
    return std::unexpected(write_error(EEXIST));
}

void ExportWriter::set_columns(std::span<const db::Column> columns) {
    columns_.assign(columns.begin(), columns.end());
    if (format_ == ExportFormat::Csv) {
        append_csv_header(buffer_, columns_);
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

std::expected<void, std::string> ExportWriter::add_row(std::span<const std::string_view> cells) {
    if (format_ == ExportFormat::Csv) {
        append_csv_row(buffer_, columns_, cells, false);
    } else {
        const bool backslashes = quotes_.open == '`';
        fmt::format_to(std::back_inserter(buffer_), "INSERT INTO {} ({}) VALUES (", table_reference_,
                       column_list_);
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (i > 0) {
                buffer_.append(", ");
            }
            const std::string_view cell = cells[i];
            if (db::is_null_mark(cell)) {
                buffer_.append("NULL");
                continue;
            }
            const bool in_columns = i < columns_.size();
            if (in_columns && is_binary_type(columns_[i].type_name)) {
                const std::string hex = sql::binary_hex(binary_cell_bytes(columns_[i].type_name, cell));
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
                in_columns && is_bit_type(columns_[i].type_name) ? bit_text_value(cell) : cell;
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

std::expected<void, std::string> ExportWriter::flush() {
    int error = 0;
    if (!write_all(fd_, buffer_, error)) {
        return std::unexpected(write_error(error));
    }
    buffer_.clear();
    return {};
}

std::expected<std::uint64_t, std::string> ExportWriter::finish() {
    if (fd_ < 0) {
        return std::unexpected(write_error(EBADF));
    }
    if (format_ == ExportFormat::SqlInsert && rows_ == 0) {
        buffer_ = "-- No data to export\n";
    }
    if (auto flushed = flush(); !flushed) {
        abandon();
        return std::unexpected(std::move(flushed.error()));
    }
    const int fd = std::exchange(fd_, -1);
    const bool synced = ::fsync(fd) == 0;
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

std::expected<std::uint64_t, std::string> write_export_file(const std::filesystem::path& path,
                                                            const db::QueryResult& result,
                                                            ExportFormat format,
                                                            std::string_view table_reference,
                                                            sql::IdentifierQuotes quotes) {
    auto writer = ExportWriter::open(path, format, std::string(table_reference), quotes);
    if (!writer) {
        return std::unexpected(std::move(writer.error()));
    }
    writer->set_columns(result.columns);
    std::vector<std::string_view> cells;
    for (const db::RowView row : result.rows) {
        cells.assign(row.begin(), row.end());
        if (auto added = writer->add_row(cells); !added) {
            return std::unexpected(std::move(added.error()));
        }
    }
    return writer->finish();
}

std::expected<std::uint64_t, std::string> export_table(const db::DbConnection& connection,
                                                       std::string_view table_reference,
                                                       const std::filesystem::path& path, ExportFormat format,
                                                       sql::IdentifierQuotes quotes, std::stop_token stop) {
    auto writer = ExportWriter::open(path, format, std::string(table_reference), quotes);
    if (!writer) {
        return std::unexpected(std::move(writer.error()));
    }
    std::optional<std::string> write_failure;
    db::RowStream stream{[&](std::span<const db::Column> columns) { writer->set_columns(columns); },
                         [&](std::span<const std::string_view> cells) {
                             if (auto added = writer->add_row(cells); !added) {
                                 write_failure = std::move(added.error());
                                 return false;
                             }
                             return true;
                         }};
    auto outcome = db::execute_query_streaming(connection, fmt::format("SELECT * FROM {}", table_reference),
                                               std::nullopt, stream, std::move(stop));
    if (write_failure) {
        return std::unexpected(std::move(*write_failure));
    }
    if (!outcome) {
        return std::unexpected(db::error_text(outcome.error()));
    }
    return writer->finish();
}

std::optional<std::string> import_value(std::string_view cell) {
    if (cell.empty() || cell == "NULL") {
        return std::nullopt;
    }
    return std::string(cell);
}

ImportPlan::ImportPlan(std::string_view table_reference, std::span<const std::string> header,
                       sql::IdentifierQuotes quotes, DbType engine, std::span<const db::Column> columns)
    : width_(header.size()), engine_(engine) {
    binary_types_.resize(header.size());
    for (std::size_t i = 0; i < header.size(); ++i) {
        for (const db::Column& column : columns) {
            if (column.name == header[i] && is_binary_type(column.type_name)) {
                binary_types_[i] = column.type_name;
            }
        }
    }
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (lower_ascii(trim_blanks(header[i])) == "id") {
            key_ = i;
            break;
        }
    }
    std::string names;
    std::string values;
    std::string assignments;
    std::size_t number = 0;
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (key_ == i) {
            continue;
        }
        const std::string quoted = sql::quote_identifier(header[i], quotes.open, quotes.close);
        const std::string mark = value_mark(i, placeholder(++number));
        if (!names.empty()) {
            names.append(", ");
            values.append(", ");
            assignments.append(", ");
        }
        names.append(quoted);
        values.append(mark);
        assignments.append(fmt::format("{} = {}", quoted, mark));
    }
    insert_head_ = fmt::format("INSERT INTO {} ({}) VALUES ", table_reference, names);
    insert_sql_ = insert_rows_sql(1);
    // COPY reads text, never expressions: binary columns keep to the INSERT.
    const bool any_binary = std::any_of(binary_types_.begin(), binary_types_.end(),
                                        [](const auto& type) { return type.has_value(); });
    if (engine_ == DbType::Postgres && !any_binary && !names.empty()) {
        copy_sql_ = fmt::format("COPY {} ({}) FROM STDIN", table_reference, names);
    }
    if (key_) {
        const std::string key = sql::quote_identifier(header[*key_], quotes.open, quotes.close);
        const std::string key_mark = value_mark(*key_, placeholder(number + 1));
        update_sql_ =
            fmt::format("UPDATE {} SET {} WHERE {} = {}", table_reference, assignments, key, key_mark);
        // The key the file gives is the row's identity: it is stored, never replaced by a
        // generated one. The key goes last, as in the UPDATE, so both share one value list.
        insert_keyed_sql_ =
            fmt::format("INSERT INTO {} ({}{}{}) VALUES ({}{}{})", table_reference, names,
                        names.empty() ? "" : ", ", key, values, values.empty() ? "" : ", ", key_mark);
    }
}

// A binary column's value travels as text and the statement turns it back into bytes.
std::string ImportPlan::value_mark(std::size_t column, std::string mark) const {
    if (!binary_types_[column]) {
        return mark;
    }
    return sql::binary_placeholder(engine_, mark);
}

std::string ImportPlan::insert_rows_sql(std::size_t rows) const {
    std::string sql = insert_head_;
    std::size_t number = 0;
    for (std::size_t row = 0; row < rows; ++row) {
        sql.append(row == 0 ? "(" : ", (");
        bool first = true;
        for (std::size_t i = 0; i < width_; ++i) {
            if (key_ == i) {
                continue;
            }
            sql.append(first ? "" : ", ").append(value_mark(i, placeholder(++number)));
            first = false;
        }
        sql.push_back(')');
    }
    return sql;
}

std::optional<std::string> ImportPlan::bound_value(std::size_t column, std::string_view cell) const {
    auto value = import_value(cell);
    if (!value || !binary_types_[column]) {
        return value;
    }
    return sql::binary_param(engine_, *binary_types_[column], *value);
}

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

ImportItem ImportPlan::item(std::span<const std::string> row) const {
    ImportItem item;
    item.insert.sql = insert_sql_;
    item.insert.params.reserve(width_);
    for (std::size_t i = 0; i < width_ && i < row.size(); ++i) {
        if (key_ != i) {
            item.insert.params.push_back(bound_value(i, row[i]));
        }
    }
    if (key_ && *key_ < row.size()) {
        if (auto key = bound_value(*key_, row[*key_])) {
            item.insert.sql = insert_keyed_sql_;
            item.insert.params.push_back(std::move(*key));
            item.update = BoundStatement{update_sql_, item.insert.params};
        }
    }
    return item;
}

std::vector<ImportItem> build_import_statements(std::string_view table_reference,
                                                std::span<const std::string> header,
                                                std::span<const std::vector<std::string>> rows,
                                                sql::IdentifierQuotes quotes, DbType engine) {
    const ImportPlan plan(table_reference, header, quotes, engine);
    std::vector<ImportItem> items;
    items.reserve(rows.size());
    for (const auto& row : rows) {
        items.push_back(plan.item(row));
    }
    return items;
}

std::expected<std::vector<std::string>, std::string> resolve_import_header(
    std::span<const std::string> header, std::span<const db::Column> columns) {
    std::vector<std::string> names;
    names.reserve(header.size());
    for (const std::string& name : header) {
        const auto exact = std::find_if(columns.begin(), columns.end(),
                                        [&](const db::Column& column) { return column.name == name; });
        if (exact != columns.end()) {
            names.push_back(exact->name);
            continue;
        }
        const std::string wanted = lower_ascii(trim_blanks(name));
        const auto matches = [&](const db::Column& column) { return lower_ascii(column.name) == wanted; };
        if (std::count_if(columns.begin(), columns.end(), matches) != 1) {
            return std::unexpected(fmt::format("Unknown column in CSV header: {}", name));
        }
        names.push_back(std::find_if(columns.begin(), columns.end(), matches)->name);
    }
    // Two fields for one column would leave it to chance which value is stored.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i), names[i]) !=
            names.begin() + static_cast<std::ptrdiff_t>(i)) {
            return std::unexpected(fmt::format("Column named twice in CSV header: {}", header[i]));
        }
    }
    return names;
}

namespace {

// A row's values in COPY's text format: tab between values, NULL as \N, the separators
// and the backslash escaped, a line feed at the end.
void append_copy_row(std::string& out, std::span<const std::optional<std::string>> values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) {
            out.push_back('\t');
        }
        if (!values[i]) {
            out.append("\\N");
            continue;
        }
        for (const char c : *values[i]) {
            switch (c) {
                case '\\':
                    out.append("\\\\");
                    break;
                case '\n':
                    out.append("\\n");
                    break;
                case '\r':
                    out.append("\\r");
                    break;
                case '\t':
                    out.append("\\t");
                    break;
                default:
                    out.push_back(c);
            }
        }
    }
    out.push_back('\n');
}

// Runs one item through `run` (sql, params) → affected-row count or error text.
template <typename Run>
std::expected<bool, std::string> run_item(const ImportItem& item, Run&& run) {
    if (item.update) {
        auto updated = run(*item.update);
        if (!updated) {
            return std::unexpected(std::move(updated.error()));
        }
        if (*updated != 0) {
            return true;
        }
    }
    auto inserted = run(item.insert);
    if (!inserted) {
        return std::unexpected(std::move(inserted.error()));
    }
    return false;
}

// One connection held for a whole import, so rows cost no pool round trips.
class LentConnection {
public:
    static std::expected<LentConnection, std::string> acquire(const db::DbConnection& connection,
                                                              const std::stop_token& stop) {
        LentConnection lent(connection);
        std::optional<std::string> failure;
        std::visit(
            [&](const auto& held) {
                if constexpr (requires { held.pool; }) {
                    auto got = held.pool->acquire(stop);
                    if (!got) {
                        failure = db::error_text(got.error());
                    } else {
                        lent.held_ = std::move(*got);
                    }
                }
            },
            connection.payload());
        if (failure) {
            return std::unexpected(std::move(*failure));
        }
        return lent;
    }

    std::expected<std::uint64_t, std::string> run(const BoundStatement& statement,
                                                  const std::stop_token& stop) {
        auto outcome = run_result(statement, stop);
        if (!outcome) {
            return std::unexpected(std::move(outcome.error()));
        }
        return outcome->rows_affected;
    }

    std::expected<db::QueryResult, std::string> run_result(const BoundStatement& statement,
                                                           const std::stop_token& stop) {
        auto outcome = std::visit(
            [&](auto& held) -> std::expected<db::QueryResult, db::DbError> {
                if constexpr (std::is_same_v<std::decay_t<decltype(held)>, std::monostate>) {
                    return db::execute_query_params(std::nullopt, connection_, statement.sql,
                                                    statement.params, stop);
                } else {
                    return held->execute_params(statement.sql, statement.params, std::nullopt, stop);
                }
            },
            held_);
        if (!outcome) {
            return std::unexpected(db::error_text(outcome.error()));
        }
        return std::move(*outcome);
    }

    [[nodiscard]] bool is_mysql() const noexcept {
        return std::holds_alternative<db::PooledConnection<db::MySqlConnection>>(held_);
    }

    // A statement without parameters, as plain SQL text.
    std::expected<void, std::string> run_text(const std::string& sql, const std::stop_token& stop) {
        auto outcome = std::visit(
            [&](auto& held) -> std::expected<db::QueryResult, db::DbError> {
                if constexpr (std::is_same_v<std::decay_t<decltype(held)>, std::monostate>) {
                    return db::execute_query(std::nullopt, connection_, sql, stop);
                } else {
                    return held->execute(sql, std::nullopt, stop);
                }
            },
            held_);
        if (!outcome) {
            return std::unexpected(db::error_text(outcome.error()));
        }
        return {};
    }

    // Whether run_together can send statements without waiting for each answer.
    [[nodiscard]] bool can_run_together() const noexcept {
        return std::holds_alternative<db::PooledConnection<db::PgConnection>>(held_);
    }

    // The statements sent together, ahead of their answers, as one implicit transaction:
    // each one's count or error, in order. After the first error nothing of the set took
    // effect: the statements before it are undone and the ones after it are not run. The
    // error is the connection's (a stop, a broken link). Only when can_run_together().
    std::expected<std::vector<std::expected<std::uint64_t, db::DbError>>, db::DbError> run_together(
        std::span<const db::PgPipelineStatement> statements, const std::stop_token& stop) {
        return std::get<db::PooledConnection<db::PgConnection>>(held_)->execute_pipelined(statements, stop);
    }

    // A COPY … FROM STDIN with its rows, in one statement: all of them or, on error, none.
    // Only when can_run_together().
    std::expected<std::uint64_t, db::DbError> copy_together(std::string_view sql, std::string_view data,
                                                            const std::stop_token& stop) {
        return std::get<db::PooledConnection<db::PgConnection>>(held_)->copy_from(sql, data, stop);
    }

private:
    explicit LentConnection(const db::DbConnection& connection) : connection_(connection) {}

    db::DbConnection connection_;
    std::variant<std::monostate, db::PooledConnection<db::PgConnection>,
                 db::PooledConnection<db::MySqlConnection>, db::PooledConnection<db::SqliteConnection>>
        held_;
};

// The table's columns, from a query that reads no row.
[[nodiscard]] std::expected<std::vector<db::Column>, std::string> table_columns_of(
    LentConnection& lent, std::string_view table_reference, const std::stop_token& stop) {
    auto described = lent.run_result(
        BoundStatement{fmt::format("SELECT * FROM {} WHERE 1 = 0", table_reference), {}}, stop);
    if (!described) {
        return std::unexpected(std::move(described.error()));
    }
    return std::move(described->columns);
}

}  // namespace

std::expected<bool, std::string> execute_transfer_statements(const db::DbConnection& connection,
                                                             const ImportItem& item, std::stop_token stop) {
    return run_item(item, [&](const BoundStatement& statement) -> std::expected<std::uint64_t, std::string> {
        auto outcome =
            db::execute_query_params(std::nullopt, connection, statement.sql, statement.params, stop);
        if (!outcome) {
            return std::unexpected(db::error_text(outcome.error()));
        }
        return outcome->rows_affected;
    });
}

std::expected<ImportSummary, std::string> import_csv_file(
    const db::DbConnection& connection, const std::filesystem::path& path, std::string_view table_reference,
    std::stop_token stop, const std::function<bool(const std::string&)>& keep_going) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(fmt::format("Failed to read file: {}", std::strerror(errno)));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } const closer{fd};
    CsvReader reader(
        [fd](char* buffer, std::size_t size) -> std::expected<std::size_t, std::string> {
            for (;;) {
                const ssize_t got = ::read(fd, buffer, size);
                if (got >= 0) {
                    return static_cast<std::size_t>(got);
                }
                if (errno != EINTR) {
                    return std::unexpected(fmt::format("Failed to read file: {}", std::strerror(errno)));
                }
            }
        },
        false);
    auto header = reader.read_header();
    if (!header) {
        return std::unexpected(csv_parse_error_text(header.error()));
    }
    auto lent = LentConnection::acquire(connection, stop);
    if (!lent) {
        return std::unexpected(std::move(lent.error()));
    }
    auto columns = table_columns_of(*lent, table_reference, stop);
    if (!columns) {
        return std::unexpected(std::move(columns.error()));
    }
    auto names = resolve_import_header(*header, *columns);
    if (!names) {
        return std::unexpected(std::move(names.error()));
    }
    const DbType engine = connection.db_type();
    const ImportPlan plan(table_reference, *names, sql::identifier_quotes(engine), engine, *columns);
    ImportSummary summary;
    // Records a row's error; false when the caller wants no more rows.
    const auto failed = [&](std::uint64_t line, const std::string& error) {
        summary.errors.push_back(fmt::format("Row {}: {}", line, error));
        return !keep_going || keep_going(summary.errors.back());
    };
    const auto run_one = [&](const ImportItem& item, std::uint64_t line) {
        auto done =
            run_item(item, [&](const BoundStatement& statement) { return lent->run(statement, stop); });
        if (done) {
            ++(*done ? summary.updated : summary.inserted);
            return true;
        }
        return failed(line, done.error());
    };

    // Rows that only insert wait here to go out together. Rows that may update run alone,
    // after the ones before them: whether they insert depends on their update's answer.
    struct Waiting {
        ImportItem item;
        std::uint64_t line = 0;
    };
    std::vector<Waiting> waiting;
    constexpr std::size_t ROWS_TOGETHER = 10000;
    // COPY takes the rows as INSERTs would, but fires no statement trigger and applies no
    // rule: where the table has either, every row goes as its own INSERT.
    bool copy = lent->can_run_together() && !plan.copy_in_sql().empty();
    if (copy) {
        const BoundStatement probe{db::postgres_statement_effects_query(db::PgRowEvent::Insert),
                                   {std::string(table_reference)}};
        auto found = lent->run_result(probe, stop);
        copy = found && found->rows.size() == 1 && found->rows[0][0] == "0";
    }
    // On MariaDB/MySQL, rows go in multi-row INSERTs inside one transaction, which a
    // failure undoes whole: only on an InnoDB table, where the undo is sure.
    bool batches = false;
    if (lent->is_mysql()) {
        const std::string reference(table_reference);
        const BoundStatement probe{
            "SELECT ENGINE FROM information_schema.TABLES WHERE "
            "CONCAT('`', REPLACE(TABLE_SCHEMA, '`', '``'), '`.`', REPLACE(TABLE_NAME, '`', '``'), '`') = ? "
            "OR (TABLE_SCHEMA = DATABASE() AND "
            "(CONCAT('`', REPLACE(TABLE_NAME, '`', '``'), '`') = ? OR TABLE_NAME = ?))",
            {reference, reference, reference}};
        auto found = lent->run_result(probe, stop);
        batches = found && found->rows.size() == 1 && found->rows[0][0] == "InnoDB";
    }
    constexpr std::size_t ROWS_A_STATEMENT = 100;
    // The MariaDB form of a set: all of it in, or nothing (then false).
    const auto insert_batches = [&]() -> std::expected<bool, std::string> {
        if (auto begun = lent->run_text("START TRANSACTION", stop); !begun) {
            return false;
        }
        bool all_in = true;
        for (std::size_t at = 0; all_in && at < waiting.size(); at += ROWS_A_STATEMENT) {
            const std::size_t rows = std::min(ROWS_A_STATEMENT, waiting.size() - at);
            BoundStatement group{plan.insert_rows_sql(rows), {}};
            for (std::size_t i = at; i < at + rows; ++i) {
                const auto& params = waiting[i].item.insert.params;
                group.params.insert(group.params.end(), params.begin(), params.end());
            }
            all_in = static_cast<bool>(lent->run(group, stop));
        }
        if (all_in && lent->run_text("COMMIT", stop)) {
            return true;
        }
        if (auto undone = lent->run_text("ROLLBACK", stop); !undone) {
            // The rows' state is unknown: nothing more may run on this connection.
            return std::unexpected(stop.stop_requested() ? std::string("Import annulé") : undone.error());
        }
        return false;
    };

    std::string copy_data;
    // Runs the waiting inserts with the outcome each would have had alone, in order: a set
    // that fails is undone whole, so the rows before the failing one go again without it,
    // and the failing row, first of its set, then fails in the state the rows before it
    // left, before any row after it runs. False when the caller wants no more rows.
    const auto run_waiting = [&]() -> std::expected<bool, std::string> {
        if (batches) {
            auto all_in = insert_batches();
            if (!all_in) {
                return std::unexpected(std::move(all_in.error()));
            }
            if (stop.stop_requested()) {
                return std::unexpected(std::string("Import annulé"));
            }
            if (*all_in) {
                summary.inserted += waiting.size();
            } else {
                for (const Waiting& row : waiting) {
                    if (!run_one(row.item, row.line)) {
                        return false;
                    }
                }
            }
            waiting.clear();
            return true;
        }
        // Most often every row goes in: then one COPY takes them all. When it fails it left
        // nothing behind, and the rows go again below, each with its own outcome.
        if (copy && waiting.size() > 1) {
            copy_data.clear();
            for (const Waiting& row : waiting) {
                append_copy_row(copy_data, row.item.insert.params);
            }
            auto copied = lent->copy_together(plan.copy_in_sql(), copy_data, stop);
            if (!copied && stop.stop_requested()) {
                return std::unexpected(std::string("Import annulé"));
            }
            if (copied && *copied == waiting.size()) {
                summary.inserted += waiting.size();
                waiting.clear();
                return true;
            }
        }
        std::size_t from = 0;
        std::size_t limit = waiting.size();
        std::vector<db::PgPipelineStatement> statements;
        while (from < waiting.size()) {
            statements.clear();
            for (std::size_t i = from; i < limit; ++i) {
                statements.push_back({waiting[i].item.insert.sql, waiting[i].item.insert.params});
            }
            auto outcomes = lent->run_together(statements, stop);
            if (!outcomes) {
                if (stop.stop_requested()) {
                    return std::unexpected(std::string("Import annulé"));
                }
                // A broken link: the rows left fail or not one by one, as alone.
                for (std::size_t i = from; i < waiting.size(); ++i) {
                    if (!run_one(waiting[i].item, waiting[i].line)) {
                        return false;
                    }
                }
                break;
            }
            const auto first_failure = std::find_if(outcomes->begin(), outcomes->end(),
                                                    [](const auto& outcome) { return !outcome; });
            const auto ran = static_cast<std::size_t>(first_failure - outcomes->begin());
            if (first_failure == outcomes->end()) {
                summary.inserted += ran;
                from = limit;
                limit = waiting.size();
            } else if (ran > 0) {
                limit = from + ran;
            } else {
                if (!failed(waiting[from].line, db::error_text(first_failure->error()))) {
                    return false;
                }
                ++from;
                limit = waiting.size();
            }
        }
        waiting.clear();
        return true;
    };

    std::vector<std::string> row;
    for (;;) {
        if (stop.stop_requested()) {
            return std::unexpected(std::string("Import annulé"));
        }
        auto more = reader.next_row(row);
        if (!more) {
            return std::unexpected(csv_parse_error_text(more.error()));
        }
        if (!*more) {
            break;
        }
        ++summary.total;
        ImportItem item = plan.item(row);
        const bool waits = (lent->can_run_together() || batches) && !item.update;
        if (waits) {
            waiting.push_back({std::move(item), reader.record_line()});
        }
        if (!waiting.empty() && (!waits || waiting.size() >= ROWS_TOGETHER)) {
            auto go_on = run_waiting();
            if (!go_on) {
                return std::unexpected(std::move(go_on.error()));
            }
            if (!*go_on) {
                return summary;
            }
        }
        if (!waits && !run_one(item, reader.record_line())) {
            return summary;
        }
    }
    if (auto go_on = run_waiting(); !go_on) {
        return std::unexpected(std::move(go_on.error()));
    }
    return summary;
}

}  // namespace ql::engine::services
