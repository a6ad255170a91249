/*
 * Builds the SQL text for reading and editing table rows: conditions, DELETE, INSERT, UPDATE and
 * paged SELECT. A cell is first classified as NULL, bare or quoted text, then a ValueWriter
 * appends it as a literal, or as a placeholder while collecting its parameter. Literal and bound
 * builders each create a fresh writer and run the same write_ helper; the bound ones end with
 * finish. Parameters are collected in the order their marks appear in the text, which positional
 * marks depend on. Column names are quoted here, but table names, filters and sort orders go in as
 * SQL text.
 */
#include "engine/sql/builders.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <charconv>
#include <numeric>
#include <system_error>
#include <utility>


#include "base/marks.hpp"
#include "engine/sql/binary_values.hpp"
#include "engine/sql/quoting.hpp"
#include "engine/sql/scan_chars.hpp"

namespace ql::engine::sql {

namespace {

// __int128 is a compiler extension; __extension__ keeps pedantic builds from warning about it.
__extension__ using Unsigned128 = unsigned __int128;

// Full Unicode lower-casing (no locale tailoring); plain ASCII skips ICU.
std::string lower_full(std::string_view text) {
    return base::unicode_lower(text);
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Steps by the size of each decoded character, so a multi-byte character counts once.
std::size_t count_chars(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); pos += scan::decode_at(text, pos).size) {
        ++count;
    }
    return count;
}

// The standard library has no to_string for 128-bit integers. Digits come out lowest first, so 120
// is collected as "021" and then reversed; the do-while makes zero give "0" instead of an empty
// string.
std::string to_decimal(Unsigned128 value) {
    std::string digits;
    do {
        digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    std::reverse(digits.begin(), digits.end());
    return digits;
}

// Expects a type name already in lower case, since the words are matched byte for byte. Matching
// is by substring, so "bigint" and "int unsigned" both count as numeric, while an array such as
// "int[]" is turned away by its bracket.
bool is_numeric_type(std::string_view t) {
    if (t == "bit") {
        return true;
    }
    // Checked first: interval and point contain "int".
    if (contains(t, "[") || contains(t, "interval") || contains(t, "point")) {
        return false;
    }
    constexpr std::string_view numeric_words[] = {"int",     "serial", "float", "double", "decimal",
                                                  "numeric", "real",   "money", "number"};
    return std::any_of(std::begin(numeric_words), std::end(numeric_words),
                       [t](std::string_view word) { return contains(t, word); });
}

// Only these characters may stand bare, so a bare literal can never carry SQL of its own
// (a "--" after a number is rejected because the whole text must parse).
bool is_plain_number(std::string_view text) {
    // This filter also keeps out "inf" and "nan", which from_chars would otherwise accept as
    // doubles.
    const bool allowed = std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
    });
    if (!allowed || text.empty()) {
        return false;
    }
    // from_chars accepts a leading minus but not a leading plus, so one plus is removed for the
    // check alone; the caller still writes the text with its sign. "+5" passes, while "+", "+-5"
    // and "++5" do not.
    std::string_view digits = text;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty() || digits.front() == '-' || digits.front() == '+') {
            return false;
        }
    }
    double value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Too large or too small for a double still reads as a number.
    return end == digits.data() + digits.size() &&
           (error == std::errc() || error == std::errc::result_out_of_range);
}

// What a cell becomes in SQL: NULL, a bare number, or quoted text. `text` views either
// the cell or a static string, never a temporary.
struct Literal {
    enum class Kind { Null, Bare, Text };
    Kind kind;
    std::string_view text;
};

// Decides how a cell is written from its column type and its text. With an empty type name nothing
// is numeric, so a cell other than the null mark becomes text. The null mark is tested first and
// therefore wins for text columns too.
Literal classify_literal(std::string_view type_name, std::string_view cell) {
    if (records::is_null_mark(cell)) {
        return {Literal::Kind::Null, {}};
    }
    const std::string t = lower_full(type_name);
    if (t == "bit") {
        const std::string lowered = lower_full(cell);
        if (lowered == "true") {
            // The view points at a static string, not at `lowered`, which is destroyed on return.
            return {Literal::Kind::Bare, "1"};
        }
        if (lowered == "false") {
            return {Literal::Kind::Bare, "0"};
        }
    }
    if (is_numeric_type(t)) {
        const std::string_view trimmed = scan::trim_white_space(cell);
        // A blank cell cannot be a number, so in a numeric column it means NULL; in a text column
        // the same cell stays an empty or blank string.
        if (trimmed.empty()) {
            return {Literal::Kind::Null, {}};
        }
        // For an int column, " 42 " becomes a bare 42. Text that does not parse, such as "12abc",
        // falls through and is quoted, which leaves the server to accept or refuse it.
        if (is_plain_number(trimmed)) {
            return {Literal::Kind::Bare, trimmed};
        }
    }
    return {Literal::Kind::Text, cell};
}

