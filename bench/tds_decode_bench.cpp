// Decoding a recorded TDS answer of 1,000,000 rows × 10 mixed columns from memory, fed
// in packet-sized slices: cell texts built (decode), rows walked for their length only
// (skip), and a bare copy of the same bytes in the same slices (the floor of any reader).
// Then one large nvarchar(max) value (64 and 128 MiB) in packet-sized chunks, fed the same way.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "lib/tds/tokens.hpp"

namespace {

constexpr int ROWS = 1'000'000;
// The default TDS packet of 4096 bytes less its 8-byte header.
constexpr std::size_t PACKET_PAYLOAD = 4088;

// Builds a TDS byte stream in memory. Values are appended in call order with no checks, so the
// caller has to keep to the order and lengths the protocol expects.
struct Wire {
    std::vector<std::uint8_t> v;
    void u8(std::uint8_t x) { v.push_back(x); }
    // Writes the low n bytes of x, least significant first, and drops the rest: le(0x0123, 2)
    // gives 23 01.
    void le(std::uint64_t x, int n) {
        for (int i = 0; i < n; ++i)
            v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
    }
    // The one-byte length counts UTF-16 units, which limits a name to 255 of them.
    void name(std::u16string_view s) {
        u8(static_cast<std::uint8_t>(s.size()));
        for (const char16_t c : s)
            le(c, 2);
    }
    // type_info is the type byte with whatever that type needs after it, such as a maximum length,
    // a precision and scale, or a collation.
    void column(std::initializer_list<std::uint8_t> type_info, std::u16string_view column_name) {
        le(0, 4);     // user type
        le(0x01, 2);  // nullable
        v.insert(v.end(), type_info.begin(), type_info.end());
        name(column_name);
    }
};

// int, bigint (NULL in every tenth row), nvarchar, varchar (cp1252), decimal(18,2),
// datetime2(7), float, bit, uniqueidentifier, money.
std::vector<std::uint8_t> recorded_answer() {
    Wire w;
    w.u8(0x81);
    // Must equal the number of column() calls below, and each row must write its values in the
    // same order.
    w.le(10, 2);
    // 0x38 is the fixed-length int, whose values have no length byte. The nullable 0x26 of the
    // next column has one.
    w.column({0x38}, u"id");
    w.column({0x26, 0x08}, u"big");
    // Lengths are in bytes: 0x00C8 = 200 is nvarchar(100), and 0x0032 = 50 in the next line is
    // varchar(50).
    w.column({0xE7, 0xC8, 0x00, 0x09, 0x04, 0xD0, 0x00, 0x34}, u"name");
    w.column({0xA7, 0x32, 0x00, 0x09, 0x04, 0xD0, 0x00, 0x34}, u"code");
    w.column({0x6A, 0x09, 18, 2}, u"price");
    w.column({0x2A, 0x07}, u"ts");
    w.column({0x6D, 0x08}, u"ratio");
    w.column({0x68, 0x01}, u"flag");
    w.column({0x24, 0x10}, u"guid");
    w.column({0x6E, 0x08}, u"cash");
    for (int i = 0; i < ROWS; ++i) {
        const bool with_null = i % 10 == 0;
        // 0xD2 marks a row that starts with a null bitmap, two bytes for ten columns. Bit 1 is the
        // second column, and a column marked there writes no value at all.
        w.u8(with_null ? 0xD2 : 0xD1);
        if (with_null) {
            w.u8(0x02);  // big is NULL
            w.u8(0x00);
        }
        w.le(static_cast<std::uint32_t>(i), 4);
        if (!with_null) {
            w.u8(8);
            w.le(static_cast<std::uint64_t>(i) * 1000003, 8);
        }
        const std::u16string name =
            u"client-" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) + u"é";
        // Seven units of "client-", one letter and é make nine, so the prefix is 18 bytes.
        w.le(name.size() * 2, 2);
        for (const char16_t c : name)
            w.le(c, 2);
        const std::string_view code = "CODE-0001";
        w.le(code.size(), 2);
        for (const char c : code)
            w.u8(static_cast<std::uint8_t>(c));
        // Nine bytes: a sign, where 1 is positive, and an 8-byte magnitude. With scale 2, row 3
        // writes 375 and reads as 3.75.
        w.u8(9);
        w.u8(1);
        w.le(static_cast<std::uint64_t>(i) * 125, 8);
        // Five bytes of time in units of 100 ns, then three bytes of days. Row 0 is
        // 10:00:00.1234567, and adding i still fits in five bytes.
        w.u8(8);
        w.le(360001234567ull + static_cast<std::uint64_t>(i), 5);
        w.le(739006, 3);
        w.u8(8);
        double ratio = i / 3.0;
        std::uint64_t bits = 0;
        // Copies the bit pattern of the double, where a cast would convert its value to an
        // integer.
        std::memcpy(&bits, &ratio, sizeof bits);
        w.le(bits, 8);
        w.u8(1);
        w.u8(static_cast<std::uint8_t>(i & 1));
        w.u8(16);
        for (int b = 0; b < 16; ++b)
            w.u8(static_cast<std::uint8_t>(i * 7 + b));
        // Money counts ten-thousandths and sends its high half first. Row 5 writes 500, which is
        // 0.05, and the largest row still fits in the low half.
        w.u8(8);
        w.le(0, 4);
        w.le(static_cast<std::uint32_t>(i) * 100, 4);
    }
    w.u8(0xFD);
    w.le(0x10, 2);
    w.le(0xC1, 2);
    w.le(ROWS, 8);
    return w.v;
}

