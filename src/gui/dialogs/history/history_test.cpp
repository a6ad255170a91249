/*
 * Pins down the plain-data side of the query history: the one-line summary of a statement, the
 * filtered list with its cache, and the wording of an entry's age. The tests call the helpers
 * directly, without a window, and compare exact texts and rows. The filter test reuses one cache
 * through all its calls, so the order of those calls matters.
 */
#include "gui/dialogs/history/history.hpp"

#include <gtest/gtest.h>

namespace ql::gui::dialogs {
namespace {

TEST(HistorySummary, SkipsLeadingCommentsAndJoinsWhiteSpace) {
    const std::pair<std::string, std::string> cases[] = {
        {"-- note\n/* block */  SELECT  1\n\tFROM t", "SELECT 1 FROM t"},
        {"-- only a comment", "-- only a comment"},
        {"/* never closed SELECT 1", "/* never closed SELECT 1"},
        {"  SELECT\r\n'é'  ", "SELECT 'é'"},
    };
    for (const auto& [sql, summary] : cases) {
        EXPECT_EQ(history_summary_text(sql), summary) << sql;
    }
    const std::string longer(300, 'x');
    // 300 characters are cut to 240 with the ellipsis added after them, while a text of exactly
    // 240 stays whole.
    const auto cut = history_summary_text(longer);
    EXPECT_EQ(cut, std::string(240, 'x') + "…");
    EXPECT_EQ(history_summary_text(std::string(240, 'y')), std::string(240, 'y'));
}

TEST(HistoryFilter, NewestFirstEveryWordCaseInsensitiveAndCached) {
    engine::services::History history;
    history.entries.push_back({"SELECT * FROM Users", "prod", 1, 1, true});
    history.entries.push_back({"DELETE FROM orders", "staging", 2, 1, false});
    history.entries.push_back({"select name from users where id = 1", "prod", 3, 1, true});
    HistoryFilterCache cache;
    // An empty filter keeps all three entries, and the last one pushed, index 2, comes first:
    // `index` is the place in `entries`, not the rank in the list.
    auto rows = history_filtered(cache, history, 1, "");
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[0].index, 2U);
    // The words may match in different fields: "users" is found in the statement, "prod" in the
    // second field. The double space adds no empty word.
    rows = history_filtered(cache, history, 1, "USERS  prod");
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0].index, 2U);
    EXPECT_EQ(rows[1].index, 0U);
    EXPECT_EQ(history_filtered(cache, history, 1, "staging")[0].summary, "DELETE FROM orders");

    // Same key: the cached rows, even though the list changed behind it.
    history.entries.push_back({"SELECT 'staging'", "x", 4, 1, true});
    EXPECT_EQ(history_filtered(cache, history, 1, "staging").size(), 1U);
    // Only the new revision makes the cache look again, and then the fourth entry is found too.
    EXPECT_EQ(history_filtered(cache, history, 2, "staging").size(), 2U);
}

// The first argument is now, the second the time of the run. 1000 - 941 is 59 s, still the first
// band, and 60 s opens the minutes; 3599 s gives 59 whole minutes and 3600 s one hour. A run dated
// after now (100 against 200) falls in the first band.
TEST(HistoryAge, Bands) {
    EXPECT_EQ(history_age(100, 200), "à l'instant");
    EXPECT_EQ(history_age(1000, 941), "à l'instant");
    EXPECT_EQ(history_age(1000, 940), "il y a 1 min");
    EXPECT_EQ(history_age(10000, 10000 - 3599), "il y a 59 min");
    EXPECT_EQ(history_age(100000, 100000 - 3600), "il y a 1 h");
    EXPECT_EQ(history_age(200000, 200000 - 86400), "il y a 1 j");
}

}  // namespace
}  // namespace ql::gui::dialogs
