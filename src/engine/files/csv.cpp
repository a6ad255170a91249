/*
 * Turns query results into CSV text and CSV text back into records. On the writing side, each row
 * goes field by field through append_csv_field onto one growing string. On the reading side, a
 * CsvReader pulls chunks from a CsvSource into its buffer, and next_record runs a byte-level state
 * machine over them; the header, row and single-line readers are thin layers above it that decide
 * what a blank, oversized or wrongly sized record means. Buffer position and line counter live in
 * the reader, so calls must follow input order, with read_header first because it sets the width
 * rows are checked against.
 */
#include "engine/files/csv.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/marks.hpp"

namespace ql::engine::files {
namespace {

// Only `text` is folded, so `lower` must already be in lower case. Comparing sizes first also
// keeps std::equal from running past the end of `lower`.
[[nodiscard]] bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() &&
           std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

// Empty text counts as blank. A line feed does not, but one never gets here unquoted: the writer
// quotes it and the reader ends the record at it.
[[nodiscard]] bool is_blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; });
}

constexpr std::size_t READ_CHUNK = 64 * 1024;
// The bytes that end or open something outside quotes.
constexpr auto MEANS_SOMETHING = [] {
    // One entry for each value of an unsigned char, so a lookup needs no range check as long as
    // the byte is cast first; a plain char may be negative.
    std::array<bool, 256> table{};
    for (const unsigned char c : {',', '\n', '\r', '"'}) {
        table[c] = true;
    }
    return table;
}();

}  // namespace

bool is_bit_type(std::string_view type_name) {
    return equals_ignoring_ascii_case(type_name, "bit");
}

// The result is a view of a literal or of `text` itself, so it must not outlive the caller's text.
std::string_view bit_text_value(std::string_view text) {
    if (equals_ignoring_ascii_case(text, "true")) {
        return "1";
    }
    if (equals_ignoring_ascii_case(text, "false")) {
        return "0";
    }
    return text;
}

void append_csv_field(std::string& out, std::string_view text) {
    // A plain loop: find_first_of searches the four-character set once per byte.
    const bool needs_quotes = std::any_of(
        text.begin(), text.end(), [](char c) { return c == ',' || c == '"' || c == '\r' || c == '\n'; });
    if (!needs_quotes) {
        out.append(text);
        return;
    }
    out.push_back('"');
    // Each pass copies up to and including the next quote, then adds a second one. For x"y the
    // passes append x" then " then y, which with the outer quotes gives "x""y".
    for (std::size_t at = 0;;) {
        const std::size_t quote = text.find('"', at);
        if (quote == std::string_view::npos) {
            out.append(text.substr(at));
            break;
        }
        out.append(text.substr(at, quote + 1 - at));
        out.push_back('"');
        at = quote + 1;
    }
    out.push_back('"');
}

std::string csv_field(std::string_view text) {
    std::string out;
    append_csv_field(out, text);
    return out;
}

void append_csv_header(std::string& out, std::span<const records::Column> columns) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) {
            out.push_back(',');
        }
        append_csv_field(out, columns[i].name);
    }
    out.push_back('\n');
}

void append_csv_row(std::string& out, std::span<const records::Column> columns,
                    std::span<const std::string_view> cells, bool quote_empty_strings) {
    // `out` may already hold earlier rows, so the blank check below must look only at what this
    // row adds.
    const std::size_t start = out.size();
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) {
            out.push_back(',');
        }
        const std::string_view cell = cells[i];
        // A null writes nothing between its commas, even with quote_empty_strings, which is what
        // lets a reader tell it from a quoted empty string.
        if (records::is_null_mark(cell)) {
            continue;
        }
        if (quote_empty_strings && cell.empty()) {
            out.append("\"\"");
        } else if (i < columns.size() && is_bit_type(columns[i].type_name)) {
            append_csv_field(out, bit_text_value(cell));
        } else {
            append_csv_field(out, cell);
        }
    }
    // A lone blank field would make a blank line, which readers skip: the row would be
    // lost. Quoted, it reads back as the same text.
    if (cells.size() == 1 && is_blank(std::string_view(out).substr(start))) {
        // The row's text is copied out before the resize cuts it off. A single null or empty cell
        // has no text here and becomes "" on its line.
        const std::string blank = out.substr(start);
        out.resize(start);
        out.push_back('"');
        out.append(blank);
        out.push_back('"');
    }
    out.push_back('\n');
}