std::string render_literal(const Literal& literal, DbType type) {
    switch (literal.kind) {
        case Literal::Kind::Null:
            return "NULL";
        case Literal::Kind::Bare:
            return std::string(literal.text);
        case Literal::Kind::Text:
            break;
    }
    std::string out;
    // Room for the two quotes and a possible N prefix; doubled characters may still make the
    // string grow.
    out.reserve(literal.text.size() + 3);
    if (type == DbType::SQLServer || type == DbType::Azure) {
        // The N prefix makes the literal nvarchar; without it, characters outside the database's
        // code page would be lost.
        out.push_back('N');
    }
    out.push_back('\'');
    for (char c : literal.text) {
        out.push_back(c);
        // A quote is doubled for all engines: O'Brien becomes 'O''Brien'. MySQL also reads a
        // backslash as an escape by default, so there a trailing one would otherwise swallow the
        // closing quote.
        if (c == '\'') {
            out.push_back('\'');
        } else if (c == '\\' && type == DbType::MySQL) {
            out.push_back('\\');
        }
    }
    out.push_back('\'');
    return out;
}

// SQL Server reads a date or time text by the login's language (a day-month login takes
// 2024-05-01 for 5 January) and refuses more digits than the type holds, so such a value is
// typed first, through the forms it reads the same under every language: the value as
// datetime2/datetimeoffset/date/time, then as the column's own type where that is coarser,
// so that it compares equal to the stored value. The pattern's "{}" is the value.
[[nodiscard]] std::optional<std::string_view> sqlserver_temporal_form(std::string_view type_name) {
    const std::string t = lower_full(type_name);
    if (t == "datetime" || t == "datetimen" || t == "smalldatetime") {
        return "CONVERT(datetime, CAST({} AS datetime2(7)))";
    }
    if (t == "datetime4") {
        return "CONVERT(smalldatetime, CAST({} AS datetime2(7)))";
    }
    if (t == "datetime2") {
        return "CAST({} AS datetime2(7))";
    }
    if (t == "datetimeoffsetn" || t == "datetimeoffset") {
        return "CAST({} AS datetimeoffset(7))";
    }
    if (t == "daten" || t == "date") {
        return "CAST({} AS date)";
    }
    if (t == "timen" || t == "time") {
        return "CAST({} AS time(7))";
    }
    return std::nullopt;
}

// The text with at most seven fraction digits (the finest the server reads): the cells of
// datetime values carry nine (1/300 s is not a whole number of 100 ns).
[[nodiscard]] std::string seven_fraction_digits(std::string_view text) {
    std::string out(text);
    const auto dot = out.find('.');
    if (dot == std::string::npos) {
        return out;
    }
    // `end` stops at the first character after the fraction digits, so a time zone offset behind
    // them is kept.
    std::size_t end = dot + 1;
    while (end < out.size() && out[end] >= '0' && out[end] <= '9') {
        ++end;
    }
    // For "10:00:00.123333333" the dot is at 8 and `end` at 18: nine digits, so two characters are
    // erased from position 16, leaving "10:00:00.1233333". Extra digits are cut, not rounded.
    if (end - dot - 1 > 7) {
        out.erase(dot + 8, end - (dot + 8));
    }
    return out;
}

// Writes values either as literals (the text shown to users) or as placeholders with
// bound parameters. Both forms go through the same statement code below, so they pick
// the same columns and rows by construction.
class ValueWriter {
public:
    ValueWriter(DbType type, bool bound) : type_(type), bound_(bound) {}

