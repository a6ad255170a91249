// Cell texts, type names and the result builder of the MySQL road, without a server.
#include "engine/db/mysql.hpp"

#include <mysql.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/marks.hpp"

namespace ql::engine::db {
namespace {

// The result is copied into a string of its own because the returned text can be a view into
// `scratch`, which ends with this call. Taking a pointer and a length lets a test pass a null
// pointer, which stands for SQL NULL.
std::string cell(const char* bytes, std::size_t length, MySqlCellForm form) {
    std::string scratch;
    return std::string{mysql_cell_text(bytes, length, form, scratch)};
}

// The length comes from the view, so bytes after an embedded 0 still count when the caller builds
// the view with an explicit length.
std::string cell(std::string_view bytes, MySqlCellForm form) {
    return cell(bytes.data(), bytes.size(), form);
}

// NULL is told by the pointer and not by the length: a null pointer gives the mark, while "" has
// length 0 too but a real pointer, and stays an empty text.
TEST(MySqlCellText, NullAndZeroDates) {
    EXPECT_EQ(cell(nullptr, 0, MySqlCellForm::Text), base::NULL_MARK);
    // NULL has to win over the hexadecimal form, or it would read "0x" like an empty binary value.
    EXPECT_EQ(cell(nullptr, 0, MySqlCellForm::Binary), base::NULL_MARK);
    // The binary protocol's zero date starts with a 0 byte; the text form starts with '0'.
    EXPECT_EQ(cell(std::string_view{"\0\0\0\0", 4}, MySqlCellForm::Date), base::NULL_MARK);
    // The first character here is the digit '0' (byte 0x30), not a 0 byte, so the text passes
    // through unchanged.
    EXPECT_EQ(cell("0000-00-00", MySqlCellForm::Date), "0000-00-00");
    // An empty value has no first byte to inspect and must not be taken for the zero date.
    EXPECT_EQ(cell("", MySqlCellForm::Date), "");
    // Only date columns know the zero date.
    EXPECT_EQ(cell(std::string_view{"\0a", 2}, MySqlCellForm::Text), std::string_view("\0a", 2));
}

// EF BF BD is U+FFFD in UTF-8. E2 82 begins a valid three-byte sequence, so the pair gives one
// replacement; C0 can't begin any sequence and A0 can't follow ED, so in those cases each byte
// gives its own.
TEST(MySqlCellText, TextIsRepairedOnlyWhereInvalid) {
    struct Case {
        std::string_view bytes;
        std::string_view text;
    };
    const std::vector<Case> cases{
        {"", ""},
        {"plain ascii longer than one word", "plain ascii longer than one word"},
        {"élan € 😀", "élan € 😀"},
        {"abcdefg\xFF", "abcdefg\xEF\xBF\xBD"},    // bad byte after a full word
        {"abcdefgh\xC3", "abcdefgh\xEF\xBF\xBD"},  // truncated sequence at the end
        {"\xE2\x82"
         "x",
         "\xEF\xBF\xBDx"},                                         // one maximal subpart, one U+FFFD
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong form
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xEE\x80\x80NULL", base::NULL_MARK},                     // a stored mark reads as the mark
    };
    // PrintToString escapes the bytes, which keeps a failure message readable when the input is
    // not valid UTF-8.
    for (const Case& c : cases) {
        EXPECT_EQ(cell(c.bytes, MySqlCellForm::Text), c.text) << testing::PrintToString(c.bytes);
    }
}

// Two uppercase digits follow the prefix for each byte, so 4 bytes give 2 + 8 = 10 characters. The
// explicit length is needed because the literal begins with a 0 byte.
TEST(MySqlCellText, BinaryIsHexadecimal) {
    EXPECT_EQ(cell(std::string_view{"\x00\xFF\x41\x0a", 4}, MySqlCellForm::Binary), "0x00FF410A");
    // The bare prefix keeps an empty binary value distinct from both NULL and an empty text.
    EXPECT_EQ(cell("", MySqlCellForm::Binary), "0x");
}

// This calls mysql_cell_text directly, since the cell helper hides the scratch string and copies
// the result.
TEST(MySqlCellText, ScratchIsUsedOnlyWhenTheTextDiffers) {
    std::string scratch = "untouched";
    const std::string_view valid = "valid";
    // Comparing data pointers proves that the view points at the input's own bytes; comparing the
    // texts would also pass for a copy.
    EXPECT_EQ(mysql_cell_text(valid.data(), valid.size(), MySqlCellForm::Text, scratch).data(), valid.data());
    EXPECT_EQ(scratch, "untouched");
}

// Set 63 alone doesn't decide the form. It means raw bytes for the string, blob and BIT types
// here, while numbers, TIME and JSON stay text and the date types get the form that knows the zero
// date.
TEST(MySqlCellForm, OnlyStringsOfTheBinarySetAreRawBytes) {
    struct Case {
        enum_field_types type;
        unsigned charset;
        MySqlCellForm form;
    };
    const std::vector<Case> cases{
        {MYSQL_TYPE_LONG, 63, MySqlCellForm::Text},  // numbers report the binary set too
        {MYSQL_TYPE_NEWDECIMAL, 63, MySqlCellForm::Text}, {MYSQL_TYPE_DATETIME, 63, MySqlCellForm::Date},
        {MYSQL_TYPE_DATE, 63, MySqlCellForm::Date},       {MYSQL_TYPE_TIMESTAMP, 63, MySqlCellForm::Date},
        {MYSQL_TYPE_TIME, 63, MySqlCellForm::Text},       {MYSQL_TYPE_VAR_STRING, 63, MySqlCellForm::Binary},
        {MYSQL_TYPE_VAR_STRING, 45, MySqlCellForm::Text}, {MYSQL_TYPE_STRING, 63, MySqlCellForm::Binary},
        {MYSQL_TYPE_BLOB, 63, MySqlCellForm::Binary},     {MYSQL_TYPE_BLOB, 224, MySqlCellForm::Text},
        {MYSQL_TYPE_BIT, 63, MySqlCellForm::Binary},      {MYSQL_TYPE_JSON, 63, MySqlCellForm::Text},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mysql_cell_form(c.type, c.charset), c.form) << c.type << "/" << c.charset;
    }
}

// The name depends on several fields together. A TINY of length 1 is BOOLEAN when signed but
// TINYINT UNSIGNED when the flag is set, and DECIMAL, BIT and YEAR drop the unsigned flag from
// their names.
TEST(MySqlTypeName, FromTheColumnDescription) {
    struct Case {
        MySqlFieldType type;
        const char* name;
    };
    // Text sizes must be judged with the character set: 262140 / 4 = 65535 is still TEXT, though
    // 262140 alone exceeds the BLOB limit. 4294967295 / 4 is still above 16777215, so it stays
    // LONGTEXT.
    const std::vector<Case> cases{
        {{MYSQL_TYPE_LONG, 0, 63, 11, {}, {}}, "INT"},
        {{MYSQL_TYPE_LONGLONG, UNSIGNED_FLAG, 63, 20, {}, {}}, "BIGINT UNSIGNED"},
        {{MYSQL_TYPE_TINY, 0, 63, 1, {}, {}}, "BOOLEAN"},
        {{MYSQL_TYPE_TINY, UNSIGNED_FLAG, 63, 1, {}, {}}, "TINYINT UNSIGNED"},
        {{MYSQL_TYPE_TINY, 0, 63, 4, {}, {}}, "TINYINT"},
        {{MYSQL_TYPE_NEWDECIMAL, UNSIGNED_FLAG, 63, 12, {}, {}}, "DECIMAL"},
        {{MYSQL_TYPE_VAR_STRING, 0, 45, 40, {}, {}}, "VARCHAR"},
        {{MYSQL_TYPE_VAR_STRING, BINARY_FLAG, 63, 10, {}, {}}, "VARBINARY"},
        {{MYSQL_TYPE_STRING, ENUM_FLAG, 45, 4, {}, {}}, "ENUM"},
        {{MYSQL_TYPE_STRING, SET_FLAG, 45, 4, {}, {}}, "SET"},
        {{MYSQL_TYPE_STRING, 0, 8, 4, {}, {}}, "CHAR"},
        {{MYSQL_TYPE_STRING, BINARY_FLAG, 63, 4, {}, {}}, "BINARY"},
        {{MYSQL_TYPE_BLOB, BLOB_FLAG, 63, 255, {}, {}}, "TINYBLOB"},
        {{MYSQL_TYPE_BLOB, BLOB_FLAG, 63, 65535, {}, {}}, "BLOB"},
        {{MYSQL_TYPE_BLOB, BLOB_FLAG, 63, 16777215, {}, {}}, "MEDIUMBLOB"},
        {{MYSQL_TYPE_BLOB, BLOB_FLAG, 63, 4294967295ULL, {}, {}}, "LONGBLOB"},
        // Text lengths are in bytes: utf8mb4 TEXT is 65535 × 4, latin1 TEXT 65535.
        {{MYSQL_TYPE_BLOB, BLOB_FLAG, 45, 1020, {}, {}}, "TINYTEXT"},
        {{MYSQL_TYPE_BLOB, BLOB_FLAG, 45, 262140, {}, {}}, "TEXT"},
        {{MYSQL_TYPE_BLOB, BLOB_FLAG, 8, 65535, {}, {}}, "TEXT"},
        {{MYSQL_TYPE_BLOB, BLOB_FLAG, 8, 16777215, {}, {}}, "MEDIUMTEXT"},
        {{MYSQL_TYPE_BLOB, BLOB_FLAG, 45, 4294967295ULL, {}, {}}, "LONGTEXT"},
        // MariaDB's JSON is a LONGTEXT marked with the json format.
        {{MYSQL_TYPE_BLOB, BLOB_FLAG, 45, 4294967295ULL, "json", {}}, "JSON"},
        {{MYSQL_TYPE_JSON, 0, 63, 0, {}, {}}, "JSON"},
        // MariaDB's UUID and INET6 travel as CHAR with their own type name beside.
        {{MYSQL_TYPE_STRING, 0, 8, 144, {}, "uuid"}, "UUID"},
        {{MYSQL_TYPE_STRING, 0, 8, 39, {}, "inet6"}, "INET6"},
        {{MYSQL_TYPE_DATETIME, 0, 63, 19, {}, {}}, "DATETIME"},
        {{MYSQL_TYPE_BIT, UNSIGNED_FLAG, 63, 8, {}, {}}, "BIT"},
        {{MYSQL_TYPE_YEAR, UNSIGNED_FLAG, 63, 4, {}, {}}, "YEAR"},
    };
    for (const Case& c : cases) {
        // Some cases share type and length, such as the two TINY ones of length 1; the expected
        // name in the failure output tells them apart.
        EXPECT_EQ(mysql_type_name(c.type), c.name) << c.type.protocol_type << " length " << c.type.length;
    }
}

// The last argument counts only when there are no rows: three rows give 3 and 99 is ignored, while
// no rows let 7 through.
TEST(MySqlResultFromRows, CountsRowsOrPassesTheCountThrough) {
    const std::vector<records::Column> columns{{"a", "INT", true, false}};
    records::RowStore rows{{"1"}, {"2"}, {"3"}};
    // `rows` is passed without a move because the checks below compare the result with it.
    const records::QueryResult with_rows = mysql_result_from_rows(columns, rows, 99);
    EXPECT_EQ(with_rows.rows_affected, 3U);
    EXPECT_EQ(with_rows.rows, rows);
    EXPECT_EQ(with_rows.columns, columns);
    EXPECT_FALSE(with_rows.truncated);
    EXPECT_FALSE(with_rows.count_unknown);

    // The columns must survive an empty result, so that a query matching nothing still has its
    // header.
    const records::QueryResult empty = mysql_result_from_rows(columns, {}, 7);
    EXPECT_EQ(empty.rows_affected, 7U);
    EXPECT_TRUE(empty.rows.empty());
    EXPECT_EQ(empty.columns, columns);
}

}  // namespace
}  // namespace ql::engine::db
