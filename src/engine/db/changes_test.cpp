/*
 * The tests pin down the row count check by itself and the refusal of connections that have no
 * SQL; neither needs a server.
 */
#include "engine/db/changes.hpp"

#include <gtest/gtest.h>

namespace ql::engine::db {
namespace {

TEST(RowCountCheck, PassesOnlyTheExpectedCountWhereOneIsGiven) {
    const std::vector<std::optional<std::uint64_t>> expected{1, std::nullopt, 0};
    struct Case {
        std::size_t index;
        std::uint64_t rows;
        bool passes;
    };
    // Index 0 expects exactly 1 row, so 0 and 2 both fail; index 1 holds no count, so even 500
    // passes; index 2 expects 0, which is a real expectation and not the same as none.
    for (const Case c : {Case{0, 1, true}, Case{0, 0, false}, Case{0, 2, false}, Case{1, 0, true},
                         Case{1, 500, true}, Case{2, 0, true}, Case{2, 1, false},
                         // Beyond the list: any count is accepted.
                         Case{3, 7, true}}) {
        EXPECT_EQ(row_count_passes(c.index, c.rows, expected), c.passes) << c.index << " / " << c.rows;
    }
    EXPECT_TRUE(row_count_passes(0, 3, {}));
}

TEST(ApplyRowChanges, RefusedWithoutSqlAndNothingSent) {
    // The payloads carry no settings, so the refusal must come from the connection's kind alone.
    for (auto [payload, name] : {std::pair{DbConnection::Variant{DbConnection::Mongo{}}, "MongoDB"},
                                 std::pair{DbConnection::Variant{DbConnection::Redis{}}, "Redis"}}) {
        const std::vector<ChangeStatement> statements{"DELETE FROM t"};
        const std::vector<std::optional<std::uint64_t>> expected{1};
        auto outcome = apply_row_changes(DbConnection(payload), statements, expected, {});
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().text, std::string("Opération SQL indisponible pour ") + name);
    }
}

}  // namespace
}  // namespace ql::engine::db