    // True when the value went as a binary parameter (hexadecimal, wrapped).
    bool value(std::string& out, const Literal& literal, std::string_view type_name = {}) {
        if ((type_ == DbType::SQLServer || type_ == DbType::Azure) && literal.kind == Literal::Kind::Text) {
            if (const auto form = sqlserver_temporal_form(type_name)) {
                const std::string trimmed = seven_fraction_digits(literal.text);
                std::string inner;
                // This nested call passes no type name, so it cannot match a temporal form again
                // and recurses once at most. It yields a quoted literal or a mark such as @P1,
                // which the pattern then wraps, for example as CAST(@P1 AS date). In bound mode it
                // also stores the shortened text as the parameter.
                value(inner, Literal{Literal::Kind::Text, trimmed});
                // The value goes in as a format argument, so braces inside it are not read as
                // format fields.
                out += fmt::format(fmt::runtime(*form), inner);
                return false;
            }
        }
        if (!bound_) {
            out += render_literal(literal, type_);
            return false;
        }
        // A binary cell shows as "0x…" hexadecimal: its bytes are sent, not that text.
        if (literal.kind == Literal::Kind::Text && is_binary_type(type_name)) {
            // The parameter must be stored before placeholder() is called, because the mark's
            // number is the current size of params_. The same order holds for ordinary values
            // below.
            params_.emplace_back(binary_param(type_, type_name, literal.text));
            out += binary_placeholder(type_, placeholder());
            return true;
        }
        if (literal.kind == Literal::Kind::Null) {
            // Reached for SET and VALUES, where NULL is an ordinary value; predicate handles it
            // before calling here.
            params_.emplace_back(std::nullopt);
        } else {
            params_.emplace_back(std::string(literal.text));
        }
        out += placeholder();
        return false;
    }

    // "col IS NULL" or "col = value": a NULL never needs a parameter. Nothing for IS NULL,
    // else whether the value went as a binary parameter.
    std::optional<bool> predicate(std::string& out, std::string_view column_name, std::string_view type_name,
                                  std::string_view cell) {
        out += quote_identifier(column_name, type_);
        const Literal literal = classify_literal(type_name, cell);
        // In SQL "col = NULL" is never true, so a NULL cell has to be matched with IS NULL or the
        // row would not be found.
        if (literal.kind == Literal::Kind::Null) {
            out += " IS NULL";
            return std::nullopt;
        }
        out += " = ";
        return value(out, literal, type_name);
    }

    [[nodiscard]] DbType type() const noexcept { return type_; }
    // Moves the parameters out, so it is the last call on a writer: marks numbered after it would
    // start again from 1.
    [[nodiscard]] BoundStatement finish(std::string sql) { return {std::move(sql), std::move(params_)}; }

private:
    // The mark of the last parameter added.
    [[nodiscard]] std::string placeholder() const {
        // Numbering is 1-based because the parameter is already stored: with two parameters in the
        // list the mark is $2 or @P2.
        const std::string number = std::to_string(params_.size());
        switch (type_) {
            case DbType::Postgres:
                return '$' + number;
            case DbType::SQLServer:
            case DbType::Azure:
                return "@P" + number;
            case DbType::MySQL:
            case DbType::SQLite:
            case DbType::MongoDB:
            case DbType::Redis:
                break;
        }
        // These marks carry no number and bind by position, so values must be written in the order
        // they stand in the statement.
        return "?";
    }

    DbType type_;
    // True writes placeholders and collects parameters; false writes literals and leaves params_
    // empty.
    bool bound_;
    // One entry per mark, in writing order; nullopt stands for NULL.
    std::vector<std::optional<std::string>> params_;
};

// Writes the separator before every item but the first. Afterwards `first` also tells the caller
// whether anything was written, which write_update uses to detect an empty SET list.
void append_separator(std::string& out, bool& first, std::string_view separator) {
    if (!first) {
        out += separator;
    }
    first = false;
}

// Writes the condition that identifies a row: its primary key columns or, in a table without a
// key, every column that has a cell. In the second case identical rows all match, so the condition
// alone does not guarantee a single row. When `shape` is given, it records the columns compared.
void write_key_predicate(std::string& out, ValueWriter& writer, std::span<const records::Column> columns,
                         CellsRef cells, UpdateShape* shape = nullptr) {
    const bool has_key = std::any_of(columns.begin(), columns.end(),
                                     [](const records::Column& column) { return column.is_primary_key; });
    // Stops at the shorter of the two lists, so a column without a cell is left out of the
    // condition.
    const std::size_t count = std::min(columns.size(), cells.size());
    bool first = true;
    for (std::size_t i = 0; i < count; ++i) {
        if (has_key && !columns[i].is_primary_key) {
            continue;
        }
        append_separator(out, first, " AND ");
        const auto binary = writer.predicate(out, columns[i].name, columns[i].type_name, cells[i]);
        if (shape != nullptr) {
            // Tests whether the optional holds a value, not whether it is true: an ordinary key
            // column holds false and is still recorded. An empty one means the column was written
            // as IS NULL and has no parameter.
            if (binary) {
                shape->keys.push_back({columns[i].name, *binary});
            } else {
                shape->null_key = true;
            }
        }
    }
}

