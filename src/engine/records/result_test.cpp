/*
 * Checks the result types through their public interface: mark tests, engine names, the row store
 * and whole-result equality. The store tests append rows, then read them back through iterators
 * and indexing, mostly by copying views into owned strings that plain vector equality can compare.
 * They lean on edge cases where flat storage could go wrong, such as empty cells, embedded NULs,
 * rows without cells and rows of unequal width.
 */
#include "engine/records/result.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ql::engine::records {
namespace {

std::vector<std::string> cells_of(const RowView& row) {
    // The iterators do not convert to strings, so the braces pick the vector's range constructor,
    // which copies each cell's text out of the store.
    return {row.begin(), row.end()};
}

std::vector<std::vector<std::string>> contents(const RowStore& rows) {
    std::vector<std::vector<std::string>> out;
    for (const RowView row : rows) {
        out.push_back(cells_of(row));
    }
    return out;
}

TEST(Marks, OnlyTheWholeTextIsAMark) {
    const std::string null_mark(base::NULL_MARK);
    const std::string absent_mark(base::ABSENT_MARK);
    struct Case {
        std::string cell;
        bool null;
        bool absent;
    };
    // Near misses add a byte after the mark, put one before it or cut it short, so a prefix or
    // substring search would fail here.
    const Case cases[] = {
        {null_mark, true, false},        {absent_mark, false, true},
        {null_mark + "x", false, false},  // 8 bytes starting with the mark
        {"x" + null_mark, false, false}, {null_mark.substr(0, 6), false, false},
        {"NULL", false, false},          {"", false, false},
        {"\xEE\x80\x80", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_null_mark(c.cell), c.null) << c.cell;
        EXPECT_EQ(is_absent_mark(c.cell), c.absent) << c.cell;
    }
}

TEST(DbTypeName, DisplayNamesAndFormatting) {
    // An engine kind absent from the switch comes back as "?", which this test notices only for
    // the kinds listed here.
    const std::pair<DbType, std::string_view> names[] = {
        {DbType::Postgres, "PostgreSQL"},  {DbType::MySQL, "MySQL"},     {DbType::SQLite, "SQLite"},
        {DbType::SQLServer, "SQL Server"}, {DbType::Azure, "Azure SQL"}, {DbType::MongoDB, "MongoDB"},
        {DbType::Redis, "Redis"},
    };
    for (const auto& [type, name] : names) {
        EXPECT_EQ(db_type_name(type), name);
        EXPECT_EQ(fmt::format("{}", type), name);
    }
    EXPECT_EQ(fmt::format("Opération SQL indisponible pour {}", DbType::Redis),
              "Opération SQL indisponible pour Redis");
}

TEST(RowStore, KeepsEveryCellExactly) {
    // Far more than double the small buffer left by the first row, so growth must go straight to
    // the size needed.
    const std::string long_cell(3 * 1024 * 1024, 'x');
    // The explicit length keeps the NUL and the "b"; built from the bare literal, the string would
    // stop at "a".
    const std::string with_nul("a\0b", 3);
    RowStore rows;
    rows.append_row({"", std::string_view(base::NULL_MARK), ""});
    rows.append_row(std::vector<std::string>{long_cell, with_nul, "é\n’"});
    rows.append_row({"", "", ""});

    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows.width(), 3U);
    EXPECT_EQ(contents(rows), (std::vector<std::vector<std::string>>{
                                  {"", std::string(base::NULL_MARK), ""},
                                  {long_cell, with_nul, "é\n’"},
                                  {"", "", ""},
                              }));
    EXPECT_TRUE(is_null_mark(rows[0][1]));
    EXPECT_EQ(rows[1][0].size(), long_cell.size());
    EXPECT_EQ(rows[1][1].size(), 3U);
    // An iterator outlives the row view it came from.
    const auto it = rows[2].begin() + 1;
    EXPECT_EQ(*it, "");
    EXPECT_EQ(rows[0], rows[0]);
    EXPECT_NE(rows[0], rows[2]);
}

