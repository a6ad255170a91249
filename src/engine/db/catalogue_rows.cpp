#include "engine/db/catalogue_rows.hpp"

#include "base/text.hpp"

#include <fmt/format.h>

#include <charconv>

namespace ql::engine::db {

namespace {

constexpr std::string_view UNEXPECTED_NULL = "unexpected NULL";

void append_utf8(std::string& out, std::uint32_t code) { base::append_utf8(out, static_cast<char32_t>(code)); }

// Reads a JSON array of strings: the one shape the PostgreSQL catalogue statements send
// their name lists in.
class JsonTextArrayReader {
public:
    explicit JsonTextArrayReader(std::string_view text) : text_(text) {}

    // Meant to be called once per reader, because the cursor is not rewound. An empty array gives
    // an empty list, and the whole text must be consumed.
    std::expected<std::vector<std::string>, std::string> read() {
        std::vector<std::string> items;
        skip_space();
        if (!take('[')) {
            return fail();
        }
        skip_space();
        if (!take(']')) {
            while (true) {
                skip_space();
                // Tested before read_string so that a null element gets its own reason instead of
                // the general "not a list of texts".
                if (text_.substr(at_).starts_with("null")) {
                    return std::unexpected(std::string(UNEXPECTED_NULL) + " in list");
                }
                auto item = read_string();
                if (!item) {
                    return fail();
                }
                items.push_back(std::move(*item));
                skip_space();
                if (take(']')) {
                    break;
                }
                // After a comma the loop expects another string, so a trailing comma as in ["a",]
                // is refused.
                if (!take(',')) {
                    return fail();
                }
            }
        }
        skip_space();
        if (at_ != text_.size()) {
            return fail();
        }
        return items;
    }

private:
    std::unexpected<std::string> fail() const {
        return std::unexpected(fmt::format("not a list of texts: {}", text_));
    }

    void skip_space() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
            ++at_;
        }
    }
    bool take(char wanted) {
        if (at_ < text_.size() && text_[at_] == wanted) {
            ++at_;
            return true;
        }
        return false;
    }

    std::optional<std::uint32_t> read_hex4() {
        // The cursor never passes the end of the text, so this subtraction cannot wrap around.
        if (text_.size() - at_ < 4) {
            return std::nullopt;
        }
        std::uint32_t value = 0;
        const char* first = text_.data() + at_;
        const auto [end, error] = std::from_chars(first, first + 4, value, 16);
        // from_chars stops quietly at the first non-hex character, so the end pointer must be
        // compared too: "12G4" parses as 0x12 but stops after two characters and is refused.
        if (error != std::errc{} || end != first + 4) {
            return std::nullopt;
        }
        at_ += 4;
        return value;
    }

    // Expects the cursor on the opening quote and leaves it just past the closing one. Text that
    // ends before the closing quote gives nothing.
    std::optional<std::string> read_string() {
        if (!take('"')) {
            return std::nullopt;
        }
        std::string out;
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"') {
                return out;
            }
            // JSON requires control characters to be escaped. The cast keeps UTF-8 bytes of 0x80
            // and above from looking negative where char is signed.
            if (static_cast<unsigned char>(c) < 0x20) {
                return std::nullopt;
            }
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (at_ == text_.size()) {
                return std::nullopt;
            }
            switch (text_[at_++]) {
                case '"':
                    out.push_back('"');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case '/':
                    out.push_back('/');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u': {
                    auto code = read_hex4();
                    if (!code) {
                        return std::nullopt;
                    }
                    if (*code >= 0xD800 && *code < 0xDC00) {
                        // A high surrogate must be followed by its low half.
                        if (!take('\\') || !take('u')) {
                            return std::nullopt;
                        }
                        auto low = read_hex4();
                        if (!low || *low < 0xDC00 || *low >= 0xE000) {
                            return std::nullopt;
                        }
                        *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
                    } else if (*code >= 0xDC00 && *code < 0xE000) {
                        // A low half with no high half before it is not a character, so it is
                        // refused rather than encoded as invalid UTF-8.
                        return std::nullopt;
                    }
                    append_utf8(out, *code);
                    break;
                }
                default:
                    return std::nullopt;
            }
        }
        return std::nullopt;
    }

    // A view, not a copy: the cell's text must outlive the reader.
    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

