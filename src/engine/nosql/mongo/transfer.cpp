/*
 * Moves documents between a MongoDB collection and JSON, JSON Lines or CSV text. On export,
 * documents go through the relaxed JSON writer or are flattened into named cells, then into a
 * string or into a temporary file that takes the target's name at the end. On import, the text is
 * cut into records, records become documents or error lines, and the documents are sent in batches
 * whose replies are summed into a report. A refused record does not stop an import, except that a
 * JSON file with a syntax error is refused whole; a document that cannot be written stops an
 * export.
 */
#include "engine/nosql/mongo/transfer.hpp"

#include <functional>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/marks.hpp"
#include "base/text.hpp"
#include "engine/files/csv.hpp"
#include "engine/files/file_names.hpp"
#include "engine/nosql/mongo/print.hpp"
#include "engine/nosql/mongo/relaxed_json.hpp"
#include "engine/nosql/mongo/value.hpp"
#include "engine/sql/scan_chars.hpp"

namespace ql::engine::nosql::mongo {

using mongo::BsonValue;

namespace {

// A batch closes at whichever limit comes first.
constexpr std::size_t BATCH_DOCUMENTS = 1000;
// 8 × 1024 × 1024 bytes of documents. A batch travels as one command document, so this leaves room
// under MongoDB's 16 MB document limit for the command's own fields.
constexpr std::size_t BATCH_BYTES = 8'388'608;

// Why the export stops at a document: its place in the export, its _id, the reason.
std::string document_failure(const bson_t& document, std::uint64_t position, std::string_view why) {
    std::string id_text;
    bson_iter_t id;
    // Printed in shell syntax, and converted to valid UTF-8 because the _id may itself hold the
    // text that failed. Without an _id the message has the position alone: "document 3 : …".
    if (bson_iter_init_find(&id, &document, "_id")) {
        id_text = fmt::format(" (_id {})", base::utf8_lossy(mongo::format_shell_value(*bson_iter_value(&id),
                                                                                      mongo::ShellPrintMode::Compact)));
    }
    return fmt::format("document {}{} : {}", position, id_text, why);
}

// Reads a JSON text for its validity only, keeping the reader's message.
class JsonChecker : public nlohmann::json_sax<nlohmann::json> {
public:
    // Returning true tells the reader to go on. The handlers below do the same and keep nothing,
    // so checking a large file builds no tree.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    // Returning false ends the reading, so `error` holds the message of the first failure.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error = base::quoted_prefix(e.what(), 300);
        return false;
    }
    std::string error;
};

// The reader's message when the text is not exactly one JSON value, else nothing.
std::optional<std::string> json_error(std::string_view text) {
    JsonChecker checker;
    // sax_parse() is strict by default: text left after the first value, as in "{} {}", is an
    // error.
    if (nlohmann::json::sax_parse(text, &checker) && checker.error.empty()) {
        return std::nullopt;
    }
    return checker.error;
}

// The texts of the elements of a JSON array known to be valid, as they stand in the file:
// each is read on its own, so repeated member names stay as written.
std::vector<std::string_view> array_elements(std::string_view array) {
    // Checks no syntax and relies on json_error() having passed. In [{"a":[1,2]}, 3] the comma
    // between 1 and 2 is at depth 2 and cuts nothing; the one at depth 1 ends the first element
    // and the last bracket ends the 3. The results are views into `array` and live no longer than
    // its text.
    std::vector<std::string_view> elements;
    std::size_t depth = 0;
    std::size_t start = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < array.size(); ++i) {
        const char c = array[i];
        // Brackets and commas inside a string do not count. The character after a backslash is
        // skipped, so an escaped quote does not end the string.
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth == 1) {
                    start = i + 1;
                }
                break;
            case ']':
            case '}':
                if (depth-- == 1) {
                    // In valid JSON the last piece is empty just for "[]", which must give no
                    // element.
                    if (const auto last = sql::scan::trim_white_space(array.substr(start, i - start)); !last.empty()) {
                        elements.push_back(last);
                    }
                }
                break;
            case ',':
                if (depth == 1) {
                    elements.push_back(sql::scan::trim_white_space(array.substr(start, i - start)));
                    start = i + 1;
                }
                break;
            default:
                break;
        }
    }
    return elements;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // Taking an unsigned char keeps the argument of std::tolower() in its allowed range; a
    // negative char would not be.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// An empty text is refused, and looks_like_decimal() counts on it to reject "1." and "1e".
bool is_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Optional "-", a mantissa of integer digits with an optional fraction, an optional
// exponent; at least a dot or an exponent.
bool looks_like_decimal(std::string_view text) {
    // "-1.5e3" and "1e5" pass. "12" has neither dot nor exponent, ".5" has no integer digits and
    // "01.5" has a leading zero, so those three fail.
    if (text.starts_with('-')) {
        text.remove_prefix(1);
    }
    const auto exponent = text.find_first_of("eE");
    std::string_view mantissa = text.substr(0, exponent);
    bool marked = exponent != std::string_view::npos;
    if (const auto dot = mantissa.find('.'); dot != std::string_view::npos) {
        if (!is_digits(mantissa.substr(dot + 1))) {
            return false;
        }
        mantissa = mantissa.substr(0, dot);
        marked = true;
    }
    // The sign was removed above, but looks_like_integer() accepts one of its own. Without the
    // last test "--1.5" would pass.
    if (!marked || !looks_like_integer(mantissa) || mantissa.starts_with('-')) {
        return false;
    }
    if (exponent != std::string_view::npos) {
        std::string_view power = text.substr(exponent + 1);
        if (power.starts_with('+') || power.starts_with('-')) {
            power.remove_prefix(1);
        }
        return is_digits(power);
    }
    return true;
}