std::string write_csv(const records::QueryResult& result, bool quote_empty_strings) {
    std::string out;
    append_csv_header(out, result.columns);
    std::vector<std::string_view> cells;
    for (const records::RowView row : result.rows) {
        // The same vector is refilled for each row, so its storage is reused. The views are used
        // up by append_csv_row before the next refill.
        cells.assign(row.begin(), row.end());
        append_csv_row(out, result.columns, cells, quote_empty_strings);
    }
    return out;
}

CsvReader::CsvReader(CsvSource source, bool keep_quoted_empties)
    : source_(std::move(source)), keep_quoted_empties_(keep_quoted_empties), buffer_(READ_CHUNK) {}

// Replaces the whole buffer, so it may be called only when pos_ has reached end_. True means there
// is at least one unread byte. Once the source has given 0 it is not called again.
std::expected<bool, std::string> CsvReader::fill() {
    if (eof_) {
        return false;
    }
    auto got = source_(buffer_.data(), buffer_.size());
    if (!got) {
        return std::unexpected(std::move(got.error()));
    }
    pos_ = 0;
    // The clamp keeps end_ inside the buffer even if a source reports more bytes than it was given
    // room for.
    end_ = std::min(*got, buffer_.size());
    if (end_ == 0) {
        eof_ = true;
        return false;
    }
    return true;
}