DbError catalogue_unavailable(config::DbType type) {
    return DbError(fmt::format("Connexion {} pas encore disponible", type));
}

std::expected<std::string, std::string> decode_field(field::Text, std::string_view cell) {
    if (records::is_null_mark(cell)) {
        return std::unexpected(std::string(UNEXPECTED_NULL));
    }
    return std::string(cell);
}

std::expected<std::optional<std::string>, std::string> decode_field(field::OptionalText,
                                                                    std::string_view cell) {
    if (records::is_null_mark(cell)) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(cell);
}

std::expected<bool, std::string> decode_field(field::Flag, std::string_view cell) {
    // Takes both the long and the one-letter spelling, in lower case only; "TRUE" or "1" ends as
    // "not a boolean".
    if (cell == "true" || cell == "t") {
        return true;
    }
    if (cell == "false" || cell == "f") {
        return false;
    }
    if (records::is_null_mark(cell)) {
        return std::unexpected(std::string(UNEXPECTED_NULL));
    }
    return std::unexpected(fmt::format("not a boolean: {}", cell));
}

std::expected<std::int64_t, std::string> decode_field(field::Int64, std::string_view cell) {
    if (records::is_null_mark(cell)) {
        return std::unexpected(std::string(UNEXPECTED_NULL));
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(cell.data(), cell.data() + cell.size(), value);
    // The whole cell must be a number that fits: "12a" stops early, "+5" is not accepted by
    // from_chars, and 9223372036854775808 is one past the maximum. All of them get the same
    // message.
    if (cell.empty() || error != std::errc{} || end != cell.data() + cell.size()) {
        return std::unexpected(fmt::format("not a 64-bit integer: {}", cell));
    }
    return value;
}

std::expected<std::vector<std::string>, std::string> decode_field(field::TextList, std::string_view cell) {
    if (records::is_null_mark(cell)) {
        return std::unexpected(std::string(UNEXPECTED_NULL));
    }
    return JsonTextArrayReader(cell).read();
}

DbError decoding_error(std::string_view column, std::string_view reason) {
    return DbError(fmt::format("error occurred while decoding column {}: {}", column, reason));
}

std::expected<records::QueryResult, DbError> run_sqlite_pragma(const std::shared_ptr<SqlitePool>& pool,
                                                               std::string_view pragma_sql,
                                                               std::stop_token stop) {
    auto lent = pool->acquire(stop);
    if (!lent) {
        return std::unexpected(std::move(lent.error()));
    }
    return run_sqlite_pragma(**lent, pragma_sql, std::move(stop));
}

std::expected<records::QueryResult, DbError> run_sqlite_pragma(SqliteConnection& conn,
                                                               std::string_view pragma_sql,
                                                               std::stop_token stop) {
    return conn.execute(pragma_sql, std::nullopt, std::move(stop));
}

std::string with_table_oid(std::string_view statement) {
    constexpr std::string_view marker = "{table_oid}";
    std::string out;
    std::size_t from = 0;
    // The search resumes after the marker in the original statement, so inserted SQL is not
    // scanned again. In "a {table_oid} b" the marker starts at 2 and is 11 long, so copying
    // resumes at 13; a statement without the marker comes back unchanged.
    for (std::size_t at = statement.find(marker); at != std::string_view::npos;
         at = statement.find(marker, from)) {
        out.append(statement.substr(from, at - from)).append(PG_TABLE_OID_SQL);
        from = at + marker.size();
    }
    return out.append(statement.substr(from));
}

// Schema first, then name: statements must number their parameters in this order. A missing schema
// stays null here, unlike in the MySQL version.
std::array<std::optional<std::string>, 2> postgres_table_params(const sql::QualifiedName& table) {
    return {table.schema, table.name};
}

std::array<std::optional<std::string>, 2> mysql_table_params(const sql::QualifiedName& table) {
    // A missing schema is passed as empty text, so the first parameter is never null.
    return {table.schema.value_or(std::string()), table.name};
}

}  // namespace ql::engine::db
