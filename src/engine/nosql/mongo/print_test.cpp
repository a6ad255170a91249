/*
 * Checks that shell text printed from BSON values and parsed commands matches an exact expected
 * string and that the parser reads it back to an equal value. Small builders fill a raw
 * bson_value_t for types made by hand here, and tables pair inputs with their text. Data runs from
 * value or statement to text, then through parse_shell_value or parse_shell_command and back to a
 * comparison. A change in the printer's output format therefore needs a matching change in the
 * parser and in these tables.
 */
#include "engine/nosql/mongo/print.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/nosql/mongo/command.hpp"
#include "engine/nosql/mongo/value.hpp"

namespace ql::engine::nosql::mongo {
namespace {

std::string compact(const BsonValue& value) {
    return format_shell_value(value.get(), ShellPrintMode::Compact);
}

// The const_casts are needed because libbson declares both fields as char*, although the literals
// passed in must not be written to.
BsonValue regex(const char* pattern, const char* options) {
    bson_value_t v{};
    v.value_type = BSON_TYPE_REGEX;
    v.value.v_regex.regex = const_cast<char*>(pattern);
    v.value.v_regex.options = const_cast<char*>(options);
    return BsonValue(v);
}

BsonValue date(std::int64_t millis) {
    bson_value_t v{};
    v.value_type = BSON_TYPE_DATE_TIME;
    v.value.v_datetime = millis;
    return BsonValue(v);
}

// Bytes count up from 0xA0, so 16 of them run a0 to af and a swapped or dropped byte shows in the
// text. The struct only points into the local vector, which dies on return, so the BsonValue must
// hold its own copy by then.
BsonValue binary(std::uint8_t subtype, std::size_t len) {
    std::vector<std::uint8_t> bytes(len);
    for (std::size_t i = 0; i < len; ++i) {
        bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    bson_value_t v{};
    v.value_type = BSON_TYPE_BINARY;
    v.value.v_binary.subtype = static_cast<bson_subtype_t>(subtype);
    v.value.v_binary.data = bytes.data();
    v.value.v_binary.data_len = static_cast<uint32_t>(len);
    return BsonValue(v);
}

// The text must keep the type as well as the number: int32 5 prints as 5, double 5 as 5.0.
// NumberLong takes a bare number up to 2^53 = 9007199254740992; one more has no exact double, so
// it is quoted.
TEST(ShellPrinter, ValueForms) {
    struct Case {
        BsonValue value;
        std::string text;
    };
    // A regex prints between slashes only where that text reads back: an empty pattern or a
    // leading * would start a comment, a final backslash would escape the closing slash, and a/b
    // would end early. Subtype 4 becomes UUID at exactly 16 bytes; 15 bytes fall back to BinData.
    const std::vector<Case> cases = {
        {BsonValue::from_int64(9007199254740992), "NumberLong(9007199254740992)"},
        {BsonValue::from_int64(9007199254740993), "NumberLong(\"9007199254740993\")"},
        {BsonValue::from_int32(5), "5"},
        {BsonValue::from_double(5), "5.0"},
        {BsonValue::from_double(-0.0), "-0.0"},
        {BsonValue::from_double(1e16), "1e16"},
        {BsonValue::from_double(1.5e-7), "1.5e-7"},
        {BsonValue::from_double(0.0001), "0.0001"},
        {BsonValue::from_double(123456789012345.6), "123456789012345.6"},
        {BsonValue::from_double(std::numeric_limits<double>::quiet_NaN()), "NaN"},
        {BsonValue::from_double(-std::numeric_limits<double>::infinity()), "-Infinity"},
        {regex("a/b", ""), "RegExp(\"a/b\")"},
        {regex("*a", "i"), "RegExp(\"*a\", \"i\")"},
        {regex("", ""), "RegExp(\"\")"},
        {regex("[a-z]+\\/", "im"), "/[a-z]+\\//im"},
        {regex("[/]", ""), "RegExp(\"[/]\")"},
        {regex("[a", ""), "RegExp(\"[a\")"},
        {regex("a\\", ""), "RegExp(\"a\\\\\")"},
        {date(253402300800000), "new Date(253402300800000)"},  // year 10000
        {date(-62167219200001), "new Date(-62167219200001)"},  // before year 0
        {date(-1), "ISODate(\"1969-12-31T23:59:59.999Z\")"},
        {binary(4, 16), "UUID(\"a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf\")"},
        {binary(4, 15), "BinData(4, \"oKGio6SlpqeoqaqrrK2u\")"},
        {BsonValue::from_utf8("\t\"\x01\xe2\x80\xa8'é"), "\"\\t\\\"\\u0001\\u2028'é\""},
        {BsonValue::from_doc(BsonDoc{}), "{}"},
        {BsonValue::from_doc(BsonDoc{}, true), "[]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compact(c.value), c.text);
        // Every printed form reads back to the same value.
        const auto back = parse_shell_value(c.text);
        // The parser is fed the expected text, not the printer's output, so a printer mismatch
        // does not hide a parser failure. ASSERT stops here because back is dereferenced below.
        ASSERT_TRUE(back) << c.text << ": " << back.error().message;
        // NaN never equals itself, so for that case only the successful parse is checked.
        if (!(c.value.type() == BSON_TYPE_DOUBLE && std::isnan(c.value.get().value.v_double))) {
            EXPECT_TRUE(*back == c.value) << c.text;
        }
    }
}

TEST(ShellPrinter, DocumentsKeysAndIndentation) {
    // The keys cover what forces quotes: a hyphen, a leading digit and an empty name, while _id
    // and c stay bare.
    const auto doc = parse_shell_value("{_id: 1, 'a-b': 'x', '1st': [1, {c: true}], '': null}");
    ASSERT_TRUE(doc);
    EXPECT_EQ(compact(*doc), "{_id: 1, \"a-b\": \"x\", \"1st\": [1, {c: true}], \"\": null}");
    EXPECT_EQ(format_shell_value(doc->get(), ShellPrintMode::Indented),
              "{\n  _id: 1,\n  \"a-b\": \"x\",\n  \"1st\": [\n    1,\n    {\n      c: true\n    }\n  ],\n  "
              "\"\": null\n}");
    // An empty document stays on one line even in indented mode.
    EXPECT_EQ(format_shell_value(BsonValue::from_doc(BsonDoc{}).get(), ShellPrintMode::Indented), "{}");
}

TEST(ShellPrinter, CommandsAndTheEightyByteLimit) {
    struct Case {
        std::string statement;
        std::string text;
    };
    // 80 bytes of arguments stay on one line; 81 go to the indented form.
    const std::string s80 = "db.t.insertOne({a: \"" + std::string(73, 'x') + "\"})";
    // The limit counts the arguments alone: 5 bytes of {a: " plus 73 x plus 2 closing bytes make
    // 80, although the whole statement is 96 bytes long.
    const std::string s81 = "db.t.insertOne({a: \"" + std::string(74, 'x') + "\"})";
    const std::vector<Case> cases = {
        {s80, s80},
        {s81, "db.t.insertOne({\n  a: \"" + std::string(74, 'x') + "\"\n})"},
        {"db.getCollection('runCommand').find()", "db.getCollection(\"runCommand\").find({})"},
        {"db.getCollection('a-b').drop()", "db.getCollection(\"a-b\").drop()"},
        {"use 'my db'", "use \"my db\""},
        {"db.t.find().sort({a: 1, b: -1}).skip(10).limit(5)",
         "db.t.find({}).sort({a: 1, b: -1}).skip(10).limit(5)"},
        {"db.t.distinct('f')", "db.t.distinct(\"f\")"},
        {"db.t.updateOne({a: 1}, {$set: {b: 1}})", "db.t.updateOne({a: 1}, {$set: {b: 1}})"},
        {"db.t.updateOne({a: 1}, {$set: {b: 1}}, {upsert: true})",
         "db.t.updateOne({a: 1}, {$set: {b: 1}}, {upsert: true})"},
        {"db.t.dropIndex({a: 1})", "db.t.dropIndex({a: 1})"},
    };
    for (const Case& c : cases) {
        const auto command = parse_shell_command(c.statement, 0);
        ASSERT_TRUE(command) << c.statement << ": " << command.error().message;
        const std::string text = format_shell_command(*command);
        EXPECT_EQ(text, c.text);
        // Printing is a fixed point and reads back to the same command.
        const auto again = parse_shell_command(text, 0);
        ASSERT_TRUE(again) << text;
        // Statement and printed text may differ, as find() becomes find({}), so both spellings
        // must parse to equal commands.
        EXPECT_EQ(*again, *command) << text;
        EXPECT_EQ(format_shell_command(*again), text);
    }
}

TEST(ShellPrinter, TypeNamesAndOtherTypes) {
    // One array carries six rarer types through a single round trip. The last one prints as
    // Extended JSON, with quoted keys and no spaces, and must still parse inside shell text.
    const auto value = parse_shell_value(
        "[{$code: 'f()', $scope: {x: 1}}, {$symbol: 's'}, Timestamp(1, 2), NumberDecimal('1E+3'), MinKey(),"
        " {$dbPointer: {$ref: 'c', $id: {$oid: '5f1a2b3c4d5e6f7081920a1b'}}}]");
    ASSERT_TRUE(value) << value.error().message;
    const std::string text = compact(*value);
    EXPECT_EQ(
        text,
        "[{$code: \"f()\", $scope: {x: 1}}, {$symbol: \"s\"}, Timestamp(1, 2), NumberDecimal(\"1E+3\"), "
        "MinKey(), {\"$dbPointer\":{\"$ref\":\"c\",\"$id\":{\"$oid\":\"5f1a2b3c4d5e6f7081920a1b\"}}}]");
    const auto back = parse_shell_value(text);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == *value);
    std::vector<std::string> names;
    bson_iter_t iter;
    // The iterator reads straight from this document's buffer, so it is kept in a named local that
    // outlives the loop.
    const BsonDoc array = value->as_doc();
    ASSERT_TRUE(bson_iter_init(&iter, &array.get()));
    while (bson_iter_next(&iter)) {
        // The value pointer belongs to the iterator and is good only until the next step, so the
        // name is stored as its own string.
        names.emplace_back(bson_type_name(*bson_iter_value(&iter)));
    }
    // Names follow array order, and code with a scope is also reported as plain javascript.
    EXPECT_EQ(names, (std::vector<std::string>{"javascript", "symbol", "timestamp", "decimal", "minKey",
                                               "dbPointer"}));
}

}  // namespace
}  // namespace ql::engine::nosql::mongo