// Looks at the shape of the first ten characters and nothing else: "2024-99-99" passes, and
// parse_iso_date() has the last word.
bool looks_like_iso_date_start(std::string_view text) {
    if (text.size() < 10) {
        return false;
    }
    const auto digits = [&](std::size_t from, std::size_t count) { return is_digits(text.substr(from, count)); };
    return digits(0, 4) && text[4] == '-' && digits(5, 2) && text[7] == '-' && digits(8, 2);
}

// The holder must contain "v": the result of the search is not tested. json_container() has just
// built the document with that one field.
BsonValue value_of_field(const BsonDoc& holder) {
    bson_iter_t it;
    bson_iter_init_find(&it, &holder.get(), "v");
    return BsonValue(*bson_iter_value(&it));
}

// A JSON text that is an array or a document, read as Extended JSON.
std::optional<BsonValue> json_container(std::string_view text) {
    // The cell is checked on its own before it is wrapped. A text such as {}, "w": 1 would
    // otherwise fit into the wrapper as two members.
    if (!nlohmann::json::accept(text)) {
        return std::nullopt;
    }
    // The wrapper lets a single call read an array, a document or a typed form.
    const std::string wrapped = fmt::format("{{\"v\": {}}}", text);
    bson_error_t error{};
    bson_t* parsed = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(wrapped.data()),
                                        static_cast<ssize_t>(wrapped.size()), &error);
    if (parsed == nullptr) {
        return std::nullopt;
    }
    BsonDoc holder(*parsed);
    bson_destroy(parsed);
    BsonValue value = value_of_field(holder);
    // Extended JSON can turn braces into a scalar: {"$numberInt":"5"} reads as an integer. Such a
    // cell is declined here, and csv_cell_value() keeps it as text.
    if (value.type() != BSON_TYPE_ARRAY && value.type() != BSON_TYPE_DOCUMENT) {
        return std::nullopt;
    }
    return value;
}

// Tries the types in a fixed order and falls back to text. "12" gives a 32-bit integer,
// "3000000000" a 64-bit one, "1.5" a double, and "007" stays text. `keep_text` switches the
// guesses off, but not the first two tests.
BsonValue csv_cell_value(std::string_view header, std::string_view cell, bool keep_text, bool parse_dates) {
    if (cell == files::QUOTED_EMPTY_MARK) {
        return BsonValue::from_utf8("");
    }
    // Comes before `keep_text`, so a top-level id keeps its type in that mode too. It is the
    // counterpart of document_csv_cells(), which writes such an id as 24 bare digits.
    if (header == "_id" && cell.size() == 24 &&
        std::ranges::all_of(cell, [](char c) { return base::hex_digit_value(c) >= 0; })) {
        bson_value_t oid{};
        oid.value_type = BSON_TYPE_OID;
        // The copy supplies the closing zero byte that this function needs and a view does not
        // promise.
        bson_oid_init_from_string(&oid.value.v_oid, std::string(cell).c_str());
        return BsonValue(oid);
    }
    if (!keep_text) {
        if (cell == "true" || cell == "false") {
            return BsonValue::from_bool(cell == "true");
        }
        if (cell == "null") {
            return BsonValue::null();
        }
        if (looks_like_integer(cell)) {
            std::int64_t n = 0;
            const auto [end, error] = std::from_chars(cell.data(), cell.data() + cell.size(), n);
            // A number that does not fit 64 bits, such as 9223372036854775808, fails here and
            // stays text, so no digit is lost.
            if (error == std::errc() && end == cell.data() + cell.size()) {
                if (n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max()) {
                    return BsonValue::from_int32(static_cast<std::int32_t>(n));
                }
                return BsonValue::from_int64(n);
            }
            return BsonValue::from_utf8(cell);
        }
        if (looks_like_decimal(cell)) {
            double d = 0;
            const auto [end, error] = std::from_chars(cell.data(), cell.data() + cell.size(), d);
            // A value out of range such as 1e999 is kept as text too, rather than becoming an
            // infinity.
            if (error == std::errc() && end == cell.data() + cell.size()) {
                return BsonValue::from_double(d);
            }
            return BsonValue::from_utf8(cell);
        }
        if (cell.starts_with('[') || cell.starts_with('{')) {
            if (auto container = json_container(cell)) {
                return std::move(*container);
            }
        }
        // The shape test spares parse_iso_date() most other texts. A cell it then declines falls
        // through to plain text.
        if (parse_dates && looks_like_iso_date_start(cell)) {
            if (auto millis = mongo::parse_iso_date(cell)) {
                bson_value_t date{};
                date.value_type = BSON_TYPE_DATE_TIME;
                date.value.v_datetime = *millis;
                return BsonValue(date);
            }
        }
    }
    return BsonValue::from_utf8(cell);
}