void write_value_predicates(std::string& out, ValueWriter& writer, std::span<const std::string> names,
                            CellsRef cells) {
    const std::size_t count = std::min(names.size(), cells.size());
    bool first = true;
    for (std::size_t i = 0; i < count; ++i) {
        append_separator(out, first, " AND ");
        // No type name is known here, so even a number is written as text: id 5 gives a comparison
        // with '5', and no temporal or binary wrapping applies.
        writer.predicate(out, names[i], {}, cells[i]);
    }
}

std::string write_delete(ValueWriter& writer, std::string_view table,
                         std::span<const records::Column> columns, CellsRef old_cells) {
    std::string out = "DELETE FROM ";
    out += table;
    out += " WHERE ";
    write_key_predicate(out, writer, columns, old_cells);
    return out;
}

std::string write_insert(ValueWriter& writer, std::string_view table,
                         std::span<const records::Column> columns,
                         std::span<const std::optional<std::string>> cells) {
    // Names and values are built side by side in one pass, so they stay aligned when a column is
    // skipped.
    std::string names;
    std::string values;
    bool first = true;
    const std::size_t count = std::min(columns.size(), cells.size());
    for (std::size_t i = 0; i < count; ++i) {
        // A missing cell leaves the column out of the statement, so the server applies its
        // default. That differs from a cell holding the null mark, which writes an explicit NULL.
        if (!cells[i]) {
            continue;
        }
        if (!first) {
            names += ", ";
            values += ", ";
        }
        first = false;
        names += quote_identifier(columns[i].name, writer.type());
        writer.value(values, classify_literal(columns[i].type_name, *cells[i]), columns[i].type_name);
    }
    std::string out = "INSERT INTO ";
    out += table;
    // No column was given a value. MySQL has no DEFAULT VALUES clause and takes two empty lists
    // instead.
    if (first) {
        out += writer.type() == DbType::MySQL ? " () VALUES ()" : " DEFAULT VALUES";
        return out;
    }
    out += " (" + names + ") VALUES (" + values + ")";
    return out;
}

// Assigns the changed columns only and returns nothing when no cell differs. SET is written before
// WHERE, so its parameters come first, in the order of the marks.
std::optional<std::string> write_update(ValueWriter& writer, std::string_view table,
                                        std::span<const records::Column> columns, CellsRef old_cells,
                                        CellsRef new_cells, UpdateShape* shape = nullptr) {
    std::string out = "UPDATE ";
    out += table;
    out += " SET ";
    bool first = true;
    const std::size_t count = std::min({columns.size(), old_cells.size(), new_cells.size()});
    for (std::size_t i = 0; i < count; ++i) {
        // Compares the cells as text: "1.0" against "1" counts as a change even in a numeric
        // column.
        if (new_cells[i] == old_cells[i]) {
            continue;
        }
        append_separator(out, first, ", ");
        out += quote_identifier(columns[i].name, writer.type());
        out += " = ";
        const bool binary =
            writer.value(out, classify_literal(columns[i].type_name, new_cells[i]), columns[i].type_name);
        if (shape != nullptr) {
            shape->set.push_back({columns[i].name, binary});
        }
    }
    if (first) {
        return std::nullopt;
    }
    out += " WHERE ";
    // The condition uses the old cells, so a row whose key is being edited is still found under
    // its current key.
    write_key_predicate(out, writer, columns, old_cells, shape);
    if (shape != nullptr) {
        shape->table = table;
    }
    return out;
}

}  // namespace

std::string render_sql_literal(std::string_view type_name, std::string_view cell, DbType type) {
    return render_literal(classify_literal(type_name, cell), type);
}

// Gives the condition as literal text; the writer is used for one predicate and its parameter list
// stays empty.
std::string column_predicate(const records::Column& column, std::string_view cell, DbType type) {
    std::string out;
    ValueWriter writer(type, false);
    writer.predicate(out, column.name, column.type_name, cell);
    return out;
}

