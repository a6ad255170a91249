/*
 * Drives `pg_value_text` and the two type-name functions with literal inputs and compares their
 * results with the exact expected text. One parameterised test body serves the value tables, each
 * grouping type ids, server texts and cells by kind of value. An expected cell equal to its input
 * means either that the type has no rewriting or that the text must come through untouched, and
 * the test doesn't tell these apart. The naming tests at the end call their functions directly. No
 * state is shared between cases, so they can run in any order.
 */
#include "engine/records/postgres_values.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ql::engine::records {
namespace {

// Both texts are views, so they must refer to storage that outlives the test run; the string
// literals used in the tables do.
struct ValueCase {
    PgOid type;
    std::string_view server_text;
    std::string_view cell;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `ValueCase`. Without it a failing case would be printed as raw bytes instead of its type id and
// server text.
void PrintTo(const ValueCase& c, std::ostream* os) {
    *os << c.type << " '" << c.server_text << "'";
}

class PgValueText : public ::testing::TestWithParam<ValueCase> {};

TEST_P(PgValueText, RewritesTheServerText) {
    const ValueCase& c = GetParam();
    // The returned view may point into this string, so it has to live until the comparison is
    // done.
    std::string scratch;
    EXPECT_EQ(pg_value_text(c.type, c.server_text, scratch), c.cell);
}

// Server texts as PostgreSQL 15 writes them with its default output settings.
INSTANTIATE_TEST_SUITE_P(
    Floats, PgValueText,
    ::testing::Values(ValueCase{701, "1e+21", "1000000000000000000000"}, ValueCase{701, "1e-07", "0.0000001"},
                      ValueCase{701, "100", "100"}, ValueCase{701, "0.1", "0.1"}, ValueCase{701, "-0", "-0"},
                      ValueCase{701, "NaN", "NaN"}, ValueCase{701, "Infinity", "inf"},
                      ValueCase{701, "-Infinity", "-inf"}, ValueCase{701, "-1.5e-05", "-0.000015"},
                      ValueCase{700, "0.1", "0.1"},
                      ValueCase{700, "3.4028235e+38", "340282350000000000000000000000000000000"},
                      ValueCase{700, "-Infinity", "-inf"}));

// A numeric zero loses its scale ("0.00" gives "0"), while a non-zero value keeps its trailing
// zeros ("1.50"). The 40-digit number would lose digits if it passed through a double. Money, inet
// and timetz come through as the server wrote them, so the +02 offset of a timetz is not moved to
// UTC.
INSTANTIATE_TEST_SUITE_P(NumbersAndFlags, PgValueText,
                         ::testing::Values(ValueCase{1700, "1.50", "1.50"}, ValueCase{1700, "0.00", "0"},
                                           ValueCase{1700, "0", "0"}, ValueCase{1700, "-0.50", "-0.50"},
                                           ValueCase{1700, "NaN", "NaN"},
                                           ValueCase{1700, "1234567890123456789012345678901234567890",
                                                     "1234567890123456789012345678901234567890"},
                                           ValueCase{23, "-2147483648", "-2147483648"},
                                           ValueCase{16, "t", "true"}, ValueCase{16, "f", "false"},
                                           ValueCase{790, "$1,234.50", "$1,234.50"},
                                           ValueCase{869, "192.168.0.1/24", "192.168.0.1/24"},
                                           ValueCase{1266, "12:00:00+02", "12:00:00+02"},
                                           ValueCase{2950, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
                                                     "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"}));

// BC years are renumbered as 1 minus the year, so 1 BC is 0000 and 45 BC is -0044; years above
// 9999 gain a plus sign, but 300000 is kept as written. Fractions are padded to three or six
// digits: .25 gives .250 and .00025 gives .000250. The offset is subtracted to reach UTC, seconds
// included: 00:00:00 at +00:53:28 becomes 23:06:32 on the day before.
INSTANTIATE_TEST_SUITE_P(
    DatesAndTimes, PgValueText,
    ::testing::Values(
        ValueCase{1082, "2024-02-29", "2024-02-29"}, ValueCase{1082, "0001-01-01 BC", "0000-01-01"},
        ValueCase{1082, "0045-03-15 BC", "-0044-03-15"}, ValueCase{1082, "10000-01-01", "+10000-01-01"},
        ValueCase{1082, "infinity", "infinity"}, ValueCase{1082, "300000-01-01", "300000-01-01"},
        ValueCase{1083, "12:30:00", "12:30:00"}, ValueCase{1083, "12:30:00.25", "12:30:00.250"},
        ValueCase{1083, "12:30:00.00025", "12:30:00.000250"}, ValueCase{1083, "24:00:00", "24:00:00"},
        ValueCase{1114, "2024-02-29 23:59:59.5", "2024-02-29 23:59:59.500"},
        ValueCase{1114, "2024-02-29 23:59:59.123456", "2024-02-29 23:59:59.123456"},
        ValueCase{1114, "-infinity", "-infinity"},
        ValueCase{1184, "2024-02-29 23:59:59.5+02", "2024-02-29T21:59:59.500+00:00"},
        ValueCase{1184, "2024-01-01 00:30:00+05:30", "2023-12-31T19:00:00+00:00"},
        ValueCase{1184, "2023-12-31 22:00:00-03", "2024-01-01T01:00:00+00:00"},
        ValueCase{1184, "1900-01-01 00:00:00+00:53:28", "1899-12-31T23:06:32+00:00"},
        ValueCase{1184, "0044-03-15 12:00:00+00 BC", "-0043-03-15T12:00:00+00:00"},
        ValueCase{1184, "infinity", "infinity"},
        // Another output style than the default keeps the server's text.
        ValueCase{1184, "Thu Feb 29 23:59:59.5 2024 CET", "Thu Feb 29 23:59:59.5 2024 CET"}));

// A count of -1 takes the singular unit, and the plus sign before a time is dropped. The longest
// case holds the minimum of each stored field: -178956970 years -8 mons is -2147483648 months, and
// the time is the smallest 64-bit count of microseconds. Negating any of these in its own width
// would overflow.
INSTANTIATE_TEST_SUITE_P(
    Intervals, PgValueText,
    ::testing::Values(ValueCase{1186, "1 year 2 mons 3 days 04:05:06.5", "1 year 2 mons 3 days 04:05:06.5"},
                      ValueCase{1186, "-1 years -2 mons", "-1 year -2 mons"},
                      ValueCase{1186, "-01:30:00", "-01:30:00"}, ValueCase{1186, "100:00:00", "100:00:00"},
                      ValueCase{1186, "1 day", "1 day"}, ValueCase{1186, "00:00:00", "00:00:00"},
                      ValueCase{1186, "00:00:00.00012", "00:00:00.00012"},
                      ValueCase{1186, "-1 days +02:03:00", "-1 day 02:03:00"},
                      ValueCase{1186, "2 years", "2 years"}, ValueCase{1186, "1 mon", "1 mon"},
                      ValueCase{1186, "-178956970 years -8 mons -2147483648 days -2562047788:00:54.775808",
                                "-178956970 years -8 mons -2147483648 days -2562047788:00:54.775808"},
                      ValueCase{1186, "P1Y2M", "P1Y2M"}));

INSTANTIATE_TEST_SUITE_P(
    Json, PgValueText,
    ::testing::Values(ValueCase{3802, R"({"b": 1, "aa": [1, 2]})", R"({"b":1,"aa":[1,2]})"},
                      ValueCase{114, "[1.50, 1e400, -0, 12345678901234567890123]",
                                "[1.50,1e400,-0,12345678901234567890123]"},
                      ValueCase{114, R"( {"a\u00e9\/" : "x\u0001\n\"\\"} )",
                                "{\"a\xC3\xA9/\":\"x\\u0001\\n\\\"\\\\\"}"},
                      ValueCase{114, R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
                      ValueCase{114, "[{}, [], true, false, null]", "[{},[],true,false,null]"},
                      ValueCase{114, R"("\ud83d")", R"("\ud83d")"},
                      ValueCase{114, R"({"a": })", R"({"a": })"}, ValueCase{114, "[1,]", "[1,]"},
                      ValueCase{114, "[1] 2", "[1] 2"}));

// Elements follow their scalar type's rule, and an unquoted NULL stays NULL. Nested arrays keep
// the server's text, so {{t},{f}} does not become true and false. Quoted text elements keep their
// quotes and backslashes, which separate "a,b" from two elements.
INSTANTIATE_TEST_SUITE_P(
    Arrays, PgValueText,
    ::testing::Values(
        ValueCase{1022, "{1e+21,NULL,-Infinity}", "{1000000000000000000000,NULL,-inf}"},
        ValueCase{1000, "{t,f,NULL}", "{true,false,NULL}"}, ValueCase{1231, "{0.00,1.50}", "{0,1.50}"},
        ValueCase{1000, "{}", "{}"}, ValueCase{1000, "{{t},{f}}", "{{t},{f}}"},
        ValueCase{1022, "[0:1]={1,2}", "[0:1]={1,2}"}, ValueCase{1007, "{1,2,NULL}", "{1,2,NULL}"},
        ValueCase{1009, R"({"a,b",NULL,"\"q\"",""})", R"({"a,b",NULL,"\"q\"",""})"},
        ValueCase{1182, "{2024-01-01,NULL}", "{2024-01-01,NULL}"}, ValueCase{1021, "{1.5,2}", "{1.5,2}"}));

