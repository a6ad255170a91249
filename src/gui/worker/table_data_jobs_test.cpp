/*
 * Checks, without a connection, how a COUNT answer becomes a number and how a page or COUNT text
 * is refused once its filter would start a second statement. The second test builds its texts with
 * page_query and count_query, so the filter is judged inside the full statement.
 */
#include "gui/worker/table_data_jobs.hpp"

#include "base/marks.hpp"

#include <gtest/gtest.h>

namespace ql::gui::worker {
namespace {

engine::records::QueryResult one_cell(std::string_view cell) {
    engine::records::QueryResult result;
    result.columns.push_back({"count", "bigint", true, false});
    result.rows.append_row({cell});
    return result;
}

TEST(RowCount, ReadsTheFirstCellAsAnUnsigned64BitNumber) {
    // A nullopt count marks a cell that must be refused. The limit is tested from both sides: 2^64
    // - 1 is read, and 2^64 no longer fits.
    const struct {
        std::string_view cell;
        std::optional<std::uint64_t> count;
    } cases[] = {
        {"0", 0},
        {" 42 ", 42},
        {"+7", 7},
        {"18446744073709551615", 18446744073709551615ULL},
        {"-1", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"4 2", std::nullopt},
        {base::NULL_MARK, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto read = read_row_count(one_cell(c.cell));
        if (c.count) {
            EXPECT_EQ(read, *c.count) << c.cell;
        } else {
            ASSERT_FALSE(read) << c.cell;
            EXPECT_EQ(read.error(), "COUNT returned a non-numeric value: " + std::string(c.cell));
        }
    }
    // A result without rows has no cell to quote, so it gets its own message.
    EXPECT_EQ(read_row_count(engine::records::QueryResult{}).error(), "COUNT returned no rows");
}

TEST(PageText, AFilterThatEndsTheStatementIsRefused) {
    using engine::config::DbType;
    const auto built = [](std::string filter, DbType type) {
        return engine::sql::page_query({"\"t\"", std::move(filter), "", 0, 100}, type);
    };
    for (const DbType type : {DbType::Postgres, DbType::MySQL, DbType::SQLite, DbType::SQLServer}) {
        // These semicolons sit in a quoted string and in a comment, so they end nothing.
        EXPECT_TRUE(single_statement(built("name = 'a;b' -- ; c", type), type)) << static_cast<int>(type);
        EXPECT_TRUE(single_statement(count_query({"\"t\"", "x = 1", "", 0, 0}), type));
        EXPECT_FALSE(single_statement(built("1=1); DELETE FROM t; --", type), type)) << static_cast<int>(type);
        EXPECT_FALSE(single_statement(count_query({"\"t\"", "1=1); DELETE FROM t; --", "", 0, 0}), type));
    }
}

}  // namespace
}  // namespace ql::gui::worker