// Splits the header into field paths once, then builds one document per row. The call fails as a
// whole only when the table cannot be read; a refused row adds a line to `errors` and the next
// rows go on.
std::expected<ImportResult, std::string> parse_csv_import(std::string_view text, bool keep_text, bool parse_dates) {
    auto table = files::read_csv(text, true);
    if (!table) {
        return std::unexpected(std::move(table.error()));
    }
    // The segments are views into table->header, so the table must stay in place while the rows
    // are read.
    std::vector<std::vector<std::string_view>> paths;
    for (const std::string& header : table->header) {
        std::vector<std::string_view> segments;
        std::string_view rest = header;
        bool empty_segment = false;
        while (true) {
            const auto dot = rest.find('.');
            // "a.b" gives the segments "a" and "b". Without a dot, `dot` is npos and substr()
            // takes all that is left.
            const std::string_view segment = rest.substr(0, dot);
            empty_segment = empty_segment || segment.empty();
            segments.push_back(segment);
            if (dot == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(dot + 1);
        }
        // A header with an empty part, such as "a..b" or ".a", is no usable path. The whole header
        // becomes one field name, dots included.
        if (empty_segment) {
            segments = {std::string_view(header)};
        }
        paths.push_back(std::move(segments));
    }
    ImportResult result;
    for (std::size_t r = 0; r < table->rows.size(); ++r) {
        const auto& row = table->rows[r];
        const std::size_t line = r + 2;
        if (row.size() != table->header.size()) {
            result.errors.push_back(
                fmt::format("ligne {} : {}", line, fmt::format("{} champs pour {} colonnes", row.size(), table->header.size())));
            continue;
        }
        BsonDoc document;
        bool rejected = false;
        for (std::size_t c = 0; c < row.size() && !rejected; ++c) {
            // An empty cell leaves the field out of the document instead of storing an empty text.
            if (row[c].empty()) {
                continue;
            }
            const BsonValue value = csv_cell_value(table->header[c], row[c], keep_text, parse_dates);
            // Fails when two columns want the same place, for instance "a" and "a.b" both filled
            // in one row. The document is then dropped whole, and the loop condition stops at the
            // first conflict so the row gets a single error.
            if (!insert_at_path(document, paths[c], value.get())) {
                result.errors.push_back(fmt::format(
                    "ligne {} : {}", line, fmt::format("conflit de chemins sur la colonne « {} »", table->header[c])));
                rejected = true;
            }
        }
        if (!rejected) {
            result.documents.push_back(std::move(document));
        }
    }
    return result;
}

// One JSON Lines record: the document, or the French reason it is refused.
std::expected<BsonDoc, std::string> json_line_document(std::string_view line) {
    // Exactly one value per line: libbson alone would read the first of two documents and
    // drop the other, or merge documents separated by a comma.
    if (auto invalid = json_error(line)) {
        return std::unexpected(fmt::format("JSON invalide : {}", *invalid));
    }
    return bson_to_document(line);
}

// write() may take fewer bytes than asked, so the rest is offered again until none is left. An
// earlier failure turns the call into a no-op, which lets callers keep writing and look at
// `failure` later.
void write_all(int fd, std::string_view bytes, std::string& failure) {
    while (!bytes.empty() && failure.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0) {
            // A signal came before anything was written, so the same bytes are tried again.
            if (errno == EINTR) {
                continue;
            }
            failure = std::strerror(errno);
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
}

}  // namespace

// The last extension decides, in either case: "a.csv.JSON" is JSON. A name without an extension
// gives nothing, and so does a bare ".json", which std::filesystem takes as a stem.
std::optional<TransferFormat> transfer_format_from_path(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    if (extension.starts_with('.')) {
        extension.erase(0, 1);
    }
    extension = ascii_lower(extension);
    if (extension == "json") {
        return TransferFormat::Json;
    }
    if (extension == "jsonl" || extension == "ndjson") {
        return TransferFormat::JsonLines;
    }
    if (extension == "csv") {
        return TransferFormat::Csv;
    }
    return std::nullopt;
}

// "ndjson" is recognised when reading a path, but JSON Lines files are named "jsonl". The return
// after the switch covers a value outside the enumeration.
std::string_view transfer_extension(TransferFormat format) {
    switch (format) {
        case TransferFormat::Json:
            return "json";
        case TransferFormat::JsonLines:
            return "jsonl";
        case TransferFormat::Csv:
            return "csv";
    }
    return "json";
}

// The text is built in a local string, so a half-written document is dropped with it on failure.
// No line feed is added.
std::expected<std::string, std::string> document_to_json_line(const bson_t& document) {
    std::string out;
    if (auto written = mongo::append_document_json(out, document); !written) {
        return std::unexpected(mongo::not_utf8_message(written.error()));
    }
    return out;
}

std::expected<std::string, std::string> value_to_relaxed_json(const bson_value_t& value) {
    std::string out;
    if (auto written = mongo::append_value_json(out, value); !written) {
        return std::unexpected(mongo::not_utf8_message(written.error()));
    }
    return out;
}

// Flattens sub-documents by recursion but keeps arrays whole: {a: {b: 1}, c: [2]} gives ("a.b",
// "1") and ("c", "[2]"). `prefix` is empty at the top level alone; an optional tells that apart
// from a parent whose key is "".
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> document_csv_cells(
    const bson_t& document, const std::optional<std::string>& prefix) {
    std::vector<std::pair<std::string, std::string>> cells;
    bson_iter_t it;
    if (!bson_iter_init(&it, &document)) {
        return cells;
    }

    while (bson_iter_next(&it)) {
        const std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
        std::string name = prefix ? fmt::format("{}.{}", *prefix, key) : std::string(key);
        const bson_value_t& value = *bson_iter_value(&it);
        if (value.value_type == BSON_TYPE_DOCUMENT) {
            const BsonDoc inner = BsonValue(value).as_doc();
            // An empty sub-document would yield no cell and vanish from the export. It goes on to
            // the default case instead and is written as {}.
            if (!inner.empty()) {
                auto nested = document_csv_cells(inner.get(), name);
                if (!nested) {
                    return nested;
                }
                std::ranges::move(*nested, std::back_inserter(cells));
                continue;
            }
        }
        std::string text;
        bool written = true;
        // Cells that are JSON: a string that is not UTF-8 inside them fails the document.
        std::string bad_path;
        const auto json = [&](const bson_value_t& v, std::string& into) {
            auto done = mongo::append_value_json(into, v);
            if (!done) {
                // The writer starts from an empty path, so its error is relative to this cell.
                // Index 3 of the array "a.b" becomes "a.b.3"; an empty path means the value itself
                // is at fault.
                bad_path = done.error().path.empty() ? name : name + "." + done.error().path;
            }
            return done.has_value();
        };
        switch (value.value_type) {
            case BSON_TYPE_DOUBLE:
                // The rest are NaN and the infinities, which take the typed JSON form.
                if (std::isfinite(value.value.v_double)) {
                    text = mongo::format_shell_double(value.value.v_double);
                } else {
                    written = json(value, text);
                }
                break;
            case BSON_TYPE_UTF8:
                text.assign(value.value.v_utf8.str, value.value.v_utf8.len);
                break;
            case BSON_TYPE_BOOL:
                text = value.value.v_bool ? "true" : "false";
                break;
            case BSON_TYPE_NULL:
                // The export functions fill the columns a document lacks with this same mark, so
                // in the written CSV a null and a missing field look alike.
                text = base::NULL_MARK;
                break;
            case BSON_TYPE_INT32:
                text = std::to_string(value.value.v_int32);
                break;
            case BSON_TYPE_INT64:
                text = std::to_string(value.value.v_int64);
                break;
            case BSON_TYPE_OID:
                // Bare digits are read back as an id in the top-level "_id" column alone. Anywhere
                // else the id is written as {"$oid": …}, which keeps its type visible.
                if (!prefix && key == "_id") {
                    char hex[25];
                    bson_oid_to_string(&value.value.v_oid, hex);
                    text = hex;
                } else {
                    written = json(value, text);
                }
                break;
            case BSON_TYPE_DATE_TIME:
                if (auto date = mongo::format_iso_date(value.value.v_datetime)) {
                    text = std::move(*date);
                } else {
                    written = json(value, text);
                }
                break;
            default:
                written = json(value, text);
                break;
        }
        if (!written) {
            return std::unexpected(mongo::not_utf8_message(mongo::NotUtf8{bad_path}));
        }
        cells.emplace_back(std::move(name), std::move(text));
    }
    return cells;
}

namespace {

// A CSV column met for the first time: "_id" goes first, the others in the order met.
void add_csv_column(std::vector<std::string>& order, std::unordered_map<std::string, std::size_t>& index,
                    const std::string& name) {
    if (index.contains(name)) {
        return;
    }
    if (name == "_id") {
        order.insert(order.begin(), name);
    } else {
        order.push_back(name);
    }
    // The index is rebuilt in full because putting "_id" first moves the others: with [a, b], a
    // goes from 0 to 1. Names already known return before this.
    index.clear();
    for (std::size_t i = 0; i < order.size(); ++i) {
        index.emplace(order[i], i);
    }
}

}  // namespace

// Builds the whole export in memory. mongo_export_to_file() lays out its text the same way with
// code of its own, so a change of layout has to be made in both.
std::expected<std::string, std::string> write_mongo_export(const std::vector<BsonDoc>& documents,
                                                          TransferFormat format) {
    switch (format) {
        case TransferFormat::Json:
        case TransferFormat::JsonLines: {
            const bool array = format == TransferFormat::Json;
            // Without this case an empty list would leave a blank line between the brackets.
            if (array && documents.empty()) {
                return std::string("[]\n");
            }
            std::string out = array ? "[\n" : "";
            for (std::size_t i = 0; i < documents.size(); ++i) {
                if (array) {
                    // The separator goes before a document, so none is left after the last one,
                    // where JSON would refuse a comma.
                    out += i > 0 ? ",\n  " : "  ";
                }
                if (auto written = mongo::append_document_json(out, documents[i].get()); !written) {
                    return std::unexpected(
                        document_failure(documents[i].get(), i + 1, mongo::not_utf8_message(written.error())));
                }
                if (!array) {
                    out += '\n';
                }
            }
            if (array) {
                out += "\n]\n";
            }
            return out;
        }
        case TransferFormat::Csv:
            break;
    }
    std::vector<std::string> order;
    std::unordered_map<std::string, std::size_t> index;
    // The columns are known after the last document, so the cells of all documents are kept until
    // the rows can be built.
    std::vector<std::vector<std::pair<std::string, std::string>>> all;
    all.reserve(documents.size());
    for (std::size_t i = 0; i < documents.size(); ++i) {
        auto cells = document_csv_cells(documents[i].get(), std::nullopt);
        if (!cells) {
            return std::unexpected(document_failure(documents[i].get(), i + 1, cells.error()));
        }
        all.push_back(std::move(*cells));
        for (const auto& [name, text] : all.back()) {
            add_csv_column(order, index, name);
        }
    }
    records::QueryResult result;
    for (const std::string& name : order) {
        result.columns.push_back(records::Column{name, "string", true, name == "_id"});
    }
    std::vector<std::string_view> row(order.size());
    for (const auto& cells : all) {
        // The row is reused, so it is reset first: a field this document lacks would otherwise
        // show the value of the one before.
        std::ranges::fill(row, base::NULL_MARK);
        for (const auto& [name, text] : cells) {
            // at() finds every name, since the loop above registered those of all documents. If a
            // document repeats a name, its last value wins.
            row[index.at(name)] = text;
        }
        result.rows.append_row(std::span<const std::string_view>(row));
    }
    return files::write_csv(result, true);
}

// A leading zero is refused, so codes such as "007" are not taken for numbers, and so is a "+".
// The length is not limited: callers must expect a number too large for their type.
bool looks_like_integer(std::string_view text) noexcept {
    if (text.starts_with('-')) {
        text.remove_prefix(1);
    }
    return is_digits(text) && (text.size() == 1 || text[0] != '0');
}

// Follows the path down by recursion and rebuilds each level on the way back. Path a.d with 3
// turns {a: {b: 1}, c: 2} into {a: {b: 1, d: 3}, c: 2}. `document` is replaced at the very end, so
// a conflict deeper down leaves it unchanged.
bool insert_at_path(BsonDoc& document, const std::vector<std::string_view>& segments, const bson_value_t& value) {
    if (segments.empty()) {
        return false;
    }
    const std::string first(segments[0]);
    bson_iter_t it;
    const bool present = bson_iter_init_find(&it, &document.get(), first.c_str());
    // An existing field is not overwritten. Two columns with the same header therefore conflict
    // when both are filled.
    if (segments.size() == 1) {
        return !present && mongo::append_value(document.raw(), first, value);
    }
    BsonDoc inner;
    if (present) {
        // The path goes through a field that already holds something other than a document, as
        // when "a" was filled before "a.b".
        if (!BSON_ITER_HOLDS_DOCUMENT(&it)) {
            return false;
        }
        inner = BsonValue(*bson_iter_value(&it)).as_doc();
    }
    const std::vector<std::string_view> rest(segments.begin() + 1, segments.end());
    if (!insert_at_path(inner, rest, value)) {
        return false;
    }
    // Rebuilt with the sub-document in its first place.
    BsonDoc rebuilt;
    bool placed = false;
    // BSON stores a sub-document inline behind its length, so it cannot grow in place and the
    // fields are copied around it. `placed` limits the replacement to the first field of that
    // name.
    if (bson_iter_init(&it, &document.get())) {
        while (bson_iter_next(&it)) {
            if (!placed && first == bson_iter_key(&it)) {
                BSON_APPEND_DOCUMENT(rebuilt.raw(), first.c_str(), &inner.get());
                placed = true;
            } else {
                (void)mongo::append_value(rebuilt.raw(), bson_iter_key(&it), *bson_iter_value(&it));
            }
        }
    }
    // The field did not exist yet, so it goes last and the fields follow the order of the columns.
    if (!placed) {
        BSON_APPEND_DOCUMENT(rebuilt.raw(), first.c_str(), &inner.get());
    }
    document = std::move(rebuilt);
    return true;
}

std::expected<BsonDoc, std::string> bson_to_document(std::string_view json) {
    const std::string_view trimmed = sql::scan::trim_white_space(json);
    // A text such as 5 or [1] is turned away here with a plain message before libbson sees it.
    if (!trimmed.starts_with('{')) {
        return std::unexpected(std::string("document attendu"));
    }
    bson_error_t error{};
    bson_t* parsed = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()),
                                        static_cast<ssize_t>(json.size()), &error);
    if (parsed == nullptr) {
        return std::unexpected(fmt::format("JSON étendu invalide : {}", error.message));
    }
    BsonDoc doc(*parsed);
    // bson_new_from_json() allocates, and the caller has to free what it returns.
    bson_destroy(parsed);
    return doc;
}

