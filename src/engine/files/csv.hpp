// The program's one CSV dialect, both ways: writing results (whole or row by row, for
// streaming exports) and reading records (whole texts or pulled from a file), with fields
// that may hold commas, quotes and line breaks between double quotes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records/result.hpp"

namespace ql::engine::files {

// The reader refuses records larger than this; no real record comes near it, and a stray
// quote must not pull a whole file into memory.
inline constexpr std::size_t CSV_MAX_RECORD_BYTES = std::size_t{64} << 20;

// U+E000 then "QUOTED_EMPTY": with the reader's option, a field written as "" alone.
inline constexpr std::string_view QUOTED_EMPTY_MARK = "\xEE\x80\x80QUOTED_EMPTY";

// True when the lower-cased type name is exactly "bit".
[[nodiscard]] bool is_bit_type(std::string_view type_name);
// "1" for "true", "0" for "false" (any case), else the text unchanged.
[[nodiscard]] std::string_view bit_text_value(std::string_view text);

// One field: between double quotes (quotes doubled) when it holds a comma, a double quote,
// a carriage return or a line feed; else unchanged.
[[nodiscard]] std::string csv_field(std::string_view text);
void append_csv_field(std::string& out, std::string_view text);

// The header record of `columns`, line feed included.
void append_csv_header(std::string& out, std::span<const records::Column> columns);
// One record of `cells` (NULL_MARK is an empty field; with `quote_empty_strings`, an
// empty cell is ""), line feed included.
void append_csv_row(std::string& out, std::span<const records::Column> columns,
                    std::span<const std::string_view> cells, bool quote_empty_strings);

[[nodiscard]] std::string write_csv(const records::QueryResult& result, bool quote_empty_strings);

struct CsvTable {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
};

// Pulls bytes for the reader: fills up to `size` bytes of `buffer` and gives how many, 0
// at the end of the input, or an error text.
using CsvSource = std::function<std::expected<std::size_t, std::string>(char* buffer, std::size_t size)>;

// Reads records one at a time from a source, so a file of any size is never held whole.
// A record ends at a line feed outside double quotes (one carriage return before it is
// dropped); between quotes every byte is field content. Only a quote at the start of a
// field opens a quoted part; elsewhere it is a plain character. A quoted part left open at
// the end of the input, or a record past 64 MiB, is an error. Blank lines are skipped.
class CsvReader {
public:
    CsvReader(CsvSource source, bool keep_quoted_empties);

    // The first record, read without the quoted-empty option. "CSV file is empty" when
    // the input holds nothing.
    [[nodiscard]] std::expected<std::vector<std::string>, std::string> read_header();
    // The next record into `row`; false at the end. Fails with "Row {} has {} fields,
    // expected {} (columns)" when its field count is not the header's.
    [[nodiscard]] std::expected<bool, std::string> next_row(std::vector<std::string>& row);
    // The same, except that a record past the size limit is read to its end, kept nowhere
    // and reported as TooLarge (its line is record_line()); the next call goes on after it.
    enum class Row { Read, End, TooLarge };
    [[nodiscard]] std::expected<Row, std::string> next_row_or_skip(std::vector<std::string>& row);
    // The line (1-based) where the last record read starts.
    [[nodiscard]] std::uint64_t record_line() const noexcept { return record_line_; }

private:
    friend std::vector<std::string> parse_csv_line(std::string_view line, bool keep_quoted_empties);

    enum class Got { Record, Blank, End, TooLarge };
    [[nodiscard]] std::expected<Got, std::string> next_record(std::vector<std::string>& fields, bool keep);
    [[nodiscard]] std::expected<bool, std::string> fill();

    CsvSource source_;
    bool keep_quoted_empties_;
    std::vector<char> buffer_;
    std::string field_;  // where the current field collects
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
    std::uint64_t next_line_ = 1;
    std::uint64_t record_line_ = 0;
    std::size_t header_width_ = 0;
    bool open_quote_is_error_ = true;
    bool skip_oversized_ = false;
};

// A source over a text the caller keeps alive while the reader reads.
[[nodiscard]] CsvSource text_source(std::string_view text);
// The whole text's header and rows (see CsvReader).
[[nodiscard]] std::expected<CsvTable, std::string> read_csv(std::string_view text, bool keep_quoted_empties);
// The fields of one record's text.
[[nodiscard]] std::vector<std::string> parse_csv_line(std::string_view line, bool keep_quoted_empties);
// "CSV parse error: {}".
[[nodiscard]] std::string csv_parse_error_text(std::string_view error);

}  // namespace ql::engine::files