// One unsuitable byte turns the whole value to hexadecimal: 610a gives 0x610A, although 61 alone
// would show as "a". Tab, newline and DEL count as control characters, and so does c280, which is
// valid UTF-8 for U+0080. An encoded surrogate (eda080) and an overlong form (c0af) are not valid
// UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Bytea, PgValueText,
    ::testing::Values(ValueCase{17, "\\x616263", "abc"}, ValueCase{17, "\\x", ""},
                      ValueCase{17, "\\xc3a9", "\xC3\xA9"}, ValueCase{17, "\\x610a", "0x610A"},
                      ValueCase{17, "\\x6109", "0x6109"}, ValueCase{17, "\\xff00", "0xFF00"},
                      ValueCase{17, "\\xc280", "0xC280"}, ValueCase{17, "\\x7f", "0x7F"},
                      ValueCase{17, "\\xeda080", "0xEDA080"}, ValueCase{17, "\\xc0af", "0xC0AF"},
                      // The escape output style.
                      ValueCase{17, "a\\\\b", "a\\b"}, ValueCase{17, "\\000x", "0x0078"}));

TEST(PgTypeNames, BuiltinsAreUpperCaseAndArraysEndInBrackets) {
    EXPECT_EQ(pg_builtin_type_name(23), "INT4");
    EXPECT_EQ(pg_builtin_type_name(1042), "CHAR");
    // The quotes keep the one-byte type 18 distinct from the blank-padded type 1042 above.
    EXPECT_EQ(pg_builtin_type_name(18), "\"CHAR\"");
    EXPECT_EQ(pg_builtin_type_name(1014), "CHAR[]");
    EXPECT_EQ(pg_builtin_type_name(1007), "INT4[]");
    EXPECT_EQ(pg_builtin_type_name(3802), "JSONB");
    EXPECT_EQ(pg_builtin_type_name(1184), "TIMESTAMPTZ");
    // An id from the user range, 16384 and up, has no entry, so its name must come from the
    // catalogue.
    EXPECT_FALSE(pg_builtin_type_name(16400).has_value());
}

TEST(PgTypeNames, CatalogueTypesKeepTheirOwnName) {
    EXPECT_EQ(pg_catalogue_type_name(16400, "mood", false, 0, ""), "mood");
    // The array's own name, "_mood", is ignored; the result is built from the element's name.
    EXPECT_EQ(pg_catalogue_type_name(16399, "_mood", true, 16400, "mood"), "mood[]");
    EXPECT_EQ(pg_catalogue_type_name(16500, "_citext", true, 16501, "citext"), "citext[]");
    // A built-in type missing from the engine's table still reads as built-in.
    EXPECT_EQ(pg_catalogue_type_name(9000, "pg_brand_new", false, 0, ""), "PG_BRAND_NEW");
}

}  // namespace
}  // namespace ql::engine::records
