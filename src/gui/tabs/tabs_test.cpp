/*
 * Exercises the tab list, the console text helpers and what a console does with the outcome of a
 * run, a refresh or a submit. The builders at the top make query results and statement outcomes by
 * hand, so no server is needed. The console tests feed these outcomes to the function under test,
 * then read back the blocks, the selection, the log and the returned status. Several tests carry
 * one console through successive steps, so a later expectation depends on what the earlier steps
 * left behind.
 */
#include "gui/tabs/console_outcomes.hpp"
#include "gui/tabs/tabs.hpp"

#include <gtest/gtest.h>

namespace ql::gui::tabs {
namespace {

using engine::records::Column;
using engine::records::QueryResult;

// The columns go in first because their number sets the width of the rows. Each cell holds its row
// number as text, so three rows read "0", "1", "2"; `truncated` is only a flag and does not depend
// on `rows`.
QueryResult rows_result(std::vector<std::string> columns, std::size_t rows, bool truncated = false) {
    QueryResult r;
    for (auto& c : columns) {
        r.columns.push_back(Column{std::move(c), "text"});
    }
    for (std::size_t i = 0; i < rows; ++i) {
        std::vector<std::string> cells(r.columns.size(), std::to_string(i));
        r.rows.append_row(cells);
    }
    r.truncated = truncated;
    return r;
}

// Leaves the columns empty, as for a statement that returns no result set. With `unknown` the
// count is not to be shown, and the log then says just "Exécuté".
QueryResult affected(std::uint64_t n, bool unknown = false) {
    QueryResult r;
    r.rows_affected = n;
    r.count_unknown = unknown;
    return r;
}

worker::StatementResult ok(std::string sql, QueryResult r, std::uint64_t ms) {
    return {std::move(r), ms, std::move(sql)};
}

// std::unexpected selects the error side of the outcome, where `ok` fills in a result; the time
// and the SQL are carried in both cases.
worker::StatementResult failed(std::string sql, std::string error, std::uint64_t ms) {
    return {std::unexpected(std::move(error)), ms, std::move(sql)};
}

TEST(TabModel, RemovingKeepsTheActiveTabAndIdsAreNeverReused) {
    std::vector<Tab> tabs;
    std::size_t active = 0;
    TabId next = 1;
    // The list only refers to the three locals, so the checks below can read `tabs` and `active`
    // directly after each call.
    TabList list{tabs, active, next};
    for (int i = 0; i < 3; ++i) {
        add_tab(list, "pg", "t", new_console_state("", 0));
    }
    EXPECT_EQ(active, 2U);
    // Index 5 is past the three tabs: nothing is removed and the active index stays at 2.
    EXPECT_FALSE(remove_tab(list, 5).has_value());
    EXPECT_EQ(tabs.size(), 3U);
    ASSERT_EQ(remove_tab(list, 0)->id, 1U);
    EXPECT_EQ(active, 1U);
    EXPECT_EQ(tabs[active].id, 3U);  // the former third is still the active one
    // Removes the active tab, which is also the last. The index is not below the active one, so
    // only the clamp acts: min(1, 0) gives 0.
    remove_tab(list, 1);
    EXPECT_EQ(active, 0U);
    // Empties the list, where the clamp has to use 0 because size() - 1 would wrap around.
    remove_tab(list, 0);
    EXPECT_TRUE(tabs.empty());
    EXPECT_EQ(active, 0U);
    // Ids 1 to 3 were handed out, so the next is 4 although the list is empty.
    EXPECT_EQ(add_tab(list, "pg", "t", new_console_state("", 0)), 4U);
    EXPECT_EQ(new_console_state("abc", 10).cursor, 3U);
}

TEST(TabModel, ReplacingARangeNeverCutsACharacter) {
    // "é" is two bytes, "€" three: offsets inside them snap back to where they start.
    const struct {
        std::string text;
        // Byte offsets with the end excluded; when set, they take precedence over `cursor`.
        std::optional<std::pair<std::size_t, std::size_t>> selection;
        std::size_t cursor;
        std::string inserted;
        std::string expected;
        // The snapped start plus the inserted bytes. For "a€b" with {2, 3}, both ends lie inside
        // "€" and fall back to 1, so the range is empty: "X" goes in at 1, nothing is deleted, and
        // the caret lands on 2.
        std::size_t cursor_after;
    } cases[] = {
        {"abcd", std::pair<std::size_t, std::size_t>{2, 7}, 0, "X", "abX", 3},
        {"abcd", std::nullopt, 1, "XY", "aXYbcd", 3},
        {"aé", std::nullopt, 2, "X", "aXé", 2},
        {"a€b", std::pair<std::size_t, std::size_t>{2, 3}, 0, "X", "aX€b", 2},
        {"a€b", std::pair<std::size_t, std::size_t>{1, 3}, 0, "e", "ae€b", 2},
    };
    for (const auto& c : cases) {
        auto console = new_console_state(c.text, c.cursor);
        console.selection = c.selection;
        // A new console starts with this flag set, so it is cleared to prove that the replacement
        // sets it again.
        console.cursor_pending = false;
        replace_console_range(console, c.inserted);
        EXPECT_EQ(console.text, c.expected) << c.text;
        EXPECT_EQ(console.cursor, c.cursor_after) << c.text;
        EXPECT_FALSE(console.selection.has_value());
        EXPECT_TRUE(console.modified);
        EXPECT_TRUE(console.cursor_pending);
    }
    const std::string mixed = "é€a";  // 2 + 3 + 1 bytes
    // The characters start at bytes 0, 2 and 5, so index 2 gives 5; index 9 is past the third
    // character and gives the length, 6.
    EXPECT_EQ(char_to_byte_index(mixed, 2), 5U);
    EXPECT_EQ(char_to_byte_index(mixed, 9), 6U);
}

TEST(ConsoleOutcomes, ARunMakesBlocksForResultSetsAndLogsEveryStatement) {
    auto console = new_console_state("", 0);
    std::vector<worker::StatementResult> run;
    run.push_back(ok("SELECT id FROM public.users", rows_result({"id"}, 3), 12));
    run.push_back(failed("UPDATE users SET x = 1", "colonne x inconnue", 4));
    const auto status = console_result_blocks(console, "pg", std::move(run), 0);
    // The times add up, 12 + 4 = 16 ms, and one failed statement is enough to make the status an
    // error.
    EXPECT_EQ(status, "Erreur · 16 ms");
    ASSERT_EQ(console.results.size(), 1U);
    EXPECT_EQ(console.results[0].title, "users");
    // An index equal to the number of blocks means the output tab: with one block at 0, that is 1.
    EXPECT_EQ(console.selected_result, 1U);  // the output tab shows the error
    ASSERT_EQ(console.log.size(), 2U);
    EXPECT_EQ(console.log[0].summary, "3 lignes en 12 ms");
    EXPECT_TRUE(console.log[0].ok);
    EXPECT_EQ(console.log[1].summary, "colonne x inconnue");
    EXPECT_FALSE(console.log[1].ok);
    EXPECT_EQ(console.column_names, std::vector<std::string>{"id"});

    // A pinned block stays before the new ones and the first new one is shown.
    console.results[0].pinned = true;
    // The vector was moved from, so it is cleared to a known empty state before it is filled
    // again.
    run.clear();
    run.push_back(ok("SELECT 1 AS one", rows_result({"one"}, 1), 1));
    run.push_back(ok("SELECT * FROM big", rows_result({"b"}, 1000, true), 2));
    // The row count is that of the second statement, not a sum with the first one's single row,
    // while the time is the total, 1 + 2.
    EXPECT_EQ(console_result_blocks(console, "pg", std::move(run), 0), "1000+ lignes · 3 ms");
    ASSERT_EQ(console.results.size(), 3U);
    // `SELECT 1` names no table to take a title from, so the block gets a numbered one.
    EXPECT_EQ(console.results[1].title, "Résultat 2");
    EXPECT_EQ(console.results[2].title, "big (1000+)");
    EXPECT_EQ(console.log.back().summary, "1000+ lignes (limité) en 2 ms");
    EXPECT_EQ(console.selected_result, 1U);
    // The names come sorted, not in run order, and still include "id" from the pinned block.
    EXPECT_EQ(console.column_names, (std::vector<std::string>{"b", "id", "one"}));

    // Only changes: no block, the log shows.
    run.clear();
    run.push_back(ok("UPDATE t SET a = 1", affected(1), 1));
    run.push_back(ok("DELETE FROM t", affected(0), 1));
    run.push_back(ok("EXEC p", affected(0, true), 1));
    EXPECT_EQ(console_result_blocks(console, "pg", std::move(run), 0), "Exécuté · 3 ms");
    // The two unpinned blocks are gone although this run brought none to replace them. Only the
    // pinned one is left, so selection 1 is the log again.
    EXPECT_EQ(console.results.size(), 1U);
    EXPECT_EQ(console.selected_result, 1U);
    EXPECT_EQ(console.log[console.log.size() - 3].summary, "1 ligne affectée en 1 ms");
    EXPECT_EQ(console.log[console.log.size() - 2].summary, "0 lignes affectées en 1 ms");
    EXPECT_EQ(console.log.back().summary, "Exécuté en 1 ms");
    EXPECT_EQ(console_result_blocks(console, "pg", {}, 0), "0 ms");
}

TEST(ConsoleOutcomes, ClosingBlocksKeepsTheSelectionAndTheLogIsBounded) {
    auto console = new_console_state("", 0);
    std::vector<worker::StatementResult> run;
    // Different table names give the blocks different titles, which lets the checks tell which one
    // is selected.
    for (const char* t : {"SELECT 1 FROM a", "SELECT 1 FROM b", "SELECT 1 FROM c"}) {
        run.push_back(ok(t, rows_result({"x"}, 1), 1));
    }
    (void)console_result_blocks(console, "pg", std::move(run), 0);
    console.selected_result = 1;
    // Closing a block to the left of the selected one must lower the index from 1 to 0 for "b" to
    // stay selected.
    close_result_block(console, 0);
    EXPECT_EQ(console.results[console.selected_result].title, "b");
    console.selected_result = 1;  // c, the last
    close_result_block(console, 1);
    EXPECT_EQ(console.selected_result, console.results.size());  // the log

    // With the three entries of the run, 2004 are pushed in all. The limit keeps 2000, and the
    // newest must be among them.
    for (int i = 0; i < 2001; ++i) {
        push_console_log(console, new_console_log_entry(std::to_string(i), "s", 0, true));
    }
    EXPECT_EQ(console.log.size(), CONSOLE_LOG_LIMIT);
    EXPECT_EQ(console.log.back().sql, "2000");
}

TEST(ConsoleOutcomes, ARefreshUpdatesItsBlockOnly) {
    auto console = new_console_state("", 0);
    std::vector<worker::StatementResult> run;
    run.push_back(ok("SELECT x FROM t", rows_result({"x"}, 1), 1));
    (void)console_result_blocks(console, "pg", std::move(run), 0);
    // Refreshes find their block by this id, not by its position.
    const auto id = console.results[0].id;
    run.clear();
    run.push_back(failed("SELECT x FROM t", "perdu", 5));
    EXPECT_EQ(console_refresh_result(console, id, std::move(run), 0), "Erreur · 5 ms");
    // A failed refresh leaves its message on the block; the successful one below replaces the rows
    // and clears it.
    EXPECT_EQ(console.results[0].error, "perdu");
    run.clear();
    run.push_back(ok("SELECT x FROM t", rows_result({"x"}, 2), 3));
    EXPECT_EQ(console_refresh_result(console, id, std::move(run), 0), "2 lignes en 3 ms");
    EXPECT_EQ(console.results[0].result.rows.size(), 2U);
    EXPECT_FALSE(console.results[0].error.has_value());
    run.clear();
    run.push_back(ok("SELECT x FROM t", rows_result({"x"}, 2), 3));
    (void)console_refresh_result(console, 999, std::move(run), 0);
    // No block has id 999, so none is added or changed, yet the statement is logged: one run and
    // three refreshes make four entries.
    EXPECT_EQ(console.results.size(), 1U);
    EXPECT_EQ(console.log.size(), 4U);
}

TEST(ConsoleOutcomes, TextsOfTheLogAndTheRunRequests) {
    // Leading blanks are dropped, and the ellipsis tells that a second line was left out even
    // though the first one fits.
    EXPECT_EQ(truncate_first_line("   first ok\nsecond", 120), "first ok…");
    EXPECT_EQ(truncate_first_line(std::string(130, 'a'), 120), std::string(120, 'a') + "…");
    EXPECT_EQ(truncate_first_line("abc", 120), "abc");
    // The limit counts characters, not bytes: two "é" are kept, which is four bytes.
    EXPECT_EQ(truncate_first_line("ééé", 2), "éé…");
    EXPECT_EQ(truncate_first_line("", 120), "");

    using Sel = std::optional<std::pair<std::size_t, std::size_t>>;
    // The first statement fills bytes 0 to 8, the newline is byte 9 and the second statement
    // starts at 10, so cursor 12 is inside the second.
    const std::string two = "SELECT 1;\nSELECT 2;";
    EXPECT_EQ(selection_run_request(two, std::nullopt, 12), RunRequest(run_request::AtCursor{two, 12}));
    EXPECT_EQ(selection_run_request(two, Sel{{0, 9}}, 12), RunRequest(run_request::Script{"SELECT 1;"}));
    // This selection covers only the newline; a blank selection counts as none and the cursor
    // decides.
    EXPECT_EQ(selection_run_request(two, Sel{{9, 10}}, 12), RunRequest(run_request::AtCursor{two, 12}));
    // A selection that ends past the 19 bytes, or that cuts "é" as below, gives no request. It is
    // not snapped to a boundary as replace_console_range does.
    EXPECT_FALSE(selection_run_request(two, Sel{{3, 40}}, 0).has_value());
    EXPECT_FALSE(selection_run_request("é", Sel{{0, 1}}, 0).has_value());
    EXPECT_FALSE(selection_run_request("  \n", std::nullopt, 0).has_value());
    EXPECT_FALSE(text_run_request(" \n\t").has_value());
    EXPECT_EQ(text_run_request(two), RunRequest(run_request::Script{two}));
}

TEST(ConsoleEditTarget, TitleAndEditabilityFollowTheTarget) {
    struct Case {
        const char* name;
        std::optional<engine::nosql::NosqlEditTarget> target;
        bool truncated;
        std::string title;
        bool editable;
    };
    const Case cases[] = {
        {"hash key", engine::nosql::RedisKeyTarget{"user:1", "hash"}, false, "user:1", true},
        {"module type", engine::nosql::RedisKeyTarget{"doc", "ReJSON-RL"}, false, "doc", false},
        {"truncated list", engine::nosql::RedisKeyTarget{"big", "list"}, true, "big (1000+)", true},
        {"collection", engine::nosql::mongo::DocumentsTarget{"shop", "orders", {}}, false, "orders", true},
        {"absent", std::nullopt, true, "before", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResultBlock block;
        // The block starts with an old title, an old target and editing allowed, so each case
        // shows what the call overwrites. Without a target the title stays, but the target and the
        // right to edit must go.
        block.title = "before";
        block.editable = true;
        block.edit_target = engine::nosql::RedisKeyTarget{"old", "string"};
        // There is just one row, so the "(1000+)" in the expected title follows from the truncated
        // flag and not from a count.
        block.result = rows_result({"v"}, 1, c.truncated);
        apply_edit_target(block, c.target);
        EXPECT_EQ(block.title, c.title);
        EXPECT_EQ(block.editable, c.editable);
        EXPECT_EQ(block.edit_target.has_value(), c.target.has_value());
    }
}

TEST(ConsoleSubmit, SuccessDropsTheEditsAndFailureKeepsThem) {
    // Builds a new console for each outcome, with block 4 being submitted, one edited cell and an
    // error from an earlier refresh.
    auto make = [] {
        ConsoleState console;
        ResultBlock block;
        block.id = 4;
        block.sql = "SELECT id FROM t";
        block.result = rows_result({"id"}, 2);
        grid::set_cell_value(block.grid, block.result, grid::RowKind::Row, 0, 0, "9");
        block.error = "old refresh error";
        console.results.push_back(std::move(block));
        console.submitting_block = 4;
        return console;
    };

    auto good = make();
    const auto done = apply_console_submit_done(good, std::uint64_t{1}, true);
    EXPECT_EQ(done.status, "1 modification(s) appliquée(s) (en attente de Commit)");
    EXPECT_FALSE(done.error);
    // Success names the block whose statement is to run again, drops its edits and clears the old
    // refresh error.
    EXPECT_EQ(done.rerun_block, std::optional<std::uint64_t>{4});
    EXPECT_FALSE(good.results[0].grid.has_pending_changes());
    EXPECT_FALSE(good.results[0].error.has_value());
    EXPECT_FALSE(good.submitting_block.has_value());

    auto bad = make();
    // A refused submit must not ask for a rerun: the edits are still pending on the block, next to
    // the reason for the refusal.
    const auto refused = apply_console_submit_done(bad, std::unexpected(std::string("duplicate key")), false);
    EXPECT_EQ(refused.status, "Submit annulé (transaction annulée) : duplicate key");
    EXPECT_TRUE(refused.error);
    EXPECT_FALSE(refused.rerun_block.has_value());
    EXPECT_TRUE(bad.results[0].grid.has_pending_changes());
    EXPECT_EQ(bad.results[0].submit_error, "duplicate key");

    // The block closed while its edits were on their way: the count is still reported.
    auto gone = make();
    gone.results.clear();
    // With no block to update, there is nothing to rerun either, but the server's count of 2 still
    // reaches the status.
    const auto orphan = apply_console_submit_done(gone, std::uint64_t{2}, true);
    EXPECT_EQ(orphan.status, "2 modification(s) appliquée(s)");
    EXPECT_FALSE(orphan.rerun_block.has_value());
}

// A MongoDB write has no transaction: a failure part way says so, keeps the edits that
// landed as written, and the next success forgets them.
TEST(ConsoleSubmit, AMongoWriteCutShortKeepsWhatLandedAsWritten) {
    namespace mongo = engine::nosql::mongo;
    ConsoleState console;
    ResultBlock block;
    block.id = 7;
    block.result = rows_result({"_id"}, 3);
    grid::set_cell_value(block.grid, block.result, grid::RowKind::Row, 0, 0, "9");
    block.edit_target = engine::nosql::NosqlEditTarget{mongo::DocumentsTarget{"db", "people", {}}};
    const std::vector<mongo::DocumentEdit> sent{mongo::edit::DeleteDocument{mongo::BsonValue::from_int32(1)},
                                                mongo::edit::DeleteDocument{mongo::BsonValue::from_int32(2)},
                                                mongo::edit::DeleteDocument{mongo::BsonValue::from_int32(3)}};
    // The write under way is set by hand, since the outcome handler needs this list to know which
    // edits a partial count refers to.
    block.sent_edits = sent;
    console.results.push_back(std::move(block));
    console.submitting_block = 7;

    const std::string failure = "2 modifications appliquées, échec : document introuvable (_id 3)";
    // The last argument says how many edits landed. With 2 of 3, the first two move to
    // `written_edits`, `sent_edits` is emptied and the cell edit stays pending.
    const auto cut = apply_console_submit_done(console, std::unexpected(failure), false, 2);
    EXPECT_EQ(cut.status, "Submit interrompu : " + failure);
    EXPECT_TRUE(cut.error);
    auto& kept = console.results[0];
    EXPECT_TRUE(kept.grid.has_pending_changes());
    EXPECT_EQ(kept.written_edits, std::vector<mongo::DocumentEdit>(sent.begin(), sent.begin() + 2));
    EXPECT_TRUE(kept.sent_edits.empty());
    // Taking the written edits out of the full list leaves only the third, so a retry does not
    // repeat the first two deletions.
    EXPECT_EQ(mongo::edits_not_yet_written(sent, kept.written_edits),
              std::vector<mongo::DocumentEdit>(sent.begin() + 2, sent.end()));

    // The retry sends only the edit that had not landed. Its success ends the whole submit, so
    // both the written list and the pending cell edit are cleared.
    kept.sent_edits = {sent[2]};
    console.submitting_block = 7;
    (void)apply_console_submit_done(console, std::uint64_t{1}, false, 1);
    EXPECT_TRUE(console.results[0].written_edits.empty());
    EXPECT_FALSE(console.results[0].grid.has_pending_changes());
}

}  // namespace
}  // namespace ql::gui::tabs