const std::vector<std::uint8_t>& answer() {
    // Built on the first call and then shared by the decode, skip and copy runs, so all three read
    // the same bytes.
    static const std::vector<std::uint8_t> bytes = recorded_answer();
    return bytes;
}

// Reads `bytes` fed in packet-sized slices, handing each row to `on_row`; false (and the
// benchmark skipped) on an error.
template <typename OnRow>
bool read_in_packets(benchmark::State& state, std::span<const std::uint8_t> all, bool skip_rows,
                     OnRow&& on_row) {
    ql::tds::TokenReader reader;
    // Set before any byte is fed, so it holds from the first row.
    reader.set_skip_rows(skip_rows);
    for (std::size_t at = 0; at < all.size(); at += PACKET_PAYLOAD) {
        reader.feed(all.subspan(at, std::min(PACKET_PAYLOAD, all.size() - at)));
        // True for the last slice only. The end of input has to be announced before the final
        // tokens are drained.
        if (at + PACKET_PAYLOAD >= all.size())
            reader.finish();
        for (;;) {
            auto token = reader.next();
            if (!token) {
                state.SkipWithError(token.error().message.c_str());
                return false;
            }
            // An empty token means the reader has nothing more to give from what it was fed. A row
            // cut by a slice border comes out after a later slice.
            if (!*token)
                break;
            if (const auto* row = std::get_if<ql::tds::Row>(&**token))
                on_row(*row);
        }
    }
    return true;
}

void bm_read(benchmark::State& state, bool skip_rows) {
    const auto& bytes = answer();
    // Counts over all iterations, so it is reported as it stands, while the byte total is
    // multiplied by the iterations.
    std::size_t rows = 0;
    for (auto _ : state) {
        const bool read = read_in_packets(state, bytes, skip_rows, [&](const ql::tds::Row& row) {
            benchmark::DoNotOptimize(row.text.data());
            ++rows;
        });
        if (!read)
            return;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(rows));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void bm_copy(benchmark::State& state) {
    const auto& bytes = answer();
    std::vector<std::uint8_t> target;
    for (auto _ : state) {
        // clear() keeps the capacity, so passes after the first copy without allocating again.
        target.clear();
        for (std::size_t at = 0; at < bytes.size(); at += PACKET_PAYLOAD) {
            const std::size_t n = std::min(PACKET_PAYLOAD, bytes.size() - at);
            target.insert(target.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                          bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        benchmark::DoNotOptimize(target.data());
    }
    state.SetItemsProcessed(state.iterations() * ROWS);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// One row of one nvarchar(max) column holding `bytes` bytes of UTF-16 text, in chunks that
// each fill about one packet, then the final DONE.
std::vector<std::uint8_t> large_value_answer(std::size_t bytes) {
    // With its 4-byte length a chunk takes 4084 of the 4088 bytes. The size must stay even, or a
    // UTF-16 unit would be split between chunks.
    constexpr std::size_t CHUNK = PACKET_PAYLOAD - 8;
    Wire w;
    w.u8(0x81);
    w.le(1, 2);
    // A maximum length of 0xFFFF marks nvarchar(max), whose value is sent as an 8-byte total, then
    // chunks with a 4-byte length each.
    w.column({0xE7, 0xFF, 0xFF, 0x09, 0x04, 0xD0, 0x00, 0x34}, u"body");
    // Room for the text, four bytes for each full chunk and 64 for the rest. For 64 MiB that is
    // 16,448 chunks and 65,792 extra bytes.
    w.v.reserve(bytes + bytes / CHUNK * 4 + 64);
    w.u8(0xD1);
    w.le(bytes, 8);
    for (std::size_t done = 0; done < bytes;) {
        const std::size_t n = std::min(CHUNK, bytes - done);
        w.le(n, 4);
        for (std::size_t i = 0; i < n; i += 2) {
            // The letter depends on the position in the whole value, so the alphabet runs on
            // across chunks: the second chunk starts at unit 2040 with 'm'.
            w.u8(static_cast<std::uint8_t>('a' + (done + i) / 2 % 26));
            w.u8(0);
        }
        done += n;
    }
    // A chunk of length zero ends the value.
    w.le(0, 4);
    w.u8(0xFD);
    w.le(0x10, 2);
    w.le(0xC1, 2);
    w.le(1, 8);
    return w.v;
}

void bm_large_value(benchmark::State& state) {
    // The argument is in MiB: 64 becomes 67,108,864 bytes of UTF-16 text.
    const auto bytes = large_value_answer(static_cast<std::size_t>(state.range(0)) << 20U);
    std::size_t cell = 0;
    for (auto _ : state) {
        if (!read_in_packets(state, bytes, false,
                             [&](const ql::tds::Row& row) { cell = row.cell(0).size(); }))
            return;
    }
    state.counters["cell_bytes"] = static_cast<double>(cell);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

}  // namespace

// A single iteration, so each size is read once.
BENCHMARK(bm_large_value)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(bm_read, decode, false)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(bm_read, skip, true)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(bm_copy)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
