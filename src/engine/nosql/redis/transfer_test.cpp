// Transfer records: their JSON, JSON Lines and CSV forms, reading them back, and every
// per-record and whole-text message.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/nosql/redis/transfer.hpp"

namespace ql::engine::nosql::redis {
namespace {

using K = RedisType::Kind;

// The type's second member stays empty, and since KeyDump compares all its members, a record read
// back from a file equals one built here only if its type also comes back with that member empty.
KeyDump dump(std::string key, K kind, std::optional<std::int64_t> ttl, RedisValue value) {
    return KeyDump{std::move(key), RedisType{kind, {}}, ttl, std::move(value)};
}

// Tests pick these records by position (records[0], [1], [3] to [6]), so add new ones at the end.
// Each has something a format could lose: bytes that are not UTF-8, a repeated list item, an
// infinite score, an empty field value, a repeated hash field. The explicit lengths 5 and 2 matter
// for the binary strings: without the 5, the key would stop before its trailing NUL byte.
std::vector<KeyDump> mixed() {
    return {
        dump("s", K::String, std::nullopt, StringValue{"hé \"x\""}),
        dump(std::string("bin\xff\x00", 5), K::String, 60, StringValue{std::string("\x01\xfe", 2)}),
        dump("l", K::List, std::nullopt, ListValue{{"a", "b", "a"}}),
        dump("set", K::Set, std::nullopt, SetValue{{"m"}}),
        dump("z", K::ZSet, 5, ZSetValue{{{"a", 2.0}, {"b", INFINITY}, {"c", -1.25}}}),
        dump("h", K::Hash, std::nullopt, HashValue{{{"f", "v"}, {"g", ""}}}),
        dump("h2", K::Hash, std::nullopt, HashValue{{{"f", "1"}, {"f", "2"}, {"\xff", "x"}}}),
        dump("x", K::Stream, std::nullopt, StreamValue{{{"1-0", {{"name", "a b"}}}}}),
    };
}

// The records are written straight to text, byte for byte as the JSON library writes
// them: compact for JSON Lines, with its two-space layout for a JSON array.
TEST(RedisTransferFormat, RecordsAreWrittenAsTheJsonLibraryWritesThem) {
    auto records = mixed();
    std::string every_control;
    // Bytes 0 to 31 are the ones JSON forbids unescaped in a string. They are appended one at a
    // time so that the leading NUL is kept too.
    for (int c = 0; c < 0x20; ++c) {
        every_control += static_cast<char>(c);
    }
    // Adds DEL, the quote, the backslash and the slash, then characters of two, three and four
    // UTF-8 bytes, to show which of them the writer escapes and which it leaves as they are.
    every_control += "\x7f\"\\/é€😀";
    // The same text serves as key and as list item, so both places must escape alike.
    records.push_back(dump(every_control, K::List, 9, ListValue{{every_control, ""}}));
    records.push_back(dump("empty", K::Hash, std::nullopt, HashValue{}));
    // Scores whose text is easy to get wrong: a huge and a tiny one that need an exponent, and a
    // negative zero that must keep its sign.
    records.push_back(dump("zs", K::ZSet, std::nullopt, ZSetValue{{{"a", 1e300}, {"b", -0.0}, {"c", 1.5e-7}}}));
    JsonValue all = JsonValue::array();
    for (const auto& record : records) {
        const std::string line = key_dump_to_json_line(record);
        const JsonValue parsed = JsonValue::parse(line);
        // Parsing the line and dumping it again gives the library's own spelling. ordered_json
        // keeps members in the order they were read, so a mismatch here means different bytes and
        // not merely a different member order.
        EXPECT_EQ(line, parsed.dump() + "\n");
        all.push_back(parsed);
    }
    EXPECT_EQ(render_redis_export(records, TransferFormat::Json), all.dump(2) + "\n");
}

TEST(RedisTransferFormat, RecordsAsJson) {
    const auto records = mixed();
    EXPECT_EQ(key_dump_to_json_line(records[0]), "{\"key\":\"s\",\"type\":\"string\",\"ttl\":null,\"value\":\"hé \\\"x\\\"\"}\n");
    // A key that is not valid UTF-8 becomes an object holding Base64. Its five bytes split into 3
    // + 2: "bin" gives Ymlu, and ff 00 gives /wA plus one padding sign.
    EXPECT_EQ(key_dump_to_json(records[1])["key"].dump(), "{\"$base64\":\"Ymlu/wA=\"}");
    // JSON has no number for infinity, so that score is written as a string, while finite scores
    // stay numbers and 2.0 keeps its decimal part.
    EXPECT_EQ(key_dump_to_json(records[4])["value"].dump(),
              "[{\"member\":\"a\",\"score\":2.0},{\"member\":\"b\",\"score\":\"+inf\"},{\"member\":\"c\",\"score\":-1.25}]");
    EXPECT_EQ(key_dump_to_json(records[5])["value"].dump(), "{\"f\":\"v\",\"g\":\"\"}");
    // The plain hash before this one becomes an object. This one repeats "f" and has a field that
    // is not UTF-8, neither of which an object's member names can carry without loss, so it
    // becomes a list of pairs.
    EXPECT_EQ(key_dump_to_json(records[6])["value"].dump(),
              "[[\"f\",\"1\"],[\"f\",\"2\"],[{\"$base64\":\"/w==\"},\"x\"]]");
    // With no records, JSON still needs a complete array and CSV its header, while JSON Lines is
    // an empty text.
    EXPECT_EQ(render_redis_export({}, TransferFormat::Json), "[]\n");
    EXPECT_EQ(render_redis_export({}, TransferFormat::JsonLines), "");
    EXPECT_EQ(render_redis_export({}, TransferFormat::Csv), "key,type,ttl,value\n");
    EXPECT_EQ(render_redis_export({records[3]}, TransferFormat::Json),
              "[\n  {\n    \"key\": \"set\",\n    \"type\": \"set\",\n    \"ttl\": null,\n    \"value\": [\n      \"m\"\n"
              "    ]\n  }\n]\n");
}

TEST(RedisTransferFormat, EveryFormatReadsBackTheSameRecords) {
    const auto records = mixed();
    for (const auto format : {TransferFormat::Json, TransferFormat::JsonLines, TransferFormat::Csv}) {
        const std::string text = render_redis_export(records, format);
        // The three bytes put in front are the UTF-8 byte order mark, which the reader has to skip
        // in every format.
        auto parsed = parse_redis_import("\xEF\xBB\xBF" + text, format);
        ASSERT_TRUE(parsed) << parsed.error();
        ASSERT_EQ(parsed->size(), records.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            ASSERT_TRUE((*parsed)[i]) << (*parsed)[i].error();
            // Compares key, type, expiry and value at once. The infinite score compares equal to
            // itself; a NaN would not, so none belongs in mixed().
            EXPECT_EQ(*(*parsed)[i], records[i]) << static_cast<int>(format) << " record " << i;
        }
        // The file of a round trip is the same file.
        std::vector<KeyDump> again;
        for (auto& record : *parsed) {
            again.push_back(*record);
        }
        EXPECT_EQ(render_redis_export(again, format), text);
    }
    const std::string csv = render_redis_export({records[1]}, TransferFormat::Csv);
    // CSV does not use Base64 for bytes: the cell holds a quoted text with \x escapes,
    // "bin\xff\x00", and CSV quoting then wraps the cell in quotes and doubles the inner ones,
    // hence three in a row.
    EXPECT_EQ(csv, "key,type,ttl,value\n\"\"\"bin\\xff\\x00\"\"\",string,60,\"\"\"\\x01\\xfe\"\"\"\n");
}

TEST(RedisTransferFormat, RecordMessages) {
    // Each text is a valid array with one bad record. The large ttl is 2^63, one more than a
    // signed 64-bit integer holds. The record without "ttl" is refused for its missing value, so
    // an absent ttl is not an error in JSON.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"([1])", "champ « key » manquant"},
        {R"([{"key":"k"}])", "champ « type » manquant"},
        {R"([{"key":"k","type":"string","ttl":1.5,"value":"v"}])", "ttl : entier attendu"},
        {R"([{"key":"k","type":"string","ttl":9223372036854775808,"value":"v"}])", "ttl : entier attendu"},
        {R"([{"key":"k","type":"string"}])", "champ « value » manquant"},
        {R"([{"key":"k","type":"string","value":null}])", "chaîne attendue, trouvé null"},
        {R"([{"key":{"$base64":1},"type":"string","value":"v"}])", "$base64 : chaîne attendue"},
        {R"([{"key":"k","type":"list","value":{}}])", "tableau attendu pour le type list"},
        {R"([{"key":"k","type":"ReJSON-RL","value":{}}])", "Type non pris en charge : ReJSON-RL"},
        {R"([{"key":"k","type":"zset","value":[[1,2,3]]}])", "{member, score} attendu, trouvé [1,2,3]"},
        {R"([{"key":"k","type":"zset","value":[{"score":1}]}])", "membre manquant"},
        {R"([{"key":"k","type":"zset","value":[{"member":"m"}]}])", "score manquant"},
        {R"([{"key":"k","type":"zset","value":[["m",true]]}])", "score invalide : true"},
        {R"([{"key":"k","type":"hash","value":3}])", "objet attendu, trouvé 3"},
        {R"([{"key":"k","type":"hash","value":[["f"]]}])", "paire [champ, valeur] attendue"},
        {R"([{"key":"k","type":"stream","value":[{"fields":{}}]}])", "id d'entrée manquant"},
        {R"([{"key":"k","type":"stream","value":[{"id":"1-0"}]}])", "champs manquants"},
    };
    for (const auto& [text, message] : cases) {
        auto parsed = parse_redis_import(text, TransferFormat::Json);
        // The parse as a whole must succeed and only the record inside it fail; an import relies
        // on this to go on past bad records.
        ASSERT_TRUE(parsed) << text;
        ASSERT_EQ(parsed->size(), 1u) << text;
        ASSERT_FALSE(parsed->front()) << text;
        EXPECT_EQ(parsed->front().error(), message) << text;
    }
    // Only the start of this message is checked, because the decoder's own reason follows it.
    auto bad64 = parse_redis_import(R"([{"key":{"$base64":"a"},"type":"string","value":"v"}])", TransferFormat::Json);
    EXPECT_TRUE(bad64->front().error().starts_with("$base64 invalide : "));
    // A JSON number is accepted as a string value and becomes its digits, and a null ttl means no
    // expiry.
    auto number = parse_redis_import(R"([{"key":"k","type":"string","ttl":null,"value":12}])", TransferFormat::Json);
    EXPECT_EQ(std::get<StringValue>(number->front()->value).bytes, "12");
    EXPECT_FALSE(number->front()->ttl);
}

TEST(RedisTransferFormat, WholeTextAndLineMessages) {
    // An array that never closes leaves no records to report on, so the error belongs to the whole
    // text.
    auto broken = parse_redis_import("[", TransferFormat::Json);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("JSON invalide : "));
    EXPECT_EQ(parse_redis_import("{}", TransferFormat::Json).error(),
              "JSON : tableau d'objets {key, type, ttl, value} attendu");
    const std::string lines = "{\"key\":\"a\",\"type\":\"string\",\"value\":\"1\"}\r\n\n  \n{oops\n"
                              "{\"key\":\"b\",\"type\":\"string\",\"value\":\"2\"}";
    auto parsed = parse_redis_import(lines, TransferFormat::JsonLines);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 3u);
    EXPECT_TRUE((*parsed)[0]);
    EXPECT_TRUE((*parsed)[1].error().starts_with("ligne 4 : JSON invalide : "));
    EXPECT_EQ((*parsed)[2]->key, "b");

    // Column names match whatever their case or surrounding spaces, and a blank ttl cell means no
    // expiry. The bad ttl and the unclosed array each spoil their own row only.
    auto csv = parse_redis_import(" Key ,TYPE,ttl, Value\nk,list, ,\"[\"\"a\"\"]\"\nk2,zset,x,[]\nk3,set,,[\n",
                                  TransferFormat::Csv);
    ASSERT_TRUE(csv) << csv.error();
    ASSERT_EQ(csv->size(), 3u);
    ASSERT_TRUE((*csv)[0]);
    EXPECT_EQ((*csv)[0]->value, RedisValue(ListValue{{"a"}}));
    EXPECT_FALSE((*csv)[0]->ttl);
    EXPECT_EQ((*csv)[1].error(), "ttl invalide : x");
    EXPECT_TRUE((*csv)[2].error().starts_with("valeur JSON invalide : "));
    // Cells quoted by a message are quoted shortly, however long they are.
    const std::string long_cell(100000, ']');
    // The long cell stands once as the ttl and once as the type, so both messages must shorten
    // what they quote.
    auto long_cells = parse_redis_import("key,type,ttl,value\nk,string,\"" + long_cell + "\",v\nk," + long_cell +
                                             ",,[]\n",
                                         TransferFormat::Csv);
    ASSERT_TRUE(long_cells) << long_cells.error();
    ASSERT_EQ(long_cells->size(), 2u);
    for (const auto& record : *long_cells) {
        ASSERT_FALSE(record);
        EXPECT_LT(record.error().size(), 300u) << record.error().substr(0, 80);
    }
    EXPECT_TRUE((*long_cells)[0].error().starts_with("ttl invalide : ]]]"));
    // A missing column is reported on each record, not on the whole text, so the parse result
    // still has a first element to look at.
    auto no_ttl = parse_redis_import("key,type,value\nk,string,v\n", TransferFormat::Csv);
    EXPECT_EQ(no_ttl->front().error(), "colonne « ttl » manquante");
}

TEST(RedisTransferFormat, Base64) {
    // Lengths 0 to 4 go through each padding case, and the last item holds a NUL and a high byte.
    // A failed decode compares unequal to the bytes, so it fails the check as well.
    for (const std::string& bytes : std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\x00\xff\x10", 3)}) {
        EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
    }
    EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
    // In turn: a length that is not a multiple of four, data after padding, padding at the start
    // of a group, a character outside the alphabet, and leading padding.
    for (const char* bad : {"Zm9", "Zm=v", "Zm9v=A==", "Zm9*", "=Zm9"}) {
        EXPECT_FALSE(base64_decode(bad)) << bad;
    }
}

}  // namespace
}  // namespace ql::engine::nosql::redis
