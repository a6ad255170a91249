/*
 * Checks the relaxed value parser by parsing short texts and comparing what comes out. Most cases
 * go through one table, where a parsed value is printed back in compact shell form and an error
 * becomes its message and position, so each row compares two strings. Because the parser and
 * printer run together there, a mismatch can come from either. Separate tests handle generated ids
 * and the clock, whose values differ between runs, cursor bases and deep nesting, and the date
 * parser, which returns plain milliseconds.
 */
#include "engine/nosql/mongo/value.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "engine/nosql/mongo/print.hpp"

namespace ql::engine::nosql::mongo {
namespace {

// The value's compact shell text, or the error as "message @position".
std::string parsed(std::string_view text) {
    // The whole text must be one value: "1 2" fails at 2, where the second value starts, instead
    // of returning the first.
    auto value = parse_shell_value(text);
    if (!value) {
        // Positions count from zero in the given text. In "{status: active}" the unknown word
        // starts after nine characters, so the row expects "@9".
        return value.error().message + " @" + std::to_string(value.error().position);
    }
    return format_shell_value(value->get(), ShellPrintMode::Compact);
}

// Rows are independent, and a failed one reports its input and lets the rest run. The expected
// text is the normalized form, not the source: regular-expression options come out sorted and
// without repeats (/a/imm gives /a/im), and a pattern with a bare slash is printed as RegExp(...),
// since slashes could not delimit it again.
TEST(ShellValueSyntax, ValuesAndTheirErrors) {
    struct Case {
        // Backslashes are doubled where the parser must see the escape itself; a single "\n" puts
        // a real line break in the text, which ends the string as unclosed.
        std::string text;
        // An unclosed construct is reported where it opens, so "[1," gives 0, while a missing
        // separator is reported at the token found in its place, so "[1 2]" gives 3. Constructor
        // argument errors point at the name: "new Foo(1)" gives 4, past "new ".
        std::string expected;
    };
    const std::vector<Case> cases = {
        // Relaxed documents: unquoted and single-quoted keys, comments, trailing comma; a
        // repeated key keeps the last value at the last place.
        {"{a: 1, 'b': 2, /* c */ a: 3,}", "{b: 2, a: 3}"},
        {"{a.b: 1}", "« : » attendu @2"},
        {"{'a.b': 1, 2x: true}", "{\"a.b\": 1, \"2x\": true}"},
        {"{status: active}", "Valeur inconnue : active @9"},
        {"{a: 1", "Objet non fermé : « } » attendu @0"},
        {"{a: 1 b: 2}", "« , » ou « } » attendu @6"},
        {"{-: 1}", "Nom de champ attendu @1"},
        {"[1, , 2]", "Valeur attendue @4"},
        {"[1 2]", "« , » ou « ] » attendu @3"},
        {"[1,", "Tableau non fermé : « ] » attendu @0"},
        {"[]", "[]"},
        // Regular expressions.
        {"/a[/]b/mi", "RegExp(\"a[/]b\", \"im\")"},
        {"/a[b]\\//mi", "/a[b]\\//im"},
        {"/a/imm", "/a/im"},
        {"/a/g", "Option d'expression régulière inconnue : g @0"},
        {"/abc", "Expression régulière non fermée @0"},
        {"RegExp('a', 'xi')", "/a/ix"},
        {"RegExp('a\\0b')", "Expression régulière invalide (caractère nul) @0"},
        // Numbers.
        {"2147483647", "2147483647"},
        {"2147483648", "NumberLong(2147483648)"},
        {"-9223372036854775808", "NumberLong(\"-9223372036854775808\")"},
        {"9223372036854775808", "9.223372036854776e18"},
        {"1e3", "1000.0"},
        {"-NaN", "NaN"},
        {"-Infinity", "-Infinity"},
        {"5.", "5.0"},
        {".5", "0.5"},
        {"-0.0", "-0.0"},
        {"1e400", "Infinity"},
        {"0x1F", "31"},
        {"-0x10", "-16"},
        {"0x", "Nombre hexadécimal invalide @0"},
        {"0x8000000000000000", "Nombre hexadécimal invalide @0"},
        {"12abc", "Nombre invalide @0"},
        {"1e", "Nombre invalide @0"},
        {"- 1", "Nombre invalide @0"},
        {".", "Nombre invalide @0"},
        // Strings and escapes.
        {"'it\\'s \\x41\\u00e9\\ud83d\\ude00'", "\"it's Aé😀\""},
        {"'\\ud83dx'", "\"\xef\xbf\xbdx\""},
        {"'\\ude00'", "\"\xef\xbf\xbd\""},
        {"'\\ud83d\\u00'", "Échappement hexadécimal invalide @7"},
        {"'a\nb'", "Chaîne non fermée @0"},
        {"'a\\", "Chaîne non fermée @0"},
        {"'\\q'", "Échappement inconnu : \\q @1"},
        {"'\\01'", "Échappement inconnu : \\0 @1"},
        {"'\\xG1'", "Échappement hexadécimal invalide @1"},
        {"'a\\0'", "\"a\\u0000\""},
        // Words and constructors.
        {"true", "true"},
        {"null", "null"},
        {"undefined", "undefined"},
        {"new", "Constructeur attendu après « new » @3"},
        {"new Foo(1)", "Constructeur inconnu : Foo @4"},
        {"Foo(1", "Parenthèse non fermée : « ) » attendu @3"},
        {"ObjectId('5F1A2B3C4D5E6F7081920A1B')", "ObjectId(\"5f1a2b3c4d5e6f7081920a1b\")"},
        {"ObjectId('xyz')", "ObjectId invalide : « xyz » @0"},
        {"ObjectId(1)", "ObjectId : une chaîne hexadécimale attendue @0"},
        {"ISODate('2024-03-01')", "ISODate(\"2024-03-01T00:00:00.000Z\")"},
        {"ISODate('2024-03-01T12:00:00+02:00')", "ISODate(\"2024-03-01T10:00:00.000Z\")"},
        {"new Date(86400000)", "ISODate(\"1970-01-02T00:00:00.000Z\")"},
        {"Date(1.5)", "Date : une date ISO 8601 ou des millisecondes attendues @0"},
        {"ISODate('soon')", "Date invalide : « soon » @0"},
        {"NumberLong(' 42 ')", "NumberLong(42)"},
        {"NumberLong('4x')", "NumberLong invalide : « 4x » @0"},
        {"NumberLong()", "NumberLong : un entier attendu @0"},
        {"NumberInt('-7')", "-7"},
        {"NumberInt(2147483648)", "NumberInt : un entier 32 bits attendu @0"},
        {"NumberDecimal('1.10')", "NumberDecimal(\"1.10\")"},
        {"Decimal128(0.1)", "NumberDecimal(\"0.1\")"},
        {"NumberDecimal('abc')", "Nombre décimal invalide : « abc » @0"},
        // Doubles whose shortest text without exponent runs to hundreds of digits.
        {"NumberDecimal(1e300)", "NumberDecimal(\"1.000000000000000000000000000000000E+300\")"},
        {"NumberDecimal(-1.7976931348623157e308)", "NumberDecimal(\"-1.797693134862315700000000000000000E+308\")"},
        {"NumberDecimal(0.1)", "NumberDecimal(\"0.1\")"},
        {"NumberDecimal(-2.5e-7)", "NumberDecimal(\"-2.5E-7\")"},
        {"NumberDecimal(5e-324)", "NumberDecimal(\"5E-324\")"},
        {"NumberDecimal(1e16)", "NumberDecimal(\"10000000000000000\")"},
        {"NumberDecimal(true)", "NumberDecimal : un nombre décimal attendu @0"},
        {"BinData(0, 'AQID')", "BinData(0, \"AQID\")"},
        {"BinData(256, 'AQID')", "BinData : (sous-type, \"base64\") attendus @0"},
        {"BinData(0, 'AQI')", "BinData : base64 invalide @0"},
        {"UUID(' 0123456789ab-cdef0123-456789abcdef ')", "UUID(\"01234567-89ab-cdef-0123-456789abcdef\")"},
        {"UUID('0123')", "UUID invalide : « 0123 » @0"},
        {"UUID(1)", "UUID : une chaîne attendue @0"},
        {"Timestamp({t: 5, i: 2})", "Timestamp(5, 2)"},
        {"Timestamp(4294967296, 0)", "Timestamp : (secondes, incrément) attendus @0"},
        {"MinKey()", "MinKey()"},
        {"MaxKey(1)", "MaxKey : aucun argument attendu @0"},
        // Extended JSON: only the first key decides.
        {"{$oid: '5f1a2b3c4d5e6f7081920a1b'}", "ObjectId(\"5f1a2b3c4d5e6f7081920a1b\")"},
        {"{a: {$numberLong: '7'}}", "{a: NumberLong(7)}"},
        {"{a: 1, $oid: 'x'}", "{a: 1, $oid: \"x\"}"},
        {"{$regex: 'a'}", "{$regex: \"a\"}"},
        // Constructors inside an Extended JSON form reach libbson's reader in their own form.
        {"{$code: 'f', $scope: {d: ISODate('2024-01-01'), n: NumberLong(5)}}",
         "{$code: \"f\", $scope: {d: ISODate(\"2024-01-01T00:00:00.000Z\"), n: NumberLong(5)}}"},
        {"1 2", "Texte inattendu après la valeur @2"},
        // BSON keys end at NUL: such a key would be stored cut short.
        {"{a: {'x\\0y': 1}}", "Nom de champ invalide ou document trop grand @4"},
        {"", "Valeur attendue @0"},
    };
    for (const Case& c : cases) {
        // The streamed text names the failing input, since all rows share this one assertion.
        EXPECT_EQ(parsed(c.text), c.expected) << c.text;
    }
    // Extended JSON refused by the reader is reported at the document's "{".
    const auto bad = parse_shell_value("[ {$oid: 'nope'}]");
    // Must stop the test on success, because error() may only be read when there is no value.
    ASSERT_FALSE(bad);
    // Only the prefix is compared, as the rest of the message is the reader's own wording.
    EXPECT_TRUE(bad.error().message.starts_with("JSON étendu invalide : ")) << bad.error().message;
    EXPECT_EQ(bad.error().position, 2U);
}

// These results change on every run, so the test checks their type, bounds or difference instead
// of a fixed text.
TEST(ShellValueSyntax, GeneratedValuesAndTheClock) {
    using namespace std::chrono;
    // Cut to whole milliseconds like the stored date. With a finer unit, a date made within the
    // same millisecond could compare as earlier than this reading.
    const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    for (const char* text : {"new Date()", "Date()", "ISODate()"}) {
        const auto value = parse_shell_value(text);
        ASSERT_TRUE(value) << text;
        // The type is asserted first because v_datetime is a union member, meaningful only for a
        // date.
        ASSERT_EQ(value->type(), BSON_TYPE_DATE_TIME);
        EXPECT_GE(value->get().value.v_datetime, before);
    }
    const auto a = parse_shell_value("ObjectId()");
    const auto b = parse_shell_value("ObjectId()");
    ASSERT_TRUE(a && b);
    // Two calls without an argument must give two ids; a constant or cached one would fail here.
    EXPECT_FALSE(*a == *b);
    const auto uuid = parse_shell_value("UUID()");
    ASSERT_TRUE(uuid);
    // Asserting the length first keeps the read of byte 6 below within the buffer.
    ASSERT_EQ(uuid->get().value.v_binary.data_len, 16U);
    // The high four bits of byte 6 hold the UUID version, so a byte such as 0x4A gives 4 after the
    // shift.
    EXPECT_EQ(uuid->get().value.v_binary.data[6] >> 4U, 4U);  // version 4
}

TEST(ShellValueSyntax, DocumentsAndPositions) {
    // Blank or comment-only text is an empty document here, whereas parse_shell_value reports a
    // missing value for an empty text.
    EXPECT_TRUE(parse_shell_document("  // nothing\n /* at all */ ")->empty());
    const auto array = parse_shell_document("  [1]");
    ASSERT_FALSE(array);
    // Position 2 is the bracket itself, after the two leading blanks.
    EXPECT_EQ(array.error(), (ShellSyntaxError{"Document attendu : { … }", 2}));
    // Braces alone are not enough: the $oid form turns into an ObjectId, which is not a document.
    EXPECT_FALSE(parse_shell_document("{$oid: '5f1a2b3c4d5e6f7081920a1b'}"));

    // A cursor's base is added to every reported position.
    ShellCursor cursor{"{a: 'x}", 0, 1000};
    // The opening quote is at offset 4 of the text, and the base of 1000 makes it 1004. The brace
    // after x belongs to the unclosed string, so the string is reported and not the document.
    const auto failed = parse_value(cursor);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), (ShellSyntaxError{"Chaîne non fermée", 1004}));