TEST(RowStore, ManyRowsStayAddressable) {
    constexpr std::size_t count = 100'000;
    RowStore rows;
    // Two cells a row and at most 11 bytes of text ("99999" plus "v99999"), so the loop never
    // outgrows the reservation.
    rows.reserve(count * 2, count * 12);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string id = std::to_string(i);
        // Every seventh value is empty, so row 7 is {"7", ""} and two neighbouring end offsets are
        // equal in the middle of the data.
        const std::string value = i % 7 == 0 ? std::string() : "v" + id;
        rows.append_row({id, value});
    }
    ASSERT_EQ(rows.size(), count);
    std::size_t seen = 0;
    for (const RowView row : rows) {
        const std::string id = std::to_string(seen);
        ASSERT_EQ(row[0], id);
        ASSERT_EQ(row[1], seen % 7 == 0 ? std::string() : "v" + id);
        ++seen;
    }
    EXPECT_EQ(seen, count);
    EXPECT_EQ(rows[count - 1][0], std::to_string(count - 1));
    EXPECT_EQ((rows.end() - rows.begin()), static_cast<std::ptrdiff_t>(count));
    EXPECT_EQ(rows.begin()[5][0], "5");
}

TEST(RowStore, RowsWithoutCellsStillCount) {
    // A SELECT of no columns still returns rows.
    RowStore rows;
    rows.append_row(std::vector<std::string>{});
    rows.append_row(std::vector<std::string>{});
    // Such rows leave both buffers untouched and the width at 0; only the row count tells this
    // store from an empty one.
    EXPECT_EQ(rows.size(), 2U);
    EXPECT_TRUE(rows[1].empty());
    EXPECT_NE(rows, RowStore{});
}

TEST(RowStore, CopiesAreEqualAndIndependent) {
    const RowStore original{{"1", "a"}, {"2", ""}};
    RowStore copy = original;
    EXPECT_EQ(copy, original);
    // If the copy shared its buffers with the original, this append would show up in both.
    copy.append_row({"3", "c"});
    EXPECT_NE(copy, original);
    EXPECT_EQ(original.size(), 2U);

    RowStore moved = std::move(copy);
    EXPECT_EQ(moved.size(), 3U);
    EXPECT_EQ(moved[2][1], "c");

    // Cell boundaries matter, not just the concatenated bytes.
    EXPECT_NE((RowStore{{"ab", ""}}), (RowStore{{"a", "b"}}));
    // Both sides hold the bytes "ab" and the ends 1, 2; the row count, 1 against 2, is what
    // differs.
    EXPECT_NE((RowStore{{"a", "b"}}), (RowStore{{"a"}, {"b"}}));
    EXPECT_EQ(RowStore{}, RowStore{});
}

TEST(RowStoreDeathTest, RowOfAnotherWidthIsAProgrammerError) {
    RowStore rows{{"a", "b"}};
    // With asserts on, the statement dies in a child process and `rows` here stays unchanged; with
    // NDEBUG it runs in place, and the contents check below depends on the rows it adds.
    EXPECT_DEBUG_DEATH(rows.append_row({"c"}), "narrower");
    EXPECT_DEBUG_DEATH(rows.append_row({"c", "d", "e"}), "wider");
#ifdef NDEBUG
    // Without asserts the store stays rectangular.
    EXPECT_EQ(contents(rows), (std::vector<std::vector<std::string>>{{"a", "b"}, {"c", ""}, {"c", "d"}}));
#endif
}

TEST(QueryResult, DefaultIsEmptyAndCopiesCompareEqual) {
    const QueryResult empty;
    EXPECT_TRUE(empty.columns.empty());
    EXPECT_TRUE(empty.rows.empty());
    EXPECT_EQ(empty.rows_affected, 0U);
    EXPECT_FALSE(empty.count_unknown);
    EXPECT_TRUE(empty.execution_time_ms == 0);
    EXPECT_FALSE(empty.truncated);
    EXPECT_TRUE(empty.primary_key.empty());

    QueryResult result;
    result.columns = {Column{"id", "INT4", true, false}, Column{"name", "TEXT", true, false}};
    result.rows = RowStore{{"1", "a"}};
    result.rows_affected = 1;
    // 2^100 does not fit in 64 bits, so a narrower field would lose the value.
    result.execution_time_ms = ExecutionMillis{1} << 100U;
    QueryResult clone = result;
    EXPECT_TRUE(clone == result);
    // One unit on top of 2^100 must still count as a difference; a comparison made in double would
    // round it away.
    clone.execution_time_ms += 1;
    EXPECT_FALSE(clone == result);
}

}  // namespace
}  // namespace ql::engine::records
