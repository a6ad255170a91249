// The CSV dialect: quoting, the reader's records (quoted line breaks included), blank
// lines, line numbers in errors, the quoted-empty option, and exact round trips of
// hostile cell texts.
#include "engine/files/csv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/marks.hpp"

namespace ql::engine::files {
namespace {

using Rows = std::vector<std::vector<std::string>>;

records::QueryResult result_of(std::vector<records::Column> columns, const Rows& rows) {
    records::QueryResult result;
    result.columns = std::move(columns);
    for (const auto& row : rows) {
        // The views point into `rows`, so they are used only while the row is being appended.
        std::vector<std::string_view> cells(row.begin(), row.end());
        result.rows.append_row(std::span<const std::string_view>(cells));
    }
    return result;
}

// The writer looks only at the name and the type; the two flags are the same for all columns here.
records::Column text_column(std::string name, std::string type = "text") {
    return records::Column{std::move(name), std::move(type), true, false};
}

// Covers each of the four characters that force quotes: comma in the header, then quote, line feed
// and carriage return in the cells. "plain" and "z" must stay bare.
TEST(CsvWriteTest, QuotesOnlyFieldsThatNeedIt) {
    const auto result =
        result_of({text_column("a,b"), text_column("plain")}, {{"x\"y", "z"}, {"line\nbreak", "cr\rhere"}});
    EXPECT_EQ(write_csv(result, false), "\"a,b\",plain\n\"x\"\"y\",z\n\"line\nbreak\",\"cr\rhere\"\n");
}

// "BIT" matches whatever its case, while "bit(1)" is not exactly "bit", so its "true" stays as it
// is. "maybe" shows that other texts pass through a bit column unchanged.
TEST(CsvWriteTest, NullEmptyAndBitCells) {
    const auto result =
        result_of({text_column("n"), text_column("e"), text_column("b", "BIT"), text_column("b1", "bit(1)")},
                  {{std::string(base::NULL_MARK), "", "True", "true"},
                   {"x", "", "FALSE", "x"},
                   {"y", "", "maybe", "y"}});
    EXPECT_EQ(write_csv(result, false), "n,e,b,b1\n,,1,true\nx,,0,x\ny,,maybe,y\n");
    // Only the empty cells in column e gain quotes. The null in the first row still writes
    // nothing, so the two can now be told apart.
    EXPECT_EQ(write_csv(result, true), "n,e,b,b1\n,\"\",1,true\nx,\"\",0,x\ny,\"\",maybe,y\n");
}

TEST(CsvWriteTest, ResultsWithoutRowsOrColumns) {
    EXPECT_EQ(write_csv(result_of({text_column("a"), text_column("b")}, {}), false), "a,b\n");
    // Without columns the header is just its line feed.
    EXPECT_EQ(write_csv(records::QueryResult{}, false), "\n");
}

TEST(CsvReadTest, HeaderRowsAndLineEnds) {
    // Line feeds, carriage return pairs and a last record without a line end must all give the
    // same table.
    for (const std::string text : {"a,b\n1,2\n3,4\n", "a,b\r\n1,2\r\n3,4\r\n", "a,b\n1,2\n3,4"}) {
        auto table = read_csv(text, false);
        ASSERT_TRUE(table) << table.error();
        EXPECT_EQ(table->header, (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(table->rows, (Rows{{"1", "2"}, {"3", "4"}}));
    }
}

TEST(CsvReadTest, EmptyInputs) {
    auto empty = read_csv("", false);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "CSV file is empty");
    EXPECT_EQ(csv_parse_error_text(empty.error()), "CSV parse error: CSV file is empty");

    // One line feed is a record with one empty field, which the header accepts though a data row
    // like it would be skipped.
    auto one_line_feed = read_csv("\n", false);
    ASSERT_TRUE(one_line_feed);
    EXPECT_EQ(one_line_feed->header, (std::vector<std::string>{""}));
    EXPECT_TRUE(one_line_feed->rows.empty());
}

TEST(CsvReadTest, BlankLinesAreSkippedButCounted) {
    auto ok = read_csv("a,b\n\n  \n1,2\n\n", false);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->rows, (Rows{{"1", "2"}}));

    auto bad = read_csv("a,b\n1,2\n\n3\n", false);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Row 4 has 1 fields, expected 2 (columns)");

    // Line numbers count the lines a quoted field spans.
    auto after_break = read_csv("a,b\n\"x\ny\",1\n3\n", false);
    ASSERT_FALSE(after_break);
    EXPECT_EQ(after_break.error(), "Row 4 has 1 fields, expected 2 (columns)");
}

// Doubled quotes shrink to one, and the carriage return before a line feed is kept inside quotes,
// though outside them it would be dropped.
TEST(CsvReadTest, QuotedFieldsHoldSeparatorsAndLineBreaks) {
    auto table = read_csv("a,b\n\"1,\"\"x\"\"\",\"two\r\nlines\nhere\"\n", false);
    ASSERT_TRUE(table) << table.error();
    EXPECT_EQ(table->rows, (Rows{{"1,\"x\"", "two\r\nlines\nhere"}}));
}

// Each case is one record read without a header. The open quote is accepted here because
// parse_csv_line turns that error off. In the last case the middle two of four quotes make one
// character, so the field is not empty and does not become the mark.
TEST(CsvReadTest, LineParserQuirks) {
    struct Case {
        std::string line;
        bool keep;
        std::vector<std::string> fields;
    };
    const std::string mark(QUOTED_EMPTY_MARK);
    const std::vector<Case> cases{
        {"a,\"\",", true, {"a", mark, ""}},
        {"a,\"\",", false, {"a", "", ""}},
        {"", false, {""}},
        {"x,", false, {"x", ""}},
        {" a , b ", false, {" a ", " b "}},
        {"ab\"c,d\"e,f", false, {"ab\"c", "d\"e", "f"}},  // a quote mid-field is a character
        {"12\" pipe,\"x\"", false, {"12\" pipe", "x"}},
        {"\"x\"y,z", false, {"xy", "z"}},          // text after a closing quote
        {"\"open,to the end", false, {"open,to the end"}},
        {"\"\"\"\"", true, {"\""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_csv_line(c.line, c.keep), c.fields) << c.line;
    }
}

// The same "" is read as empty text in the header and as the mark in the row below it.
TEST(CsvReadTest, HeaderNeverTakesTheQuotedEmptyOption) {
    auto table = read_csv("\"\",b\n\"\",x\n", true);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->header, (std::vector<std::string>{"", "b"}));
    EXPECT_EQ(table->rows, (Rows{{std::string(QUOTED_EMPTY_MARK), "x"}}));
}

TEST(CsvRoundTripTest, HostileValuesReadBackIdentical) {
    std::string non_utf8 = "\xff\xfe\xc3(";
    // The explicit length keeps the text after the NUL byte, where a plain literal conversion
    // would stop.
    std::string with_nul("a\0b", 3);
    // The long value is 270,003 bytes, so it runs over several 64 KiB chunks, with its line feed,
    // quote and comma far inside. One literal is split in two because a hex escape would otherwise
    // take the A and B after it as more digits.
    const std::vector<std::string> values{
        "\"",
        "\"\"",
        ",",
        "a,b",
        "\r",
        "\n",
        "\r\n",
        "x\r\ny\n",
        "\n\n",
        with_nul,
        non_utf8,
        std::string(QUOTED_EMPTY_MARK),
        "\xEE\x80\x80"
        "ABSENT",
        "  ",
        " lead",
        "trail ",
        "\"quoted\"",
        std::string(200000, 'q') + "\n\"," + std::string(70000, 'z'),
        "plain",
    };
    Rows rows;
    for (const auto& value : values) {
        // Each value stands both first and last in its record, so it is tried before a comma and
        // before the line end. The middle column also means that no row is a lone blank field.
        rows.push_back({value, "k", value});
    }
    const auto result =
        result_of({text_column("first,\"one\""), text_column("k"), text_column("li\nne")}, rows);
    // The mark itself is among the values: with the option off it is ordinary text and must come
    // back unchanged.
    auto table = read_csv(write_csv(result, false), false);
    ASSERT_TRUE(table) << table.error();
    EXPECT_EQ(table->header, (std::vector<std::string>{"first,\"one\"", "k", "li\nne"}));
    EXPECT_EQ(table->rows, rows);
}

// Bare, the empty, space and tab cells would be blank lines and vanish on reading; the writer's
// quotes keep all four rows.
TEST(CsvRoundTripTest, SingleColumnBlankCellsAreNotLost) {
    const Rows rows{{""}, {"  "}, {"x"}, {"\t"}};
    auto table = read_csv(write_csv(result_of({text_column("only")}, rows), false), false);
    ASSERT_TRUE(table) << table.error();
    EXPECT_EQ(table->rows, rows);

    auto nulls =
        read_csv(write_csv(result_of({text_column("only")}, {{std::string(base::NULL_MARK)}}), false), false);
    ASSERT_TRUE(nulls);
    // The row survives, but the null comes back as empty text, since a lone null is also written
    // as "".
    EXPECT_EQ(nulls->rows, (Rows{{""}}));
}

TEST(CsvReaderTest, PullsRecordsAcrossSmallReads) {
    // One byte per read: records and quoted fields cut anywhere still come out whole.
    const std::string text = "h1,h2\r\n\"a\"\"\r\nb\",c\r\n\r\nd,\"\"\r\n";
    std::size_t at = 0;
    // This source ignores the offered size and gives one byte, so doubled quotes and carriage
    // return pairs are always split between two reads. The reader must carry its pending state
    // over each refill.
    CsvReader reader(
        [&](char* buffer, std::size_t) -> std::expected<std::size_t, std::string> {
            if (at == text.size()) {
                return 0;
            }
            buffer[0] = text[at++];
            return 1;
        },
        true);
    auto header = reader.read_header();
    ASSERT_TRUE(header);
    EXPECT_EQ(*header, (std::vector<std::string>{"h1", "h2"}));
    std::vector<std::string> row;
    // value_or turns a reading error into the unwanted answer, so an error fails the check instead
    // of throwing.
    ASSERT_EQ(reader.next_row(row).value_or(false), true);
    EXPECT_EQ(row, (std::vector<std::string>{"a\"\r\nb", "c"}));
    EXPECT_EQ(reader.record_line(), 2U);
    ASSERT_EQ(reader.next_row(row).value_or(false), true);
    EXPECT_EQ(row, (std::vector<std::string>{"d", std::string(QUOTED_EMPTY_MARK)}));
    EXPECT_EQ(reader.record_line(), 5U);
    EXPECT_EQ(reader.next_row(row).value_or(true), false);
}

// Past the size limit one record can be left out while the reading goes on after it:
// quoted or not, whatever it holds, the next record is read whole from its own line.
TEST(CsvReadTest, OversizedRecordsCanBeSkipped) {
    const std::string big(CSV_MAX_RECORD_BYTES + 10, 'x');
    // The quoted form holds line feeds and doubled quotes after the point where the limit is
    // passed, so it checks that quotes are still followed while nothing is kept. The bare form
    // ends at its first line feed.
    for (const std::string& oversized : {"\"" + big + "\n\"\"inside\"\"\n\",v", big + ",v"}) {
        const std::string text = "k,v\na,1\n" + oversized + "\nb,2\n";
        const auto lines_in_big = static_cast<std::uint64_t>(std::count(oversized.begin(), oversized.end(), '\n'));
        std::string_view rest = text;
        CsvReader reader(
            [&](char* buffer, std::size_t size) -> std::expected<std::size_t, std::string> {
                const std::size_t n = std::min(size, rest.size());
                std::memcpy(buffer, rest.data(), n);
                rest.remove_prefix(n);
                return n;
            },
            false);
        ASSERT_TRUE(reader.read_header());
        std::vector<std::string> row;
        ASSERT_EQ(reader.next_row_or_skip(row).value(), CsvReader::Row::Read);
        EXPECT_EQ(row, (std::vector<std::string>{"a", "1"}));
        ASSERT_EQ(reader.next_row_or_skip(row).value(), CsvReader::Row::TooLarge);
        EXPECT_TRUE(row.empty());
        EXPECT_EQ(reader.record_line(), 3U);
        ASSERT_EQ(reader.next_row_or_skip(row).value(), CsvReader::Row::Read);
        EXPECT_EQ(row, (std::vector<std::string>{"b", "2"}));
        EXPECT_EQ(reader.record_line(), 4U + lines_in_big);
        EXPECT_EQ(reader.next_row_or_skip(row).value(), CsvReader::Row::End);
    }
    // Without being asked, the reader still refuses the text.
    auto table = read_csv("k\n" + big + "\n", false);
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error(), "Record at line 2 is larger than 64 MiB");
}

TEST(CsvReadTest, StrayQuotesNeverSwallowLaterRecords) {
    // Had the quote after 12 opened a quoted part, the records after it would have been read as
    // its content.
    auto table = read_csv("id,item\n1,12\" pipe\n2,elbow\n3,\"a, b\"\n", false);
    ASSERT_TRUE(table) << table.error();
    EXPECT_EQ(table->rows, (Rows{{"1", "12\" pipe"}, {"2", "elbow"}, {"3", "a, b"}}));

    struct Case {
        std::string text;
        std::string error;
    };
    // The error names the line where the quote opened, not where the input ended. In the second
    // case the doubled quote is a character, so the field is still open when the text runs out.
    const std::vector<Case> open{
        {"h\n\"never closed\nmore\n", "Unterminated quoted field starting at line 2"},
        {"a,b\n1,2\n\n3,\"x\"\"\n", "Unterminated quoted field starting at line 4"},
        {"\"h", "Unterminated quoted field starting at line 1"},
    };
    for (const Case& c : open) {
        auto failed = read_csv(c.text, false);
        ASSERT_FALSE(failed) << c.text;
        EXPECT_EQ(failed.error(), c.error);
    }
}

TEST(CsvReaderTest, AnEndlessRecordFailsInsteadOfFillingMemory) {
    // Over an input that never ends: an open quote, no line feed at all, doubled quotes
    // inside quotes (read a byte at a time), or nothing but separators (empty fields, each
    // costing a string of its own).
    struct Case {
        char first;
        char fill;
        std::size_t most_served;
    };
    // The first two cases keep nearly every byte and fail in the chunk after 64 MiB, within the 65
    // MiB bound. Doubled quotes keep one byte of every two, so about 128 MiB must be served first.
    // Commas stop much sooner, as each field also counts the size of its string.
    const std::vector<Case> cases{
        {'"', 'x', std::size_t{65} << 20},
        {'x', 'x', std::size_t{65} << 20},
        {'"', '"', std::size_t{129} << 20},
        {',', ',', std::size_t{65} << 20},
    };
    for (const Case& c : cases) {
        std::size_t served = 0;
        CsvReader reader(
            [&](char* buffer, std::size_t size) -> std::expected<std::size_t, std::string> {
                std::memset(buffer, c.fill, size);
                // `served` is still 0 only on the first call, so the opening byte is placed once
                // and the rest is all fill.
                if (served == 0) {
                    buffer[0] = c.first;
                }
                served += size;
                return size;
            },
            false);
        auto header = reader.read_header();
        ASSERT_FALSE(header) << c.fill;
        EXPECT_EQ(header.error(), "Record at line 1 is larger than 64 MiB");
        EXPECT_LT(served, c.most_served) << c.fill;
    }
}

// The source's error text must come through fill, next_record and read_header unchanged, and not
// be taken for an empty file.
TEST(CsvReaderTest, SourceErrorsStopReading) {
    CsvReader reader(
        [](char*, std::size_t) -> std::expected<std::size_t, std::string> {
            return std::unexpected(std::string("disk gone"));
        },
        false);
    auto header = reader.read_header();
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error(), "disk gone");
}

}  // namespace
}  // namespace ql::engine::files
