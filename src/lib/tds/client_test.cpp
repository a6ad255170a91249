/*
 * Checks, byte for byte, the payloads built by encode_sql_batch and encode_rpc_executesql, without
 * any connection. Whole payloads are compared for the simplest calls. For calls with parameters,
 * two helpers encode a request with an empty statement and cut out one part: the bytes after @P1's
 * name, or the declaration text. Those helpers depend on the order of the parts (headers,
 * procedure id, statement, declarations, values), so a change of layout must be carried into them
 * too.
 */
#include "lib/tds/client.hpp"

#include <gtest/gtest.h>

namespace ql::tds {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Little-endian throughout: total length 22, header length 18, header type 2, the 8-byte
// descriptor 0x0102 as 02 01 and six zeros, then a request count of 1.
const Bytes HEADERS_TXN_0102 = {0x16, 0, 0, 0, 0x12, 0, 0, 0, 0x02, 0, 0x02,
                                0x01, 0, 0, 0, 0,    0, 0, 1, 0,    0, 0};

TEST(EncodeSqlBatch, TransactionHeaderThenUtf16Text) {
    Bytes expected = HEADERS_TXN_0102;
    for (const char c : std::string("SELECT 1")) {
        expected.push_back(static_cast<std::uint8_t>(c));
        expected.push_back(0);
    }
    EXPECT_EQ(encode_sql_batch("SELECT 1", 0x0102), expected);
}

// With no parameters the payload ends right after the statement, so comparing the whole vector
// also proves that no empty declaration parameter is sent.
TEST(EncodeRpc, StatementOnlyCallHasNoDeclarations) {
    const std::array<std::uint8_t, 5> collation{0x09, 0x04, 0xD0, 0x00, 0x34};
    auto payload = encode_rpc_executesql("X", {}, 0x0102, collation);
    ASSERT_TRUE(payload.has_value());
    Bytes expected = HEADERS_TXN_0102;
    const Bytes call = {0xFF, 0xFF, 0x0A, 0x00, 0x00, 0x00,              // sp_executesql by id, no flags
                        0x00, 0x00,                                      // unnamed input parameter
                        0xE7, 0xFF, 0xFF, 0x09, 0x04, 0xD0, 0x00, 0x34,  // nvarchar(max) + collation
                        0x02, 0,    0,    0,    0,    0,    0,    0,
                        0x02, 0,    0,    0,    'X',  0,  // PLP: total, one chunk
                        0,    0,    0,    0};             // end of chunks
    expected.insert(expected.end(), call.begin(), call.end());
    EXPECT_EQ(*payload, expected);
}

// The bytes of the last parameter of a one-parameter call.
Bytes last_param(const RpcParam& p) {
    const std::array<std::uint8_t, 5> collation{};
    const RpcParam params[] = {p};
    auto payload = encode_rpc_executesql("", params, 0, collation);
    EXPECT_TRUE(payload.has_value());
    // EXPECT_TRUE records a failure but carries on, so this return keeps the error case from being
    // dereferenced below.
    if (!payload) {
        return {};
    }
    // The parameter named @P1: 03 '@' 0 'P' 0 '1' 0, status.
    const Bytes name{0x03, '@', 0, 'P', 0, '1', 0, 0x00};
    // The declaration text also contains "@P1" in UTF-16, but there a space follows it and no 0x03
    // length byte precedes it. The length and status bytes in the pattern make the search land on
    // the value's own parameter.
    auto at = std::search(payload->begin(), payload->end(), name.begin(), name.end());
    EXPECT_NE(at, payload->end());
    return Bytes(at + static_cast<std::ptrdiff_t>(name.size()), payload->end());
}

std::string declarations(const std::vector<RpcParam>& params) {
    const std::array<std::uint8_t, 5> collation{};
    auto payload = encode_rpc_executesql("", params, 0, collation);
    EXPECT_TRUE(payload.has_value());
    // Second parameter: after the statement's PLP (empty: total 0, terminator).
    const std::size_t decl = 22 + 6 + 2 + 8 + 8 + 4 + 2 + 8;
    // The sum above gives 60, the start of the declarations' 8-byte PLP total. Its low 16 bits are
    // enough for these short texts, and the length is in bytes, not characters.
    const std::size_t len = (*payload)[decl] | ((*payload)[decl + 1] << 8);
    std::string out;
    for (std::size_t i = 0; i < len; i += 2) {
        // Skips 12 bytes, the PLP total (8) and the chunk length (4), then keeps the low byte of
        // each UTF-16 unit, which suffices because declarations are ASCII.
        out.push_back(static_cast<char>((*payload)[decl + 12 + i]));
    }
    return out;
}

// "-001.50" yields decimal(3,2): the sign and leading zeros do not count, the trailing zero does,
// leaving the digits 150 with two after the point.
TEST(EncodeRpc, DeclaresEachParameterByItsKind) {
    EXPECT_EQ(declarations({RpcParam::of_text("a"), RpcParam::null(), RpcParam::of_int(1),
                            RpcParam::of_bigint(2), RpcParam::of_decimal("-001.50")}),
              "@P1 nvarchar(max),@P2 nvarchar(4000),@P3 int,@P4 bigint,@P5 decimal(3,2)");
}

TEST(EncodeRpc, ValuesOfEachKind) {
    EXPECT_EQ(last_param(RpcParam::of_int(-2)), (Bytes{0x26, 4, 4, 0xFE, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(last_param(RpcParam::of_bigint(0x0102030405060708)),
              (Bytes{0x26, 8, 8, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
    // 0x1F40 is 8000 bytes, hence nvarchar(4000); the final FF FF is the length that marks NULL,
    // where an empty text would have length 0.
    EXPECT_EQ(last_param(RpcParam::null()), (Bytes{0xE7, 0x40, 0x1F, 0, 0, 0, 0, 0, 0xFF, 0xFF}));
    EXPECT_EQ(last_param(RpcParam::of_text("é")), (Bytes{0xE7, 0xFF, 0xFF, 0, 0, 0, 0, 0,    2, 0, 0, 0, 0,
                                                         0,    0,    0,    2, 0, 0, 0, 0xE9, 0, 0, 0, 0, 0}));
    // -1.50: precision 3, scale 2, 150 = 0x96, negative.
    EXPECT_EQ(last_param(RpcParam::of_decimal("-1.50")), (Bytes{0x6A, 5, 3, 2, 5, 0x00, 0x96, 0, 0, 0}));
    // 38 nines: 10^38 - 1 = 0x4B3B4CA85A86C47A098A223FFFFFFFFF.
    const Bytes nines = last_param(RpcParam::of_decimal(std::string(38, '9')));
    // The length 17 is one sign byte (1 for positive) plus a 16-byte little-endian magnitude; up
    // to nine digits, as in the cases above, need only 5.
    EXPECT_EQ(nines, (Bytes{0x6A, 17,   38,   0,    17,   0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F,
                            0x22, 0x8A, 0x09, 0x7A, 0xC4, 0x86, 0x5A, 0xA8, 0x4C, 0x3B, 0x4B}));
    // -0 is 0, with a positive sign; ".5" has precision 1.
    EXPECT_EQ(last_param(RpcParam::of_decimal("-0")), (Bytes{0x6A, 5, 1, 0, 5, 0x01, 0, 0, 0, 0}));
    EXPECT_EQ(last_param(RpcParam::of_decimal(".5")), (Bytes{0x6A, 5, 1, 1, 5, 0x01, 5, 0, 0, 0}));
}

TEST(EncodeRpc, RefusesDecimalsThatAreNotPlainDigits) {
    const std::array<std::uint8_t, 5> collation{};
    for (const char* text : {"", "-", ".", "1e5", "1.2.3", "12a", " 1", "0x10"}) {
        const RpcParam params[] = {RpcParam::of_decimal(text)};
        auto payload = encode_rpc_executesql("", params, 0, collation);
        ASSERT_FALSE(payload.has_value()) << text;
        // The message must quote the rejected input unchanged, including the empty one.
        EXPECT_EQ(payload.error().message, std::string("Valeur décimale invalide : ") + text);
    }
    // 38 digits is the largest precision SQL Server's decimal accepts, so 39 significant digits
    // must fail.
    const RpcParam too_long[] = {RpcParam::of_decimal(std::string(39, '1'))};
    EXPECT_FALSE(encode_rpc_executesql("", too_long, 0, collation).has_value());
    // Leading zeros take no precision.
    const RpcParam zeros[] = {RpcParam::of_decimal("000" + std::string(38, '1'))};
    EXPECT_TRUE(encode_rpc_executesql("", zeros, 0, collation).has_value());
}

}  // namespace
}  // namespace ql::tds