// Reads one record, crossing chunk borders freely because its state is in locals rather than in
// the buffer. Strings already in `fields` are overwritten in place and `count` says how many are
// current, so `fields` is in order only once end_record has run. With `keep`, a field written as
// "" becomes QUOTED_EMPTY_MARK.
std::expected<CsvReader::Got, std::string> CsvReader::next_record(std::vector<std::string>& fields,
                                                                  bool keep) {
    // The fields' strings, and the one the current field collects in, keep their room
    // from record to record: reading a long file allocates almost nothing.
    std::size_t count = 0;
    std::string& field = field_;
    field.clear();
    bool field_quoted = false;
    bool inside = false;
    bool quote_pending = false;  // a double quote seen inside quotes: closing or doubled
    bool pending_cr = false;     // a carriage return outside quotes: dropped before a line feed
    bool any_quote = false;
    // Tells the end of the input from an empty last record: after "a\n" the next call sees no byte
    // and reports End.
    bool any_byte = false;
    std::size_t record_bytes = 0;  // of the fields already ended
    std::uint64_t quote_line = 0;  // where the open quoted part started
    bool dropping = false;         // an oversized record read to its end, nothing kept
    bool field_any = false;        // the field holds a byte (kept or, when dropping, not)
    record_line_ = next_line_;
    const auto put = [&](char c) {
        field_any = true;
        if (!dropping) {
            field.push_back(c);
        }
    };
    // An oversized record fails the reading, or (when asked) is read through and left out.
    const auto too_large = [&]() -> std::optional<std::string> {
        if (skip_oversized_) {
            dropping = true;
            // Assigning a new string gives back the large allocation, which clear() would keep.
            field = std::string();
            fields.clear();
            count = 0;
            return std::nullopt;
        }
        return fmt::format("Record at line {} is larger than {} MiB", record_line_, CSV_MAX_RECORD_BYTES >> 20);
    };

    const auto end_field = [&] {
        field_any = false;
        if (dropping) {
            field.clear();
            field_quoted = false;
            return;
        }
        // Each field also costs the string that holds it: a record of nothing but commas
        // must meet the limit too.
        record_bytes += field.size() + sizeof(std::string);
        // `text` may view `field`, so it has to be stored before `field` is cleared below.
        const std::string_view text = keep && field_quoted && field.empty() ? QUOTED_EMPTY_MARK : field;
        if (count < fields.size()) {
            fields[count].assign(text);
        } else {
            fields.emplace_back(text);
        }
        ++count;
        field.clear();
        field_quoted = false;
    };
    const auto end_record = [&]() -> Got {
        end_field();
        if (dropping) {
            fields.clear();
            return Got::TooLarge;
        }
        // Cuts off strings left from a longer earlier record: after five fields, a record of two
        // would otherwise still show five.
        fields.resize(count);
        // A lone "" has any_quote set and so is a real record with one empty field, not a blank
        // line. This is what the quoting in append_csv_row relies on.
        if (count == 1 && !any_quote && is_blank(fields.front())) {
            return Got::Blank;
        }
        return Got::Record;
    };

    for (;;) {
        if (pos_ == end_) {
            auto more = fill();
            if (!more) {
                return std::unexpected(std::move(more.error()));
            }
            if (!*more) {
                break;
            }
        }
        if (inside && !quote_pending) {
            // Fast path: copy up to the next double quote in one go.
            const char* from = buffer_.data() + pos_;
            const char* stop = static_cast<const char*>(std::memchr(from, '"', end_ - pos_));
            const char* upto = stop == nullptr ? buffer_.data() + end_ : stop;
            // Line feeds inside quotes are content but still move the line count, so later errors
            // name the right line.
            next_line_ += static_cast<std::uint64_t>(std::count(from, upto, '\n'));
            // Checked before copying, so `field` never grows past the limit. A record of exactly
            // the limit passes here.
            if (!dropping && record_bytes + field.size() + static_cast<std::size_t>(upto - from) > CSV_MAX_RECORD_BYTES) {
                if (auto failure = too_large()) {
                    return std::unexpected(std::move(*failure));
                }
            }
            if (!dropping) {
                field.append(from, upto);
            }
            field_any = field_any || upto != from;
            pos_ += static_cast<std::size_t>(upto - from);
            any_byte = true;
            if (stop != nullptr) {
                // The quote is stepped over but not yet judged: the byte after it, perhaps in the
                // next chunk, tells whether it closes the part or is doubled.
                ++pos_;
                quote_pending = true;
            }
            continue;
        }
        // A pending carriage return keeps this path out, since the next byte must first decide
        // whether that return is dropped or kept.
        if (!inside && !quote_pending && !pending_cr) {
            // Plain bytes of an unquoted field, taken (or, for a record left out, passed
            // over) in one go.
            const char* from = buffer_.data() + pos_;
            const char* end = buffer_.data() + end_;
            const char* at = from;
            while (at != end && !MEANS_SOMETHING[static_cast<unsigned char>(*at)]) {
                ++at;
            }
            // When no plain byte was found, the current one is a separator, line end or quote and
            // goes to the single-byte step below.
            if (at != from) {
                const auto n = static_cast<std::size_t>(at - from);
                if (!dropping && record_bytes + field.size() + n > CSV_MAX_RECORD_BYTES) {
                    if (auto failure = too_large()) {
                        return std::unexpected(std::move(*failure));
                    }
                }
                if (!dropping) {
                    field.append(from, n);
                }
                field_any = true;
                any_byte = true;
                pos_ += n;
                continue;
            }
        }
        // Every byte taken one at a time (doubled quotes, separators) counts towards the limit.
        if (!dropping && record_bytes + field.size() >= CSV_MAX_RECORD_BYTES) {
            if (auto failure = too_large()) {
                return std::unexpected(std::move(*failure));
            }
        }
        const char c = buffer_[pos_++];
        any_byte = true;
        if (quote_pending) {
            quote_pending = false;
            if (c == '"') {
                put('"');
                continue;
            }
            inside = false;  // the quote closed the quoted part; `c` is read outside quotes
        }
        // Only the last carriage return before a line feed is dropped: "a\r\r\n" gives "a\r". One
        // followed by anything else is put back as content, and `c` is then handled as usual.
        if (pending_cr) {
            pending_cr = false;
            if (c == '\n') {
                ++next_line_;
                return end_record();
            }
            put('\r');
        }
        switch (c) {
            case '\n':
                ++next_line_;
                return end_record();
            case '\r':
                pending_cr = true;
                break;
            case ',':
                end_field();
                break;
            case '"':
                // Only a quote that starts a field opens a quoted part: in `12" pipe` it is
                // the character itself.
                if (!field_any && !field_quoted) {
                    inside = true;
                    field_quoted = true;
                    any_quote = true;
                    quote_line = next_line_;
                } else {
                    put(c);
                }
                break;
            default:
                put(c);
                break;
        }
    }
    if (!any_byte) {
        return Got::End;
    }
    // A pending quote at the end of the input was the closing one, so the field is complete.
    if (inside && !quote_pending && open_quote_is_error_) {
        return std::unexpected(fmt::format("Unterminated quoted field starting at line {}", quote_line));
    }
    // No line feed followed, so this carriage return is content.
    if (pending_cr) {
        field.push_back('\r');
    }
    return end_record();
}