std::string primary_key_predicate(std::span<const records::Column> columns, CellsRef cells, DbType type) {
    std::string out;
    ValueWriter writer(type, false);
    write_key_predicate(out, writer, columns, cells);
    return out;
}

std::string column_value_predicates(std::span<const std::string> names, CellsRef cells, DbType type) {
    std::string out;
    ValueWriter writer(type, false);
    write_value_predicates(out, writer, names, cells);
    return out;
}

std::string build_delete(std::string_view table, std::span<const records::Column> columns, CellsRef old_cells,
                         DbType type) {
    ValueWriter writer(type, false);
    return write_delete(writer, table, columns, old_cells);
}

std::string build_insert(std::string_view table, std::span<const records::Column> columns,
                         std::span<const std::optional<std::string>> cells, DbType type) {
    ValueWriter writer(type, false);
    return write_insert(writer, table, columns, cells);
}

// Nothing is returned when the two rows are equal, so callers must check before running the
// statement.
std::optional<std::string> build_update(std::string_view table, std::span<const records::Column> columns,
                                        CellsRef old_cells, CellsRef new_cells, DbType type) {
    ValueWriter writer(type, false);
    return write_update(writer, table, columns, old_cells, new_cells);
}

BoundStatement build_delete_bound(std::string_view table, std::span<const records::Column> columns,
                                  CellsRef old_cells, DbType type) {
    ValueWriter writer(type, true);
    std::string sql = write_delete(writer, table, columns, old_cells);
    return writer.finish(std::move(sql));
}

BoundStatement build_insert_bound(std::string_view table, std::span<const records::Column> columns,
                                  std::span<const std::optional<std::string>> cells, DbType type) {
    ValueWriter writer(type, true);
    std::string sql = write_insert(writer, table, columns, cells);
    return writer.finish(std::move(sql));
}

std::optional<BoundStatement> build_update_bound(std::string_view table,
                                                 std::span<const records::Column> columns, CellsRef old_cells,
                                                 CellsRef new_cells, DbType type) {
    ValueWriter writer(type, true);
    // Only PostgreSQL sends runs of like updates as one statement.
    std::optional<UpdateShape> shape;
    // The pointer passed below is null for the other engines, and write_update then records no
    // shape.
    if (type == DbType::Postgres) {
        shape.emplace();
    }
    auto sql = write_update(writer, table, columns, old_cells, new_cells, shape ? &*shape : nullptr);
    if (!sql) {
        // Returning here also drops the shape, which has no columns to set when nothing changed.
        return std::nullopt;
    }
    BoundStatement bound = writer.finish(std::move(*sql));
    // Moved only after write_update has filled in the table, the SET columns and the keys through
    // its pointer.
    bound.update_shape = std::move(shape);
    return bound;
}

BoundStatement column_value_predicates_bound(std::span<const std::string> names, CellsRef cells,
                                             DbType type) {
    std::string sql;
    ValueWriter writer(type, true);
    write_value_predicates(sql, writer, names, cells);
    return writer.finish(std::move(sql));
}

// French uses the singular for zero as well as one, hence the test for fewer than two: "0 ligne",
// "1 ligne", "2 lignes".
std::string row_not_found_error(std::uint64_t rows) {
    return "La ligne n'a pas été trouvée ou n'est pas unique (" + std::to_string(rows) +
           (rows < 2 ? " ligne" : " lignes") + ") —          modifications annulées";
}

// Adds the user's filter in parentheses, so that an OR inside it stays together if a further
// condition is appended. A filter of white space alone counts as none and writes no WHERE.
std::string select_query(std::string_view column_list, const TablePageRequest& request) {
    std::string out = "SELECT ";
    out += column_list;
    out += " FROM ";
    out += request.table;
    const std::string_view filter = scan::trim_white_space(request.filter);
    if (!filter.empty()) {
        // The user's text ends with a line break, so that a trailing -- or # comment in
        // it cannot swallow what is appended after it.
        out += " WHERE (";
        out += filter;
        out += "\n)";
    }
    return out;
}