// Has two levels of failure: the returned error means that nothing could be read, while `errors`
// lists refused records beside the accepted documents. `keep_text` and `parse_dates` matter for
// CSV alone, as JSON carries its own types.
std::expected<ImportResult, std::string> parse_mongo_import(std::string_view text, TransferFormat format,
                                                          bool keep_text, bool parse_dates) {
    // The UTF-8 byte order mark is dropped here, once for the three formats, so that their readers
    // start at the first real character.
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    ImportResult result;
    switch (format) {
        case TransferFormat::Json: {
            // The whole text is checked once without building it, then each element is read
            // from its own text: fields keep the file's order and repeated names, and no value
            // of the file is ever written out again.
            if (auto invalid = json_error(text)) {
                return std::unexpected(invalid_json_file_error(*invalid));
            }
            const std::string_view whole = sql::scan::trim_white_space(text);
            // A file holding a single object is read as a list of one document. Any other value
            // that is not an array becomes one element too, and bson_to_document() then refuses
            // it.
            const std::vector<std::string_view> elements =
                whole.starts_with('[') ? array_elements(whole) : std::vector<std::string_view>{whole};
            for (std::size_t i = 0; i < elements.size(); ++i) {
                auto doc = bson_to_document(elements[i]);
                if (doc) {
                    result.documents.push_back(std::move(*doc));
                } else {
                    // A valid element that is no document, or bad Extended JSON, costs that
                    // element alone. Numbers start at 1.
                    result.errors.push_back(fmt::format("élément {} : {}", i + 1, doc.error()));
                }
            }
            return result;
        }
        case TransferFormat::JsonLines: {
            std::size_t number = 0;
            while (!text.empty()) {
                const auto end = text.find('\n');
                std::string_view line = text.substr(0, end);
                // `line` stays valid, as it views the same characters; advancing `text` first lets
                // the branches below continue freely. The last line may lack a line feed, and then
                // the rest is taken.
                text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
                // Counted before blank lines are skipped, so the number in an error matches the
                // line in the file.
                ++number;
                if (line.ends_with('\r')) {
                    line.remove_suffix(1);
                }
                if (sql::scan::trim_white_space(line).empty()) {
                    continue;
                }
                auto doc = json_line_document(line);
                if (doc) {
                    result.documents.push_back(std::move(*doc));
                } else {
                    result.errors.push_back(fmt::format("ligne {} : {}", number, doc.error()));
                }
            }
            return result;
        }
        case TransferFormat::Csv:
            break;
    }
    return parse_csv_import(text, keep_text, parse_dates);
}