// A blank first line is accepted as a header of one empty field; only an input without a single
// byte counts as empty. header_width_ stays 0 until this has succeeded.
std::expected<std::vector<std::string>, std::string> CsvReader::read_header() {
    skip_oversized_ = false;
    std::vector<std::string> header;
    auto got = next_record(header, false);
    if (!got) {
        return std::unexpected(std::move(got.error()));
    }
    if (*got == Got::End) {
        return std::unexpected(std::string("CSV file is empty"));
    }
    header_width_ = header.size();
    return header;
}

std::expected<bool, std::string> CsvReader::next_row(std::vector<std::string>& row) {
    skip_oversized_ = false;
    for (;;) {
        auto got = next_record(row, keep_quoted_empties_);
        if (!got) {
            return std::unexpected(std::move(got.error()));
        }
        if (*got == Got::End) {
            row.clear();
            return false;
        }
        // Skipped whatever the header's width, so in a one-column file too a bare empty line is no
        // row.
        if (*got == Got::Blank) {
            continue;
        }
        if (row.size() != header_width_) {
            return std::unexpected(fmt::format("Row {} has {} fields, expected {} (columns)", record_line_,
                                               row.size(), header_width_));
        }
        return true;
    }
}

std::expected<CsvReader::Row, std::string> CsvReader::next_row_or_skip(std::vector<std::string>& row) {
    // Set on each call, as next_row clears it, so the two ways of reading can be mixed on one
    // reader.
    skip_oversized_ = true;
    for (;;) {
        auto got = next_record(row, keep_quoted_empties_);
        if (!got) {
            return std::unexpected(std::move(got.error()));
        }
        switch (*got) {
            case Got::End:
                row.clear();
                return Row::End;
            case Got::Blank:
                // Goes on with the outer loop, while the `break` for Record leaves only the switch
                // and reaches the width check. An oversized record returns before that check, as
                // its fields are gone.
                continue;
            case Got::TooLarge:
                row.clear();
                return Row::TooLarge;
            case Got::Record:
                break;
        }
        if (row.size() != header_width_) {
            return std::unexpected(fmt::format("Row {} has {} fields, expected {} (columns)", record_line_,
                                               row.size(), header_width_));
        }
        return Row::Read;
    }
}

// A source over a text held by the caller.
CsvSource text_source(std::string_view text) {
    // The lambda's own view shrinks with each call and is the read position. When it is empty,
    // `take` is 0, which the reader takes as the end.
    return [text](char* buffer, std::size_t size) mutable -> std::expected<std::size_t, std::string> {
        const std::size_t take = std::min(size, text.size());
        std::memcpy(buffer, text.data(), take);
        text.remove_prefix(take);
        return take;
    };
}


std::expected<CsvTable, std::string> read_csv(std::string_view text, bool keep_quoted_empties) {
    CsvReader reader(text_source(text), keep_quoted_empties);
    CsvTable table;
    auto header = reader.read_header();
    if (!header) {
        return std::unexpected(std::move(header.error()));
    }
    table.header = std::move(*header);
    std::vector<std::string> row;
    for (;;) {
        auto more = reader.next_row(row);
        if (!more) {
            return std::unexpected(std::move(more.error()));
        }
        if (!*more) {
            break;
        }
        // The row's strings move into the table, so the next record starts with fresh ones instead
        // of reusing these.
        table.rows.push_back(std::move(row));
    }
    return table;
}

// Calls next_record directly, so there is no header and no width check, and a blank line keeps its
// text as one field. Empty input or a failed read gives one empty field, so the result always has
// at least one. Anything after the first record is ignored.
std::vector<std::string> parse_csv_line(std::string_view line, bool keep_quoted_empties) {
    CsvReader reader(text_source(line), keep_quoted_empties);
    // One line on its own: a quote left open runs to its end.
    reader.open_quote_is_error_ = false;
    std::vector<std::string> fields;
    if (auto got = reader.next_record(fields, keep_quoted_empties); !got || *got == CsvReader::Got::End) {
        return {std::string()};
    }
    return fields;
}

std::string csv_parse_error_text(std::string_view error) {
    return fmt::format("CSV parse error: {}", error);
}

}  // namespace ql::engine::files