std::string page_query(const TablePageRequest& request, DbType type) {
    std::string out = select_query("*", request);
    // Computed 128 bits wide so a huge page number gives the true offset (which the
    // server then refuses) rather than a wrapped one that shows the wrong rows.
    const std::string offset = to_decimal(Unsigned128{request.page} * request.page_size);
    const std::string size = std::to_string(request.page_size);
    const std::string_view order = scan::trim_white_space(request.order_by);
    if (type == DbType::SQLServer || type == DbType::Azure) {
        out += " ORDER BY ";
        // SQL Server accepts OFFSET and FETCH only after an ORDER BY. (SELECT NULL) satisfies the
        // syntax without choosing an order, so pages are not guaranteed to be stable when the user
        // gives none.
        out += order.empty() ? std::string_view("(SELECT NULL)") : order;
        // The user's sort text ends with a line break for the same reason as the filter: a
        // trailing comment must not hide the OFFSET clause.
        out += order.empty() ? " " : "\n";
        out += "OFFSET " + offset + " ROWS FETCH NEXT " + size + " ROWS ONLY";
        return out;
    }
    if (!order.empty()) {
        out += " ORDER BY ";
        out += order;
        out += '\n';
    } else {
        out += ' ';
    }
    out += "LIMIT " + size + " OFFSET " + offset;
    return out;
}

// Collects the values that lead from a row to the row it references, in the order of
// `local_columns`. The result is all or nothing: a single column without a value gives nullopt,
// since part of a composite key would match the wrong rows.
std::optional<std::vector<std::string>> foreign_key_values(
    std::span<const std::string> local_columns, std::span<const std::string> referenced_columns,
    const std::function<std::optional<std::string>(std::string_view)>& lookup) {
    const auto is_empty = [](const std::string& name) { return name.empty(); };
    // An empty name on either side means the key's columns are not fully known, so the lookup is
    // not attempted.
    if (std::any_of(local_columns.begin(), local_columns.end(), is_empty) ||
        std::any_of(referenced_columns.begin(), referenced_columns.end(), is_empty)) {
        return std::nullopt;
    }
    std::vector<std::string> values;
    values.reserve(local_columns.size());
    for (const auto& column : local_columns) {
        auto cell = lookup(column);
        // Covers both a column that the lookup cannot supply and one that is NULL; a foreign key
        // containing NULL references no row.
        if (!cell || records::is_null_mark(*cell)) {
            return std::nullopt;
        }
        values.push_back(std::move(*cell));
    }
    return values;
}

// Returns the positions, in ascending order, of columns whose values are presumably produced by
// the server or by the link to a parent. `reference_name` is compared with lower-cased names, so
// it must be in lower case itself: "user" matches a column called User_ID.
std::vector<std::size_t> skip_generated_columns(std::span<const records::Column> columns,
                                                std::string_view reference_name) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const std::string n = lower_full(columns[i].name);
        const std::string t = lower_full(columns[i].type_name);
        const bool is_id = n == "id";
        const bool is_reference_id =
            count_chars(n) >= 3 && n.ends_with("_id") && n.starts_with(reference_name);
        // Matched inside the type name, so "bigserial" or "int identity" is enough.
        const bool server_typed =
            contains(t, "serial") || contains(t, "identity") || contains(t, "auto_increment");
        // Also a substring match: a longer column name that contains one of the listed names is
        // skipped too.
        const bool stamped = std::any_of(GENERATED_COLUMN_NAMES.begin(), GENERATED_COLUMN_NAMES.end(),
                                         [&n](std::string_view name) { return contains(n, name); });
        if (is_id || is_reference_id || server_typed || stamped) {
            out.push_back(i);
        }
    }
    return out;
}

// Sorts without regard to case. Each name is lowered once up front rather than in every
// comparison, and positions are sorted instead of names so that keys[i] keeps belonging to
// names[i].
void sort_names(std::vector<std::string>& names) {
    std::vector<std::string> keys;
    keys.reserve(names.size());
    for (const auto& name : names) {
        keys.push_back(lower_full(name));
    }
    std::vector<std::size_t> order(names.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Names that differ only in case have equal keys, and the stable sort leaves them in their
    // incoming order.
    std::stable_sort(order.begin(), order.end(),
                     [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<std::string> sorted;
    sorted.reserve(names.size());
    for (std::size_t i : order) {
        // Each position occurs once in `order`, so no string is moved from twice; `names` holds
        // emptied strings until the assignment below.
        sorted.push_back(std::move(names[i]));
    }
    names = std::move(sorted);
}

}  // namespace ql::engine::sql