    // Nesting far beyond any stored document is refused instead of exhausting the stack.
    const std::string deep(100000, '[');
    const auto nested = parse_shell_value(deep);
    ASSERT_FALSE(nested);
    // Only the message is checked, which leaves the depth limit free to change.
    EXPECT_EQ(nested.error().message, "Imbrication trop profonde");
}

// Successful results are UTC instants; refused texts give an empty optional, which stays distinct
// from 0, the epoch itself.
TEST(ParseIsoDate, AcceptedFormsAndInstants) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> millis;
    };
    // A zone offset is subtracted, so 02:00 at +02 is 0, and a time without a zone counts as UTC.
    // Digits past the millisecond are cut, not rounded: 1.123456 s gives 1123. Without seconds,
    // the "T" form accepts an offset but the form with a blank accepts only "Z" or nothing.
    // Calendar rules apply too: February 29 passes in 2024 and fails in 2023.
    const std::vector<Case> cases = {
        {"1970-01-01", 0},
        {" 1970-01-01T00:00:01Z ", 1000},
        {"1970-01-01t00:00:01.5z", 1500},
        {"1970-01-01 00:00:01.123456+00:00", 1123},
        {"1970-01-01T02:00:00+02", 0},
        {"1970-01-01T02:00+0200", 0},
        {"1970-01-01T00:01", 60000},
        {"1970-01-01 00:01Z", 60000},
        {"1969-12-31T23:59:59.999Z", -1},
        {"2024-02-29", 1709164800000},
        {"2023-02-29", std::nullopt},
        {"1970-01-01 00:01+02:00", std::nullopt},
        {"1970-01-01T24:00:00Z", std::nullopt},
        {"1970-1-01", std::nullopt},
        {"tomorrow", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_iso_date(c.text), c.millis) << c.text;
    }
}

}  // namespace
}  // namespace ql::engine::nosql::mongo