// Keeps the order of the documents, which describe_write_errors() needs to turn an index into a
// position. 2500 small documents give batches of 1000, 1000 and 500, and an empty list gives none.
std::vector<std::vector<BsonDoc>> batch_documents(std::vector<BsonDoc> documents) {
    std::vector<std::vector<BsonDoc>> batches;
    std::vector<BsonDoc> current;
    std::size_t bytes = 0;
    for (BsonDoc& doc : documents) {
        const std::size_t size = doc.get().len;
        // The test for an empty batch comes first: a document above the byte limit then gets a
        // batch to itself, with no empty one before it.
        if (!current.empty() && (current.size() >= BATCH_DOCUMENTS || bytes + size > BATCH_BYTES)) {
            batches.push_back(std::move(current));
            // A moved-from vector is valid but its content is unspecified, so it is emptied before
            // reuse.
            current.clear();
            bytes = 0;
        }
        bytes += size;
        current.push_back(std::move(doc));
    }
    if (!current.empty()) {
        batches.push_back(std::move(current));
    }
    return batches;
}

// Accepts the three numeric types a server may use for a count. A missing field or another type
// gives 0, which callers cannot tell from a real zero.
std::uint64_t bson_u64_field(const bson_t& document, const char* key) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, &document, key)) {
        return 0;
    }
    if (BSON_ITER_HOLDS_DOUBLE(&it)) {
        const double d = bson_iter_double(&it);
        // Written as a negation so that NaN is caught as well: it fails each comparison and would
        // otherwise reach the cast.
        if (!(d > 0)) {
            return 0;
        }
        // This is 2 to the power 64, the first double past the range of the result. Casting it or
        // anything larger would be undefined.
        if (d >= 18446744073709551616.0) {
            return std::numeric_limits<std::uint64_t>::max();
        }
        return static_cast<std::uint64_t>(d);
    }
    if (BSON_ITER_HOLDS_INT32(&it)) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(bson_iter_int32(&it)));
    }
    if (BSON_ITER_HOLDS_INT64(&it)) {
        return static_cast<std::uint64_t>(bson_iter_int64(&it));
    }
    return 0;
}

