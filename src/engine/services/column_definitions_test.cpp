/*
 * Checks mysql_default_expression alone, without a server, on a table of catalogue defaults and
 * the SQL text expected for each.
 */
#include <gtest/gtest.h>

#include "engine/services/column_definitions.hpp"

namespace ql::engine::services {
namespace {

TEST(MysqlDefaultExpression, LiteralsOfBothServersAndExpressions) {
    struct Case {
        std::optional<std::string_view> column_default;
        std::string_view extra;
        std::optional<std::string> expected;
    };
    // The last case is a single backslash between two letters once C++ has read the literal, and
    // two are expected back.
    const std::vector<Case> cases = {
        {std::nullopt, "", std::nullopt},
        {"NULL", "", std::nullopt},                               // MariaDB's NULL default
        {"5", "", "5"},                                           // numbers stay bare
        {"-1.5", "", "-1.5"},
        {"it's", "", "'it''s'"},                                  // MySQL's bare string
        {"'it''s'", "", "'it''s'"},                               // MariaDB quotes literals itself
        {"CURRENT_TIMESTAMP", "DEFAULT_GENERATED", "CURRENT_TIMESTAMP"},
        {"current_timestamp()", "", "current_timestamp()"},
        {"(uuid())", "DEFAULT_GENERATED", "(uuid())"},
        {"a\\b", "", "'a\\\\b'"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, and the streamed default tells which case
    // failed.
    for (const auto& c : cases) {
        EXPECT_EQ(mysql_default_expression(c.column_default, c.extra), c.expected)
            << (c.column_default ? *c.column_default : "none");
    }
}

}  // namespace
}  // namespace ql::engine::services
