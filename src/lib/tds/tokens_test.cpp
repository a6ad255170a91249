/*
 * Hand-encoded server responses are fed to TokenReader, and the tokens or errors it returns are
 * compared with known values. Wire builds the byte streams, read_all pushes a stream through a
 * fresh reader in slices and collects the tokens, and describe turns them into short texts that
 * compare easily. Four builders supply well-formed answers that several tests share, while other
 * tests encode their own streams. The order of calls is feed, next until it has nothing to give,
 * then finish and next again, because an unfinished answer shows up as an error only after finish.
 * A stream that should succeed therefore has to end with a DONE that lacks the MORE bit.
 */
#include "lib/tds/tokens.hpp"

#include "base/marks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ql::tds {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Hand-encodes fixtures: little-endian integers and UTF-16LE texts.
struct Wire {
    Bytes v;

    // Each appender returns the same object, so one chain of calls reads in the order of the bytes
    // on the wire.
    Wire& u8(std::uint8_t x) {
        v.push_back(x);
        return *this;
    }
    // Writes the low n bytes of x, lowest first: le(0x0102, 2) appends 02 then 01. n must not
    // exceed 8, as a 64-bit value cannot be shifted by 64 bits or more.
    Wire& le(std::uint64_t x, int n) {
        for (int i = 0; i < n; ++i)
            v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
        return *this;
    }
    Wire& u16(std::uint16_t x) { return le(x, 2); }
    Wire& u32(std::uint32_t x) { return le(x, 4); }
    Wire& u64(std::uint64_t x) { return le(x, 8); }
    Wire& raw(std::initializer_list<std::uint8_t> bytes) {
        v.insert(v.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // Writes code units without a length or terminator. A character outside the basic plane takes
    // two units, and the length prefixes below count units in the same way.
    Wire& utf16(std::u16string_view s) {
        for (const char16_t c : s)
            le(c, 2);
        return *this;
    }
    // The length is one byte and counts UTF-16 units, not bytes: u"id" gives 02 and then four
    // bytes. Texts must stay within 255 units, since 256 would wrap to a length of 0.
    Wire& b_varchar(std::u16string_view s) { return u8(static_cast<std::uint8_t>(s.size())).utf16(s); }
    // The same layout with a 16-bit count of units. Value lengths in rows are different: they
    // count bytes, so the tests write those by hand, as in u16(4).utf16(u"ab").
    Wire& us_varchar(std::u16string_view s) { return u16(static_cast<std::uint16_t>(s.size())).utf16(s); }
    // Appends another stream without any length, for bodies whose prefix the caller has to write.
    // The other Wire must not be this one, because the insert may move the bytes it is reading.
    Wire& bytes(const Wire& other) {
        v.insert(v.end(), other.v.begin(), other.v.end());
        return *this;
    }
    // A token with a 16-bit length in front of its body.
    Wire& with_length(std::uint8_t token, const Wire& body) {
        // The length covers the body alone, without the token byte or the length itself, and must
        // fit in 16 bits. Tokens with a 32-bit length, such as 0xEE, are written by hand instead.
        u8(token).u16(static_cast<std::uint16_t>(body.v.size()));
        v.insert(v.end(), body.v.begin(), body.v.end());
        return *this;
    }
    // A DONE takes 13 bytes: token, status, command and a 64-bit row count. The command is fixed
    // because no test looks at it. The row count is written even when the COUNT bit is absent.
    Wire& done(std::uint8_t token, std::uint16_t status, std::uint64_t rows) {
        return u8(token).u16(status).u16(0xC1).u64(rows);
    }
};

// The collation bytes that follow a character type in a column description. The tests expect them
// to select code page 1252, which is what makes the single byte 0xE9 come out as é.
constexpr std::uint8_t COLLATION_CP1[] = {0x09, 0x04, 0xD0, 0x00, 0x34};

// Wraps a chain in the middle: the argument has already appended the type bytes to the stream, and
// the returned reference lets the chain go on with the column name.
Wire& collation(Wire& w) {
    for (const auto b : COLLATION_CP1)
        w.u8(b);
    return w;
}

// id int NULL, name nvarchar(10): a row, a row with a NULL id, DONE with a count of 2.
Bytes simple_result() {
    Wire w;
    w.u8(0x81).u16(2);
    // A column is its user type, its flags, its type bytes and then its name. Flag 0x0001 makes it
    // nullable, and 0x26 0x04 declares an integer of up to 4 bytes.
    w.u32(0).u16(0x0001).raw({0x26, 0x04}).b_varchar(u"id");
    // 0x14 is a maximum of 20 bytes, which is 10 UTF-16 units, so the test expects max_length to
    // be 20 and not 10.
    collation(w.u32(0).u16(0x0001).raw({0xE7, 0x14, 0x00})).b_varchar(u"name");
    // An integer of this type carries its own length byte: 04, then 2A 00 00 00 for 42. The text
    // has a 16-bit length in bytes, 4 for two units.
    w.u8(0xD1).raw({0x04, 0x2A, 0x00, 0x00, 0x00}).u16(4).utf16(u"ab");
    // 0xD2 is a row with a NULL bitmap in front. Bit 0 marks the first column as NULL, so no byte
    // is sent for it and the stream goes straight on to the name.
    w.u8(0xD2).u8(0x01).u16(2).utf16(u"c");
    w.done(0xFD, Done::COUNT, 2);
    return w.v;
}

// What a login answer holds.
Bytes login_reply() {
    Wire w;
    // The new value comes before the old one, so this is a change from master to shop.
    w.with_length(0xE3, Wire().u8(1).b_varchar(u"shop").b_varchar(u"master"));
    w.with_length(0xE3, Wire().u8(4).b_varchar(u"4096").b_varchar(u"4096"));
    // A binary change has byte lengths in place of text lengths: 5 bytes of new collation, then a
    // zero length that must give empty old_bytes.
    w.with_length(0xE3, Wire().u8(7).u8(5).raw({0x09, 0x04, 0xD0, 0x00, 0x34}).u8(0));
    w.with_length(0xAB, Wire()
                            .u32(5701)
                            .u8(2)
                            .u8(0)
                            .us_varchar(u"Changed database context to 'shop'.")
                            .b_varchar(u"srv")
                            .b_varchar(u"")
                            .u32(1));
    // The version and the build number are big-endian, unlike the integers around them: 74 00 00
    // 04 is read as 0x74000004, and 10 4F as build 0x104F.
    w.with_length(0xAD, Wire()
                            .u8(1)
                            .raw({0x74, 0x00, 0x00, 0x04})
                            .b_varchar(u"Microsoft SQL Server")
                            .raw({16, 0, 0x10, 0x4F}));
    // This token has no total length. Each feature is an id, a 32-bit length and its data, and the
    // id 0xFF ends the list.
    w.u8(0xAE).u8(0x02).u32(3).raw({0xAA, 0xBB, 0xCC}).u8(0xFF);
    // FEDAUTHINFO: two entries (9 bytes each) after the count, then their UTF-16 data.
    const std::u16string_view sts = u"https://login.example/t";
    const std::u16string_view spn = u"https://db.example/";
    // Offsets count from the start of the body, that is from the count field. The data begins at 4
    // + 2 * 9 = 22, and since the first text has 23 units or 46 bytes, the second begins at 68.
    const std::uint32_t data_start = 4 + 2 * 9;
    Wire info;
    info.u32(2)
        .u8(0x01)
        .u32(static_cast<std::uint32_t>(sts.size() * 2))
        .u32(data_start)
        .u8(0x02)
        .u32(static_cast<std::uint32_t>(spn.size() * 2))
        .u32(static_cast<std::uint32_t>(data_start + sts.size() * 2))
        .utf16(sts)
        .utf16(spn);
    w.u8(0xEE).u32(static_cast<std::uint32_t>(info.v.size()));
    w.v.insert(w.v.end(), info.v.begin(), info.v.end());
    // Status 0 has no MORE bit, so this ends the response. Without it, finish() would turn the
    // whole answer into an error.
    w.done(0xFD, 0, 0);
    return w.v;
}

// What a procedure call answers: status, an output parameter, transaction and routing
// changes, an ORDER, an error inside the procedure, then its DONEPROC.
Bytes rpc_reply() {
    Wire w;
    // The status is signed, so these four 0xFF bytes are expected as -1.
    w.u8(0x79).u32(0xFFFFFFFF);
    // An output parameter has its ordinal, name and status first, then a type written as for a
    // column, then the value. The collation belongs to the type and so has to stand before the
    // value's length.
    collation(w.u8(0xAC).u16(1).b_varchar(u"@out").u8(0x01).u32(0).u16(0x0001).raw({0xE7, 0x08, 0x00}))
        .u16(4)
        .utf16(u"ok");
    // The descriptor is opaque bytes, not a number. Written little-endian it becomes 08 07 down to
    // 01, the order in which the test expects new_bytes.
    w.with_length(0xE3, Wire().u8(8).u8(8).u64(0x0102030405060708).u8(0));
    const Wire route = Wire().u8(0).u16(1433).us_varchar(u"replica.local");
    // Routing data has a 16-bit byte length of its own inside the token's length: 1 + 2 + 2 + 26 =
    // 31 bytes here. The final u16(0) is the empty old value.
    w.with_length(0xE3, Wire().u8(20).u16(static_cast<std::uint16_t>(route.v.size())).bytes(route).u16(0));
    w.with_length(0xA9, Wire().u16(1).u16(2));
    w.with_length(0xAA, Wire()
                            .u32(2627)
                            .u8(1)
                            .u8(14)
                            .us_varchar(u"Violation of PRIMARY KEY constraint « pk »")
                            .b_varchar(u"srv")
                            .b_varchar(u"proc1")
                            .u32(7));
    // MORE announces the DONEPROC below, so a response that stops here still counts as cut off,
    // even though it ends on a whole token.
    w.done(0xFF, Done::MORE | Done::ERROR, 0);
    w.done(0xFE, Done::ERROR, 0);
    return w.v;
}

// Long values: varchar(max) in chunks, TEXT with its text pointer, sql_variant, a NULL
// xml, and an int whose length no int has.
Bytes long_values() {
    Wire w;
    w.u8(0x81).u16(5);
    // A maximum of 0xFFFF declares a (max) column, whose values arrive as a 64-bit total followed
    // by chunks instead of a plain 16-bit length.
    collation(w.u32(0).u16(1).raw({0xA7, 0xFF, 0xFF})).b_varchar(u"big");
    // A TEXT column has a 32-bit maximum and a table name between its collation and its own name.
    // The 1 says that the table name has one part.
    collation(w.u32(0).u16(1).u8(0x23).u32(0x7FFFFFFF)).u8(1).us_varchar(u"t").b_varchar(u"old");
    w.u32(0).u16(1).u8(0x62).u32(8009).b_varchar(u"v");
    w.u32(0).u16(1).u8(0xF1).u8(0).b_varchar(u"doc");
    w.u32(0).u16(1).raw({0x26, 0x04}).b_varchar(u"odd");
    w.u8(0xD1);
    // 0xFFFFFFFFFFFFFFFE means that the total is not known in advance, so only the zero-length
    // chunk ends the value. The two chunks join to the five characters abcdé.
    w.u64(0xFFFFFFFFFFFFFFFE).u32(3).raw({'a', 'b', 'c'}).u32(2).raw({'d', 0xE9}).u32(0);
    // A TEXT value starts with its pointer, here 16 bytes, and 8 bytes of timestamp, and only then
    // gives its data length, 2. The expected cell is just "hi".
    w.u8(16).raw({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}).u64(0).u32(2).raw({'h', 'i'});
    // The 6 covers everything in the variant: type 0x38, a count of 0 property bytes, and the four
    // bytes of 42.
    w.u32(6).raw({0x38, 0x00, 0x2A, 0x00, 0x00, 0x00});
    // All bits set is the NULL of a chunked value. No chunks and no closing zero follow it.
    w.u64(0xFFFFFFFFFFFFFFFF);
    // Three bytes fit no integer width, so the value is expected as hexadecimal in wire order,
    // 0x010203, and not as an error.
    w.raw({0x03, 0x01, 0x02, 0x03});
    w.u8(0xD1);
    w.u64(2).u32(2).raw({'x', 'y'}).u32(0);
    // A zero pointer length makes the TEXT value NULL, and a zero total makes the variant NULL.
    // After the xml, two bytes 01 07 are a valid integer: 0x0701 = 1793.
    w.u8(0).u32(0).u64(8).u32(8).utf16(u"<a/>").u32(0).raw({0x02, 0x01, 0x07});
    w.done(0xFD, Done::COUNT, 2);
    return w.v;
}

// A row is shown with its cells, as in "row|42|ab". Other tokens show only their position in the
// Token variant: token0 is ColMetadata and token2 is Done. Comparing these texts therefore does
// not compare the fields of tokens other than rows, and reordering the variant changes the
// expected strings.
std::string describe(const Token& token) {
    if (const auto* row = std::get_if<Row>(&token)) {
        std::string s = "row";
        for (std::size_t i = 0; i < row->size(); ++i)
            s.append("|").append(row->cell(i));
        return s;
    }
    return "token" + std::to_string(token.index());
}

// Every token the reader gives for `bytes` fed in slices of `slice` bytes, then finished.
std::expected<std::vector<Token>, TdsError> read_all(const Bytes& bytes, std::size_t slice = 0,
                                                     bool skip_rows = false) {
    TokenReader reader;
    reader.set_skip_rows(skip_rows);
    std::vector<Token> tokens;
    // A slice of 0 means the whole input in one feed. For empty input the step is 0 too, but the
    // loop then never runs and the reader goes straight to finish().
    const std::size_t step = slice == 0 ? bytes.size() : slice;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        reader.feed(std::span(bytes).subspan(at, std::min(step, bytes.size() - at)));
        // The reader is emptied after each slice, not just at the end, so it is asked for tokens
        // while the next one is still partial and has to resume later. An error drops the tokens
        // collected so far.
        for (;;) {
            auto t = reader.next();
            if (!t)
                return std::unexpected(t.error());
            if (!*t)
                break;
            tokens.push_back(std::move(**t));
        }
    }
    // Asking again after finish() is what exposes a partial last token or a missing final DONE.
    // Before that, both only look like a need for more bytes.
    reader.finish();
    for (;;) {
        auto t = reader.next();
        if (!t)
            return std::unexpected(t.error());
        if (!*t)
            break;
        tokens.push_back(std::move(**t));
    }
    return tokens;
}

std::vector<std::string> described(const std::vector<Token>& tokens) {
    std::vector<std::string> out;
    for (const auto& t : tokens)
        out.push_back(describe(t));
    return out;
}

TEST(TokenReader, ResultSetWithRowsAndNullBitmap) {
    const auto tokens = read_all(simple_result());
    ASSERT_TRUE(tokens) << tokens.error().message;
    ASSERT_EQ(tokens->size(), 4u);
    const auto& meta = std::get<ColMetadata>((*tokens)[0]);
    ASSERT_EQ(meta.columns.size(), 2u);
    EXPECT_EQ(meta.columns[0].name, "id");
    EXPECT_EQ(meta.columns[0].type_name, "Intn");
    EXPECT_TRUE(meta.columns[0].nullable());
    EXPECT_EQ(meta.columns[1].name, "name");
    EXPECT_EQ(meta.columns[1].type_name, "NVarchar");
    EXPECT_EQ(meta.columns[1].type.max_length, 20u);
    EXPECT_EQ(meta.columns[1].type.collation.code_page(), 1252);
    EXPECT_EQ(describe((*tokens)[1]), "row|42|ab");
    EXPECT_EQ(std::get<Row>((*tokens)[2]).cell(0), base::NULL_MARK);
    EXPECT_EQ(std::get<Row>((*tokens)[2]).cell(1), "c");
    // The row has two cells, so index 2 is past its end and must give the NULL mark instead of
    // reading outside `ends`.
    EXPECT_EQ(std::get<Row>((*tokens)[2]).cell(2), base::NULL_MARK);  // outside the row
    const auto& done = std::get<Done>((*tokens)[3]);
    EXPECT_TRUE(done.has_count());
    EXPECT_FALSE(done.more());
    EXPECT_EQ(done.row_count, 2u);
}

TEST(TokenReader, LoginReply) {
    const auto tokens = read_all(login_reply());
    ASSERT_TRUE(tokens) << tokens.error().message;
    ASSERT_EQ(tokens->size(), 8u);
    const auto& database = std::get<EnvChange>((*tokens)[0]);
    EXPECT_EQ(database.kind(), EnvChangeType::Database);
    EXPECT_EQ(database.new_value, "shop");
    EXPECT_EQ(database.old_value, "master");
    EXPECT_EQ(std::get<EnvChange>((*tokens)[1]).new_value, "4096");
    const auto& collation_change = std::get<EnvChange>((*tokens)[2]);
    EXPECT_EQ(collation_change.kind(), EnvChangeType::SqlCollation);
    EXPECT_EQ(collation_change.new_bytes, (Bytes{0x09, 0x04, 0xD0, 0x00, 0x34}));
    EXPECT_TRUE(collation_change.old_bytes.empty());
    const auto& info = std::get<ServerMessage>((*tokens)[3]);
    EXPECT_FALSE(info.is_error);
    EXPECT_EQ(info.number, 5701);
    EXPECT_EQ(info.message, "Changed database context to 'shop'.");
    EXPECT_EQ(info.line, 1);
    const auto& ack = std::get<LoginAck>((*tokens)[4]);
    EXPECT_EQ(ack.tds_version, 0x74000004u);
    EXPECT_EQ(ack.program_name, "Microsoft SQL Server");
    EXPECT_EQ(ack.major, 16);
    EXPECT_EQ(ack.build, 0x104Fu);
    const auto& features = std::get<FeatureExtAck>((*tokens)[5]).features;
    ASSERT_EQ(features.size(), 1u);
    EXPECT_EQ(features[0].id, 0x02);
    EXPECT_EQ(features[0].data, (Bytes{0xAA, 0xBB, 0xCC}));
    const auto& fedauth = std::get<FedAuthInfo>((*tokens)[6]);
    EXPECT_EQ(fedauth.sts_url, "https://login.example/t");
    EXPECT_EQ(fedauth.spn, "https://db.example/");
}

TEST(TokenReader, ProcedureReply) {
    const auto tokens = read_all(rpc_reply());
    ASSERT_TRUE(tokens) << tokens.error().message;
    ASSERT_EQ(tokens->size(), 8u);
    EXPECT_EQ(std::get<ReturnStatus>((*tokens)[0]).value, -1);
    const auto& out = std::get<ReturnValue>((*tokens)[1]);
    EXPECT_EQ(out.ordinal, 1);
    EXPECT_EQ(out.name, "@out");
    EXPECT_EQ(out.column.type_name, "NVarchar");
    EXPECT_EQ(out.value, "ok");
    const auto& begin = std::get<EnvChange>((*tokens)[2]);
    EXPECT_EQ(begin.kind(), EnvChangeType::BeginTransaction);
    EXPECT_EQ(begin.new_bytes, (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
    const auto& routing = std::get<EnvChange>((*tokens)[3]);
    EXPECT_EQ(routing.routing_server, "replica.local");
    EXPECT_EQ(routing.routing_port, 1433);
    EXPECT_EQ(std::get<Order>((*tokens)[4]).columns, (std::vector<std::uint16_t>{1, 2}));
    // to_error() is checked together with the parsing, so a field lost in either step fails here.
    const auto error = std::get<ServerMessage>((*tokens)[5]).to_error();
    EXPECT_EQ(error.kind, TdsError::Kind::Server);
    EXPECT_EQ(error.number, 2627);
    EXPECT_EQ(error.severity, 14);
    EXPECT_EQ(error.message, "Violation of PRIMARY KEY constraint « pk »");
    EXPECT_EQ(error.procedure, "proc1");
    EXPECT_EQ(error.line, 7);
    EXPECT_EQ(std::get<Done>((*tokens)[6]).kind, Done::Kind::DoneInProc);
    EXPECT_TRUE(std::get<Done>((*tokens)[6]).more());
    EXPECT_TRUE(std::get<Done>((*tokens)[7]).error());
}

TEST(TokenReader, LongValuesVariantsAndOddLengths) {
    const auto tokens = read_all(long_values());
    ASSERT_TRUE(tokens) << tokens.error().message;
    const auto d = described(*tokens);
    ASSERT_EQ(d.size(), 4u);
    const std::string null(base::NULL_MARK);
    EXPECT_EQ(d[1], "row|abcdé|hi|42|" + null + "|0x010203");
    EXPECT_EQ(d[2], "row|xy|" + null + "|" + null + "|<a/>|1793");
    const auto& meta = std::get<ColMetadata>((*tokens)[0]);
    EXPECT_EQ(meta.columns[0].type_name, "BigVarChar");
    EXPECT_EQ(meta.columns[1].type_name, "Text");
    EXPECT_EQ(meta.columns[1].name, "old");
    EXPECT_EQ(meta.columns[2].type_name, "SSVariant");
    EXPECT_EQ(meta.columns[3].type_name, "Xml");
}

// Every fixture, cut at every byte: the reader asks for more until finish(), then fails;
// fed whole or one byte at a time it gives the same tokens.
TEST(TokenReader, TruncatedAtEveryByteThenFinished) {
    // Each of these answers has one DONE without MORE, and it is the last token. That is why every
    // shorter prefix, even one that stops between two tokens, must count as truncated.
    for (const auto& fixture : {simple_result(), login_reply(), rpc_reply(), long_values()}) {
        const auto whole = read_all(fixture);
        ASSERT_TRUE(whole) << whole.error().message;
        const auto by_byte = read_all(fixture, 1);
        ASSERT_TRUE(by_byte) << by_byte.error().message;
        EXPECT_EQ(described(*by_byte), described(*whole));

        // Cut 0 feeds nothing, and the last cut lacks just the final byte of the DONE.
        for (std::size_t cut = 0; cut < fixture.size(); ++cut) {
            TokenReader reader;
            reader.feed(std::span(fixture).first(cut));
            for (;;) {
                auto t = reader.next();
                // A missing byte must not be reported as malformed while more input could still
                // come.
                ASSERT_TRUE(t) << "cut " << cut << ": " << t.error().message;
                if (!*t)
                    break;
            }
            reader.finish();
            std::expected<std::optional<Token>, TdsError> t;
            // Passes over tokens that were still waiting and stops at an error or at the end.
            // Reaching the end without an error would mean the cut went unnoticed, which the next
            // assertion catches.
            do {
                t = reader.next();
            } while (t && *t);
            ASSERT_FALSE(t) << "cut " << cut << " of " << fixture.size();
            EXPECT_EQ(t.error().kind, TdsError::Kind::Protocol);
        }
    }
}

TEST(TokenReader, SkipModeWalksRowsWithoutCells) {
    // Slices of 7 bytes end inside lengths and chunks, so skipping must also resume in the middle
    // of a row. The tokens keep their number and order; the rows just have no cells.
    const auto tokens = read_all(long_values(), 7, true);
    ASSERT_TRUE(tokens) << tokens.error().message;
    ASSERT_EQ(tokens->size(), 4u);
    EXPECT_EQ(std::get<Row>((*tokens)[1]).size(), 0u);
    EXPECT_EQ(std::get<Row>((*tokens)[2]).size(), 0u);
    EXPECT_EQ(std::get<Done>((*tokens)[3]).row_count, 2u);
}

TEST(TokenReader, SecondResultSetAndReusedDescription) {
    Wire w;
    // 0x38 is an integer of fixed size: neither the column type nor the value has a length byte,
    // so the row below is the token and four bytes.
    w.u8(0x81).u16(1).u32(0).u16(0).u8(0x38).b_varchar(u"n");
    w.u8(0xD1).u32(7);
    w.done(0xFD, Done::MORE | Done::COUNT, 1);
    collation(w.u8(0x81).u16(1).u32(0).u16(0).raw({0xA7, 0x0A, 0x00})).b_varchar(u"s");
    w.u8(0xD1).u16(1).u8(0xE9);
    w.done(0xFD, Done::MORE | Done::COUNT, 1);
    // A count of 0xFFFF is a marker and not a number of columns, so it must be recognised before
    // the MAX_COLUMNS check. The token is still expected to carry the full earlier description,
    // with column "s".
    w.u8(0x81).u16(0xFFFF);  // same columns as before
    w.u8(0xD1).u16(1).u8('z');
    w.done(0xFD, Done::COUNT, 1);
    const auto tokens = read_all(w.v);
    ASSERT_TRUE(tokens) << tokens.error().message;
    EXPECT_EQ(described(*tokens), (std::vector<std::string>{"token0", "row|7", "token2", "token0", "row|é",
                                                            "token2", "token0", "row|z", "token2"}));
    EXPECT_EQ(std::get<ColMetadata>((*tokens)[6]).columns[0].name, "s");
}

TEST(TokenReader, ManyRowsFedInPackets) {
    Wire w;
    w.u8(0x81).u16(2).u32(0).u16(0).u8(0x38).b_varchar(u"i");
    collation(w.u32(0).u16(0).raw({0xE7, 0x40, 0x00})).b_varchar(u"s");
    constexpr int ROWS = 20000;
    // A row takes 1 + 4 + 2 + 6 = 13 bytes. The description takes 30, so the first slice of 4088
    // bytes holds 312 whole rows and 2 bytes of the next one.
    for (int i = 0; i < ROWS; ++i)
        w.u8(0xD1).u32(static_cast<std::uint32_t>(i)).u16(6).utf16(u"abc");
    w.done(0xFD, Done::COUNT, ROWS);
    const auto tokens = read_all(w.v, 4088);
    ASSERT_TRUE(tokens) << tokens.error().message;
    ASSERT_EQ(tokens->size(), static_cast<std::size_t>(ROWS) + 2);
    // The description is token 0, so row i is token i + 1 and index ROWS is the last row, 19999.
    EXPECT_EQ(describe((*tokens)[ROWS]), "row|19999|abc");
}

TEST(TokenReader, RefusesMalformedInput) {
    // Builds the description of one (max) binary column, ready for a row to be appended. The
    // lambda returns a Wire by value, so the chain's reference to the local w is copied before w
    // goes away.
    const auto bigint_column = [](std::uint8_t type) {
        Wire w;
        w.u8(0x81).u16(1).u32(0).u16(0).raw({type, 0xFF, 0xFF});
        return w.b_varchar(u"c");
    };
    struct Case {
        const char* what;
        Bytes bytes;
        // A part of the expected error text. The messages are in French, so rewording them in the
        // reader means changing these strings too.
        std::string_view message;
    };
    // Several cases sit just past a limit. The value length 0x80000000 is MAX_VALUE_LENGTH + 1.
    // The ERROR body declares 4 bytes, which the message number uses up. The last FEDAUTHINFO case
    // has a body of 4 + 9 = 13 bytes, but its entry claims 4 bytes at offset 12, ending at 16.
    const std::vector<Case> cases = {
        {"unknown token", {0x01, 0x00}, "jeton inconnu 0x01"},
        {"compute rows are gone", {0xD3, 0x00}, "jeton inconnu 0xD3"},
        {"too many columns", Wire().u8(0x81).u16(5000).v, "5000 colonnes"},
        {"row before any description", Wire().u8(0xD1).u32(1).v, "sans description"},
        {"unknown data type", Wire().u8(0x81).u16(1).u32(0).u16(0).u8(0x99).v,
         "type de données inconnu 0x99"},
        {"legacy varchar type", Wire().u8(0x81).u16(1).u32(0).u16(0).u8(0x27).v,
         "type de données inconnu 0x27"},
        {"time scale beyond 7", Wire().u8(0x81).u16(1).u32(0).u16(0).raw({0x29, 0x08}).v, "échelle"},
        {"value length beyond what the server can send", bigint_column(0xA5).u8(0xD1).u64(0x80000000).v,
         "au-delà de la limite"},
        {"chunks longer than announced", bigint_column(0xA5).u8(0xD1).u64(2).u32(3).raw({1, 2, 3}).u32(0).v,
         "au-delà de sa longueur"},
        {"chunks shorter than announced", bigint_column(0xA5).u8(0xD1).u64(4).u32(2).raw({1, 2}).u32(0).v,
         "4 octets annoncée, 2 reçus"},
        {"TEXT value beyond the limit",
         collation(Wire().u8(0x81).u16(1).u32(0).u16(0).u8(0x23).u32(100))
             .u8(0)
             .b_varchar(u"t")
             .u8(0xD1)
             .u8(1)
             .u8(0xAA)
             .u64(0)
             .u32(0xFFFFFFFF)
             .v,
         "au-delà de la limite"},
        {"ERROR body shorter than its fields", Wire().u8(0xAA).u16(4).u32(1).v, "plus long que sa longueur"},
        {"routing body shorter than its fields", Wire().with_length(0xE3, Wire().u8(20).u16(2).u8(0).u8(0)).v,
         "plus long que sa longueur"},
        {"ORDER of odd length", Wire().u8(0xA9).u16(3).raw({1, 0, 2}).v, "ORDER"},
        {"FEDAUTHINFO too long", Wire().u8(0xEE).u32(0x10000000).v, "FEDAUTHINFO"},
        {"FEDAUTHINFO count beyond its body", Wire().u8(0xEE).u32(4).u32(1000).v, "FEDAUTHINFO"},
        {"FEDAUTHINFO data outside its body", Wire().u8(0xEE).u32(13).u32(1).u8(1).u32(4).u32(12).v,
         "FEDAUTHINFO"},
        {"feature data too long", Wire().u8(0xAE).u8(1).u32(0x7FFFFFFF).v, "fonctionnalité"},
        {"answer that stops after a DONE with more to come", Wire().done(0xFD, Done::MORE, 0).v,
         "interrompue"},
        {"empty answer", {}, "interrompue"},
    };
    // Whole, and in slices that stop inside lengths and chunks: a row read in several
    // steps must fail the same way.
    for (const auto& c : cases) {
        for (const std::size_t slice : {0, 1, 3}) {
            const auto tokens = read_all(c.bytes, slice);
            ASSERT_FALSE(tokens) << c.what << " in slices of " << slice;
            EXPECT_EQ(tokens.error().kind, TdsError::Kind::Protocol) << c.what;
            EXPECT_NE(tokens.error().message.find(c.message), std::string::npos)
                << c.what << " in slices of " << slice << ": " << tokens.error().message;
        }
    }
}

// A (max) value in many chunks between two other columns, fed in slices that end
// anywhere: the reader goes on from where each slice stopped and gives the same row.
TEST(TokenReader, LargeValueInManyChunksAcrossSlices) {
    Wire w;
    w.u8(0x81).u16(3).u32(0).u16(0).u8(0x38).b_varchar(u"a");
    collation(w.u32(0).u16(1).raw({0xE7, 0xFF, 0xFF})).b_varchar(u"body");
    w.u32(0).u16(0).u8(0x38).b_varchar(u"b");
    std::u16string body;
    // Every seventh unit is é, which takes one UTF-16 unit but two bytes in UTF-8, so the cell's
    // text is longer than its number of units and a mix-up of the two lengths would show.
    for (int i = 0; i < 3000; ++i)
        body.push_back(static_cast<char16_t>(i % 7 == 0 ? u'é' : u'a' + i % 26));
    // 3000 units make 81 chunks of 37 and a last one of 3. With its length a full chunk is 78
    // bytes, so slices of 1 and 5 bytes often end inside lengths and data.
    constexpr std::size_t CHUNK_UNITS = 37;
    // Runs once with the exact total of 6000 bytes and once with the marker for an unknown total,
    // as the check of the sum against the total applies only to the first.
    for (const bool known : {true, false}) {
        Wire rows = w;
        rows.u8(0xD1).u32(7).u64(known ? body.size() * 2 : 0xFFFFFFFFFFFFFFFE);
        for (std::size_t at = 0; at < body.size(); at += CHUNK_UNITS) {
            const auto part = std::u16string_view(body).substr(at, CHUNK_UNITS);
            rows.u32(static_cast<std::uint32_t>(part.size() * 2)).utf16(part);
        }
        // The first zero closes the chunks, and the 9 is the next column. A reader that missed the
        // closing chunk would take 0 as the value of b.
        rows.u32(0).u32(9);
        // Bit 1 of the bitmap marks the second column, so neither a total nor chunks are sent for
        // it, and 1 and 2 belong to the outer columns.
        rows.u8(0xD2).u8(0x02).u32(1).u32(2);  // the (max) value NULL
        rows.done(0xFD, Done::COUNT, 2);

        const auto whole = read_all(rows.v);
        ASSERT_TRUE(whole) << whole.error().message;
        const auto d = described(*whole);
        ASSERT_EQ(d.size(), 4u);
        std::string text;
        for (const char16_t c : body)
            text += c == u'é' ? "é" : std::string(1, static_cast<char>(c));
        EXPECT_EQ(d[1], "row|7|" + text + "|9");
        EXPECT_EQ(d[2], "row|1|" + std::string(base::NULL_MARK) + "|2");
        // The row is over 6000 bytes long, so even the largest slice ends inside the value.
        for (const std::size_t slice : {1, 5, 80, 4088}) {
            const auto sliced = read_all(rows.v, slice);
            ASSERT_TRUE(sliced) << "slices of " << slice << ": " << sliced.error().message;
            EXPECT_EQ(described(*sliced), d) << "slices of " << slice;
            const auto skipped = read_all(rows.v, slice, true);
            ASSERT_TRUE(skipped) << skipped.error().message;
            EXPECT_EQ(skipped->size(), 4u);
        }
    }
}

// A reset in the middle of a large value forgets how far that row had been read.
TEST(TokenReader, ResetInsideLargeValueStartsOver) {
    Wire w;
    collation(w.u8(0x81).u16(1).u32(0).u16(1).raw({0xA7, 0xFF, 0xFF})).b_varchar(u"v");
    Wire first = w;
    first.u8(0xD1).u64(6).u32(3).raw({'a', 'b', 'c'}).u32(3).raw({'d', 'e', 'f'}).u32(0);
    first.done(0xFD, Done::COUNT, 1);
    Wire second = w;
    second.u8(0xD1).u64(2).u32(2).raw({'x', 'y'}).u32(0);
    second.done(0xFD, Done::COUNT, 1);

    TokenReader reader;
    // The 20 bytes left out are the DONE (13), the closing chunk (4) and "def" (3). The reader
    // therefore stops after one whole chunk and the length of the second, with measuring under
    // way.
    reader.feed(std::span(first.v).first(first.v.size() - 20));
    // Takes the description and stops when the unfinished row asks for more bytes, which is the
    // state that reset() has to clear.
    for (auto t = reader.next(); t && *t; t = reader.next()) {
    }
    reader.reset();
    reader.feed(second.v);
    reader.finish();
    std::vector<std::string> seen;
    for (;;) {
        auto t = reader.next();
        ASSERT_TRUE(t) << t.error().message;
        if (!*t)
            break;
        seen.push_back(describe(**t));
    }
    ASSERT_EQ(seen.size(), 3u);
    // Leftover progress from the first row would start the measuring at a wrong offset or with a
    // wrong sum, and this short row would not come out as "xy".
    EXPECT_EQ(seen[1], "row|xy");
}

TEST(TokenReader, ErrorIsStickyAndResetStartsOver) {
    TokenReader reader;
    const Bytes bad = {0x01};
    reader.feed(bad);
    ASSERT_FALSE(reader.next());
    const auto good = simple_result();
    reader.feed(good);
    // The new bytes are a valid answer, yet the earlier error must come back: after a failure the
    // reader no longer knows where a token begins.
    ASSERT_FALSE(reader.next());

    reader.reset();
    reader.feed(good);
    reader.finish();
    int count = 0;
    for (;;) {
        auto t = reader.next();
        ASSERT_TRUE(t) << t.error().message;
        if (!*t)
            break;
        ++count;
    }
    // The description, two rows and the DONE. The bad byte and the answer fed after the error must
    // have left nothing behind.
    EXPECT_EQ(count, 4);
}

}  // namespace
}  // namespace ql::tds