// The server numbers its errors within one command, and `offset` is the number of documents sent
// before it. Index 4 after a first batch of 1000 is reported as document 1005. A reply without
// "writeErrors" adds nothing.
void describe_write_errors(const bson_t& reply, const std::vector<BsonDoc>& batch, std::uint64_t offset,
                           std::vector<std::string>& errors) {
    bson_iter_t it;
    bson_iter_t child;
    if (!bson_iter_init_find(&it, &reply, "writeErrors") || !BSON_ITER_HOLDS_ARRAY(&it) ||
        !bson_iter_recurse(&it, &child)) {
        return;
    }
    while (bson_iter_next(&child)) {
        if (!BSON_ITER_HOLDS_DOCUMENT(&child)) {
            continue;
        }
        const BsonDoc entry = BsonValue(*bson_iter_value(&child)).as_doc();
        const std::uint64_t index = bson_u64_field(entry.get(), "index");
        std::string id_text;
        bson_iter_t id;
        // The index comes from the reply, so it is compared with the batch before use. Out of
        // range, the line just lacks its _id.
        if (index < batch.size() && bson_iter_init_find(&id, &batch[index].get(), "_id")) {
            id_text = fmt::format(" (_id {})", mongo::format_shell_value(*bson_iter_value(&id), mongo::ShellPrintMode::Compact));
        }
        std::string message = "erreur d'écriture";
        bson_iter_t errmsg;
        if (bson_iter_init_find(&errmsg, &entry.get(), "errmsg") && BSON_ITER_HOLDS_UTF8(&errmsg)) {
            message = bson_iter_utf8(&errmsg, nullptr);
        }
        errors.push_back(fmt::format("document {}{} : {}", offset + index + 1, id_text, message));
    }
}

std::string filter_error_text(std::string_view message) {
    return fmt::format("Filtre : {}", message);
}

std::string invalid_json_file_error(std::string_view parse_error) {
    return fmt::format("Fichier JSON invalide : {}", parse_error);
}

std::expected<std::pair<std::filesystem::path, std::uint64_t>, std::string> mongo_export_collection(
    const mongo::MongoClient& client, const mongo::CollectionTarget& target, std::string_view filter_text,
    TransferFormat format, const std::filesystem::path& folder) {
    // Collection names may hold characters unfit for a file name, hence the sanitizing. A file
    // already at that path is replaced once the export succeeds.
    const std::filesystem::path path =
        folder /
        fmt::format("{}.{}", files::sanitize_file_name(target.collection), transfer_extension(format));
    auto written = mongo_export_to_file(client, target, filter_text, format, path, {});
    if (!written) {
        return std::unexpected(std::move(written.error()));
    }
    return std::pair{path, *written};
}

// Checks the filter and, for CSV, collects the columns before any file exists, so errors up to
// there return at once. After the temporary file is made there is no early return: problems go
// into `changed` or `failure`, and the single exit at the end closes the file and removes it.
std::expected<std::uint64_t, std::string> mongo_export_to_file(const mongo::MongoClient& client,
                                                              const mongo::CollectionTarget& target,
                                                              std::string_view filter_text, TransferFormat format,
                                                              const std::filesystem::path& path,
                                                              const std::function<void(std::uint64_t)>& progress) {
    // A bare file name has no parent. The folder matters because rename() works within one file
    // system, so the temporary file has to sit beside the target.
    const std::filesystem::path folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    BsonDoc filter;
    // A blank filter leaves an empty document, which matches the whole collection.
    if (!sql::scan::trim_white_space(filter_text).empty()) {
        auto parsed = mongo::parse_shell_document(filter_text);
        if (!parsed) {
            return std::unexpected(filter_error_text(parsed.error().message));
        }
        filter = std::move(*parsed);
    }
    // Declared before the collection and the cursor, so it is released after them; both belong to
    // the leased client and must not outlive it.
    const auto lease = client.lease();
    const mongo::CollectionPtr collection(
        mongoc_client_get_collection(lease.get(), target.database.c_str(), target.collection.c_str()));
    mongo::CursorPtr cursor(mongoc_collection_find_with_opts(collection.get(), &filter.get(), nullptr, nullptr));

    // mongoc_cursor_next() returns false at the end and on an error alike. This has to be asked
    // after each loop, or a broken read would pass for a complete export.
    const auto cursor_error = [&]() -> std::optional<std::string> {
        bson_error_t error{};
        const bson_t* reply = nullptr;
        if (mongoc_cursor_error_document(cursor.get(), &error, &reply)) {
            return mongo::mongo_error_message(error, reply);
        }
        return std::nullopt;
    };
    const bson_t* doc = nullptr;
    std::uint64_t count = 0;
    // CSV: the columns are the union of every document's fields. A first pass reads only the
    // field names and a second one writes the rows, so no document is kept.
    std::vector<std::string> order;
    std::unordered_map<std::string, std::size_t> index;
    records::QueryResult rows;
    std::string header;
    if (format == TransferFormat::Csv) {
        std::uint64_t position = 0;
        while (mongoc_cursor_next(cursor.get(), &doc)) {
            auto cells = document_csv_cells(*doc, std::nullopt);
            if (!cells) {
                return std::unexpected(document_failure(*doc, position + 1, cells.error()));
            }
            ++position;
            for (const auto& [name, text] : *cells) {
                add_csv_column(order, index, name);
            }
        }
        if (auto failed = cursor_error()) {
            return std::unexpected(std::move(*failed));
        }
        for (const std::string& name : order) {
            rows.columns.push_back(records::Column{name, "string", true, name == "_id"});
        }
        // Written without rows, so it is the exact text that begins each later write_csv() of the
        // same columns. flush_rows() cuts off that many characters.
        header = files::write_csv(rows, true);
        // A cursor runs forward once, so the second pass needs a new query with the same filter.
        // Other clients may write between the two, which the row loop has to handle.
        cursor.reset(mongoc_collection_find_with_opts(collection.get(), &filter.get(), nullptr, nullptr));
    }
    // Why the export stopped before the end: the collection changed, or a document cannot
    // be written.
    std::optional<std::string> changed;
    std::vector<std::string_view> row(order.size());
    const auto flush_rows = [&](std::string& out) {
        if (!rows.rows.empty()) {
            // The view looks into a temporary string that lives until the end of this statement,
            // long enough for the append.
            out += std::string_view(files::write_csv(rows, true)).substr(header.size());
            rows.rows = {};
        }
    };

    // Streamed into a temporary file beside the target, renamed over it at the end.
    std::string temp_name = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    // mkstemp() replaces the X characters in the buffer with the name it chose, which is why
    // `temp_name` is not const and is used again for the rename. The file is created readable and
    // writable by its owner alone.
    const int fd = ::mkstemp(temp_name.data());
    if (fd < 0) {
        return std::unexpected(fmt::format("Écriture de {} impossible", path.string()));
    }
    std::string failure;
    std::string buffer;
    // 1 << 20 bytes is 1 MiB, the size at which the loops below write the buffer out.
    buffer.reserve(1U << 20U);
    if (format == TransferFormat::Json) {
        buffer += "[\n";
    } else if (format == TransferFormat::Csv) {
        buffer += header;
    }
    // The two flags are tested before the cursor moves, so nothing more is fetched once the export
    // is lost.
    while (failure.empty() && !changed && mongoc_cursor_next(cursor.get(), &doc)) {
        if (format == TransferFormat::Csv) {
            const auto cells = document_csv_cells(*doc, std::nullopt);
            if (!cells) {
                changed = document_failure(*doc, count + 1, cells.error());
                break;
            }
            std::ranges::fill(row, base::NULL_MARK);
            for (const auto& [name, text] : *cells) {
                const auto found = index.find(name);
                if (found == index.end()) {
                    // A field the first pass did not see: its column is missing from the header.
                    changed = fmt::format("la collection a changé pendant l'export (champ {})", name);
                    break;
                }
                row[found->second] = text;
            }
            // Also reached when a field was unknown, since the break above leaves the inner loop
            // alone. The outer condition then stops the export and the file is removed, so the
            // incomplete row does not matter.
            rows.rows.append_row(std::span<const std::string_view>(row));
            ++count;
            // Rows become text a thousand at a time, so write_csv() does not repeat its header
            // work for each document.
            if (rows.rows.size() >= 1000) {
                flush_rows(buffer);
            }
            if (progress && count % 1000 == 0) {
                progress(count);
            }
            if (buffer.size() >= (1U << 20U)) {
                write_all(fd, buffer, failure);
                buffer.clear();
            }
            continue;
        }
        if (format == TransferFormat::Json) {
            // `count` is still the number of documents before this one: 0 gives the bare indent,
            // anything else the comma as well.
            buffer += count == 0 ? "  " : ",\n  ";
        }
        if (auto written = mongo::append_document_json(buffer, *doc); !written) {
            changed = document_failure(*doc, count + 1, mongo::not_utf8_message(written.error()));
            break;
        }
        if (format == TransferFormat::JsonLines) {
            buffer += '\n';
        }
        ++count;
        if (progress && count % 1000 == 0) {
            progress(count);
        }
        if (buffer.size() >= (1U << 20U)) {
            write_all(fd, buffer, failure);
            buffer.clear();
        }
    }
    if (format == TransferFormat::Json) {
        // With no document counted, nothing has reached the file yet, so the buffer and its
        // opening bracket can be replaced whole.
        buffer = count == 0 ? std::string("[]\n") : buffer + "\n]\n";
    }
    // Picks up the last rows, fewer than a thousand. For the JSON formats there are none and
    // nothing is added.
    flush_rows(buffer);
    write_all(fd, buffer, failure);
    // Done before the rename: after a crash the target name could otherwise stand for a file whose
    // content never reached the disk.
    if (failure.empty() && ::fsync(fd) != 0) {
        failure = std::strerror(errno);
    }
    ::close(fd);
    auto read_failure = cursor_error();
    // The order counts: rename() runs when everything before it went well, so an existing target
    // is not touched by a failed export. The messages below follow the same priority, a read error
    // first and a write error last.
    if (read_failure || changed || !failure.empty() || ::rename(temp_name.c_str(), path.c_str()) != 0) {
        ::unlink(temp_name.c_str());
        if (read_failure) {
            return std::unexpected(std::move(*read_failure));
        }
        if (changed) {
            return std::unexpected(std::move(*changed));
        }
        return std::unexpected(fmt::format("Écriture de {} impossible", path.string()));
    }
    return count;
}

// Sends one command per batch and adds up the replies. Documents refused one by one are listed and
// the next batch follows, whereas a command that fails ends the run. The report then still holds
// the counts gathered so far.
ImportReport mongo_import_documents(const mongo::MongoClient& client, const mongo::CollectionTarget& target,
                                    std::vector<BsonDoc> documents, bool replace,
                                    const std::function<void(std::uint64_t)>& progress) {
    ImportReport report;
    const auto lease = client.lease();
    mongoc_database_t* database = mongoc_client_get_database(lease.get(), target.database.c_str());
    std::uint64_t offset = 0;
    for (auto& batch : batch_documents(std::move(documents))) {
        BsonDoc command;
        bson_t list;
        if (!replace) {
            bson_append_utf8(command.raw(), "insert", -1, target.collection.data(), static_cast<int>(target.collection.size()));
            BSON_APPEND_ARRAY_BEGIN(command.raw(), "documents", &list);
            for (std::size_t i = 0; i < batch.size(); ++i) {
                char key[16];
                const char* key_text = nullptr;
                // libbson may point `key_text` at a constant string of its own for small numbers
                // and leave `key` unused, so the pointer must be the one passed on. Arrays in BSON
                // are keyed "0", "1" and so on.
                bson_uint32_to_string(static_cast<std::uint32_t>(i), &key_text, key, sizeof key);
                BSON_APPEND_DOCUMENT(&list, key_text, &batch[i].get());
            }
        } else {
            // Each document becomes an update that looks for its _id and puts the whole document
            // in place of what it finds, or inserts it when nothing matches.
            bson_append_utf8(command.raw(), "update", -1, target.collection.data(), static_cast<int>(target.collection.size()));
            BSON_APPEND_ARRAY_BEGIN(command.raw(), "updates", &list);
            for (std::size_t i = 0; i < batch.size(); ++i) {
                bson_iter_t it;
                if (!bson_iter_init_find(&it, &batch[i].get(), "_id")) {
                    // Without an _id every such document would upsert on {_id: null} and
                    // replace the one before: each gets an id of its own.
                    BsonDoc with_id;
                    bson_oid_t oid;
                    bson_oid_init(&oid, nullptr);
                    BSON_APPEND_OID(with_id.raw(), "_id", &oid);
                    // The new id goes in first and the fields follow, so the document sent has
                    // "_id" at its head.
                    bson_concat(with_id.raw(), &batch[i].get());
                    batch[i] = std::move(with_id);
                    // The earlier search ended without a match in the old document, which has been
                    // replaced since. The iterator has to stand on the new _id before its value is
                    // copied below.
                    bson_iter_init_find(&it, &batch[i].get(), "_id");
                }
                char key[16];
                const char* key_text = nullptr;
                bson_uint32_to_string(static_cast<std::uint32_t>(i), &key_text, key, sizeof key);
                bson_t entry;
                bson_t q;
                BSON_APPEND_DOCUMENT_BEGIN(&list, key_text, &entry);
                BSON_APPEND_DOCUMENT_BEGIN(&entry, "q", &q);
                (void)mongo::append_value(&q, "_id", *bson_iter_value(&it));
                // Opened levels are closed from the inside out: the query, then the entry, then
                // the list. A parent must not be appended to while a child is open.
                bson_append_document_end(&entry, &q);
                BSON_APPEND_DOCUMENT(&entry, "u", &batch[i].get());
                BSON_APPEND_BOOL(&entry, "upsert", true);
                bson_append_document_end(&list, &entry);
            }
        }
        bson_append_array_end(command.raw(), &list);
        // Lets the server carry on after a refused document, so one reply lists the errors of the
        // whole batch.
        BSON_APPEND_BOOL(command.raw(), "ordered", false);
        bson_t reply;
        bson_error_t error{};
        // The driver sets `reply` on failure too, so both ways out of the loop body destroy it.
        const bool ok = mongoc_database_write_command_with_opts(database, &command.get(), nullptr, &reply, &error);
        // A reply with per-document errors still counts the documents that were written, so it is
        // read even when the command is reported as failed.
        if (ok || bson_has_field(&reply, "writeErrors")) {
            const std::uint64_t n = bson_u64_field(reply, "n");
            if (!replace) {
                report.inserted += n;
            } else {
                bson_iter_t it;
                std::uint64_t upserted = 0;
                if (bson_iter_init_find(&it, &reply, "upserted") && BSON_ITER_HOLDS_ARRAY(&it)) {
                    // The server lists the ids it created in an array; counting its keys gives
                    // their number.
                    upserted = bson_count_keys(BsonValue(*bson_iter_value(&it)).as_doc().raw());
                }
                report.inserted += upserted;
                // "n" covers matched and created documents together: 10 with 3 created means 3
                // inserted and 7 replaced. The comparison keeps the unsigned subtraction from
                // wrapping.
                report.replaced += n >= upserted ? n - upserted : 0;
            }
            describe_write_errors(reply, batch, offset, report.errors);
        }
        if (!ok) {
            report.errors.push_back(mongo::mongo_error_message(error, &reply));
            bson_destroy(&reply);
            // The batches before this one stay written; the report says how many.
            break;
        }
        bson_destroy(&reply);
        // Counts the refused documents of the batch as well, so positions in later errors still
        // refer to the list as it was given.
        offset += batch.size();
        if (progress) {
            progress(offset);
        }
    }
    // The loop ends by break, not by return, so this is reached after a failure too, while the
    // lease is still held.
    mongoc_database_destroy(database);
    return report;
}

// The extension alone decides the format, and an unknown one gives the same message as a file that
// cannot be read. Records refused while parsing do not keep the others from being sent.
std::expected<ImportReport, std::string> mongo_import_file(const mongo::MongoClient& client,
                                                         const mongo::CollectionTarget& target,
                                                         const std::filesystem::path& path,
                                                         const ImportOptions& options) {
    const auto format = transfer_format_from_path(path);
    if (!format) {
        return std::unexpected(fmt::format("Lecture de {} impossible", path.string()));
    }
    auto text = base::read_settings_file(path, std::numeric_limits<std::size_t>::max());
    if (!text) {
        return std::unexpected(fmt::format("Lecture de {} impossible", path.string()));
    }
    auto parsed = parse_mongo_import(*text, *format, options.keep_text, options.parse_dates);
    if (!parsed) {
        return std::unexpected(std::move(parsed.error()));
    }
    ImportReport report = mongo_import_documents(client, target, std::move(parsed->documents), options.replace);
    report.errors.insert(report.errors.begin(), parsed->errors.begin(), parsed->errors.end());
    return report;
}

}  // namespace ql::engine::nosql::mongo
