// Edits made in a console's result blocks: sending them to their table, collection or key,
// applying the outcome, and running the block's statement again to show what was written.
#include "gui/app/app.hpp"
#include "gui/app/nosql.hpp"

#include "engine/nosql/mongo/edits.hpp"
#include "engine/nosql/redis/grids.hpp"
#include "engine/nosql/redis/scan.hpp"
#include "engine/ops/rows.hpp"
#include "gui/tabs/console_outcomes.hpp"
#include "gui/worker/console_jobs.hpp"
#include "gui/worker/nosql_jobs.hpp"
#include "gui/worker/table_data_jobs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>

namespace ql::gui::app {

namespace {

// Wraps an error text in the same event a finished submit sends, so that failures also arrive in
// apply_console_submit_done and need no path of their own.
worker::WorkerEvent submit_failed(TabId id, JobId job, std::string error) {
    return worker::WorkerEvent(worker::SubmitDone{id, job, std::unexpected(std::move(error))});
}

// Manual mode alone is not enough: without a transaction connection nothing is held open, and the
// answer is false. An unknown name gives false too.
bool in_manual_transaction(const std::map<std::string, OpenConnection>& connections, const std::string& name) {
    const auto it = connections.find(name);
    return it != connections.end() && it->second.tx_mode == TxMode::Manual && it->second.tx_connection;
}

// The Redis database number of a scope text; 0 when it is not one.
std::uint8_t redis_db_of(std::string_view scope) {
    // The whole text must be a number from 0 to 255. "15" gives 15, while "15x" stops before the
    // end, "256" is too large and an empty text does not parse, so these three give 0.
    unsigned value = 0;
    const auto [end, error] = std::from_chars(scope.data(), scope.data() + scope.size(), value);
    if (error != std::errc{} || end != scope.data() + scope.size() || value > 255) {
        return 0;
    }
    return static_cast<std::uint8_t>(value);
}

}  // namespace

// Sends the edits of one SQL result block as a write job; the answer comes back to
// apply_console_submit_done. Returns without a word when the tab is gone, is no console, already
// has a submit running or has no block at this index. A missing connection is reported in the
// status line.
void App::submit_console_sql(TabId id, std::size_t index, const std::string& table,
                             std::vector<engine::records::Column> columns,
                             engine::records::RowChanges changes) {
    Tab* tab = find_tab(id);
    if (tab == nullptr || tab->console() == nullptr || tab->slots[worker::Slot::Submit] ||
        index >= tab->console()->results.size()) {
        return;
    }
    auto& console = *tab->console();
    auto& block = console.results[index];
    const auto open = connections.find(block.connection);
    // In manual mode the edits join the open transaction, like any statement of the console.
    const auto handle = connection_handle(connections, block.connection);
    if (open == connections.end() || !handle || !open->second.engine) {
        set_status(fmt::format("{} n'est pas connectée", block.connection), StatusKind::Error);
        return;
    }
    // The quoting depends on the database type, so it needs the open connection's configuration
    // and comes after the check above.
    const std::string quoted = engine::ops::quote_table_reference(table, open->second.config.db_type);
    block.submit_error.reset();
    // The id is kept rather than the index, because the results may have changed by the time the
    // answer arrives.
    console.submitting_block = block.id;
    // The first function borrows the locals and moves columns and changes away, so it can be
    // called once and only during this call. The second may run later and therefore copies the id.
    launch_write_job(
        id, worker::Slot::Submit,
        [&](JobId job) {
            return worker::job_submit_edits(*handle, quoted, std::move(columns), std::move(changes), id, job);
        },
        [id](JobId job, std::string error) { return submit_failed(id, job, std::move(error)); });
    tab->summary = "Submit…";
}

// Builds the edits first and looks for the connection afterwards, so edits that cannot be
// expressed are refused before anything is launched. The two kinds of target differ only in the
// body they prepare; the launch at the end is shared.
void App::submit_console_nosql(TabId id, std::size_t index, const engine::records::RowChanges& changes) {
    Tab* tab = find_tab(id);
    if (tab == nullptr || tab->console() == nullptr || tab->slots[worker::Slot::Submit] ||
        index >= tab->console()->results.size() || !tab->console()->results[index].edit_target) {
        return;
    }
    auto& console = *tab->console();
    auto& block = console.results[index];
    // Holds the job of either branch until the connection is known. The edits are moved out when
    // it is called, so it works for one call only.
    std::function<worker::JobBody(JobId, std::shared_ptr<engine::db::DbConnection>)> body;
    if (const auto* docs = std::get_if<engine::nosql::mongo::DocumentsTarget>(&*block.edit_target)) {
        auto edits = engine::nosql::mongo::build_mongo_edits(block.result, docs->documents, changes);
        if (!edits) {
            set_status(fmt::format("Submit impossible : {}", edits.error()), StatusKind::Error);
            return;
        }
        *edits = engine::nosql::mongo::edits_not_yet_written(std::move(*edits), block.written_edits);
        // Copied while the edits are still here: the next statement moves them into the job. What
        // the block remembers is the list left after the edits already written were taken out.
        block.sent_edits = *edits;
        body = [id, target = worker::CollectionTarget{docs->database, docs->collection},
                edits = std::move(*edits)](JobId job, std::shared_ptr<engine::db::DbConnection> shared) mutable {
            return worker::job_mongo_update(std::move(target), std::move(edits), std::move(shared), id, job);
        };
    } else {
        const auto& key = std::get<engine::nosql::RedisKeyTarget>(*block.edit_target);
        // The grid is copied into plain strings, one inner vector for each row, which is the form
        // redis_edit_from_row_form takes.
        std::vector<std::vector<std::string>> rows(block.result.rows.size());
        for (std::size_t r = 0; r < rows.size(); ++r) {
            for (std::size_t c = 0; c < block.result.rows.width(); ++c) {
                rows[r].emplace_back(block.result.rows[r][c]);
            }
        }
        auto edits = engine::nosql::redis::redis_edit_from_row_form(
            key.key, engine::nosql::redis::parse_redis_type(key.key_type), rows, changes);
        if (!edits) {
            set_status(fmt::format("Submit impossible : {}", edits.error()), StatusKind::Error);
            return;
        }
        // The block's own scope comes first, then the console's, then "0". A block read from
        // database 3 is thus written back to 3 even if the console has since moved to 5.
        const auto db = redis_db_of(block.scope.value_or(console.nosql_scope.value_or("0")));
        body = [id, key = key.key, db, edits = std::move(*edits)](
                   JobId job, std::shared_ptr<engine::db::DbConnection> shared) mutable {
            return worker::job_redis_save_edits(std::move(key), std::move(edits), std::move(shared), id, job, db);
        };
    }
    auto shared = nosql_connection(block.connection);
    if (!shared) {
        set_status(fmt::format("{} n'est pas connectée", block.connection), StatusKind::Error);
        return;
    }
    // Cleared only once every check has passed, so a refused submit leaves the block's earlier
    // error in place.
    block.submit_error.reset();
    console.submitting_block = block.id;
    launch_write_job(
        id, worker::Slot::Submit, [&](JobId job) { return body(job, shared); },
        [id](JobId job, std::string error) { return submit_failed(id, job, std::move(error)); });
    tab->summary = "Submit…";
}

void App::apply_console_submit_done(Tab& tab, const worker::SubmitDone& done) {
    auto& console = *tab.console();
    // Tells the report whether the edits went into an open manual transaction. The block is looked
    // up by id and may be gone, in which case this stays false.
    bool manual = false;
    if (console.submitting_block) {
        const auto block = std::ranges::find(console.results, *console.submitting_block, &tabs::ResultBlock::id);
        manual = block != console.results.end() && in_manual_transaction(connections, block->connection);
    }
    const auto report = tabs::apply_console_submit_done(console, done.result, manual, done.applied);
    set_status(report.status, report.error ? StatusKind::Error : StatusKind::Success);
    // After an error the summary is left alone and the statement is not run again.
    if (report.error) {
        return;
    }
    tab.summary = report.status;
    if (report.rerun_block) {
        (void)rerun_console_block(tab.id, *report.rerun_block);
    }
}

// Runs the statement of one block again and returns whether a job was launched. It is refused when
// the Run slot is busy, the block is gone or has no statement, or the connection is not open.
bool App::rerun_console_block(TabId id, std::uint64_t block_id) {
    Tab* tab = find_tab(id);
    if (tab == nullptr || tab->console() == nullptr || tab->slots[worker::Slot::Run]) {
        return false;
    }
    auto& console = *tab->console();
    const auto block = std::ranges::find(console.results, block_id, &tabs::ResultBlock::id);
    if (block == console.results.end() || block->sql.empty()) {
        return false;
    }
    const auto open = connections.find(block->connection);
    if (open == connections.end()) {
        return false;
    }
    // Copied so that the job and the launch do not depend on the block staying where it is.
    const std::string sql = block->sql;
    if (is_nosql_engine(open->second.config.db_type)) {
        auto shared = open->second.engine;
        if (!shared) {
            return false;
        }
        const std::string scope =
            block->scope.value_or(console.nosql_scope.value_or(nosql_initial_scope(open->second)));
        launch_tab_job(
            id, worker::Slot::Run,
            [&](JobId job) { return worker::job_run_nosql_command(shared, sql, worker::NosqlRunAll{}, scope, id, job); },
            [id, scope](JobId job, std::string error) {
                // The failure carries the scope as well, because apply_console_nosql_outcome takes
                // over the scope of any outcome it gets.
                worker::NosqlOutcome outcome{id, job, {}, scope};
                outcome.results.push_back({{}, 0, std::unexpected(std::move(error)), {}, {}});
                return worker::WorkerEvent(std::move(outcome));
            });
    } else {
        const auto handle = connection_handle(connections, block->connection);
        if (!handle || !open->second.engine) {
            return false;
        }
        launch_tab_job(
            id, worker::Slot::Run, [&](JobId job) { return worker::job_run_script(*handle, sql, id, job); },
            [id](JobId job, std::string error) {
                worker::QueryOutcome outcome{id, job, {}};
                outcome.results.push_back({std::unexpected(std::move(error)), 0, {}});
                return worker::WorkerEvent(std::move(outcome));
            });
    }
    Tab* still = find_tab(id);
    // Marks the answer as a refresh: apply_console_nosql_outcome reads this id to give the new
    // target to this block instead of treating the results as a new run.
    still->console()->loading_block = block_id;
    still->console()->run_started = clock_();
    return true;
}

// Shows the results of a NoSQL run and gives their blocks what is needed to edit them. The
// targets, the scope, the loading block and the number of pinned blocks are all taken first,
// because the outcome is then moved away and the console's results are replaced.
void App::apply_console_nosql_outcome(Tab& tab, worker::NosqlOutcome& outcome) {
    auto& console = *tab.console();
    // The console is marked modified only when the scope really changes, so running in the same
    // scope does not touch the flag.
    if (console.nosql_scope != outcome.scope) {
        console.nosql_scope = outcome.scope;
        console.modified = true;
    }
    // One target per statement that gave a grid and carries one, in statement order.
    std::vector<std::pair<engine::nosql::NosqlEditTarget, std::optional<std::string>>> targets;
    for (auto& r : outcome.results) {
        // Failed statements and answers without columns give no target. The target and its note
        // are moved out here, before the outcome itself is converted.
        if (r.outcome && !r.outcome->columns.empty() && r.edit_target) {
            targets.emplace_back(std::move(*r.edit_target), std::move(r.note));
        }
    }
    const auto refreshed = console.loading_block;
    const auto pinned = static_cast<std::size_t>(std::ranges::count_if(console.results, &tabs::ResultBlock::pinned));
    const std::string scope = outcome.scope;
    worker::QueryOutcome shown = nosql_query_outcome(std::move(outcome));
    apply_console_outcome(tab, shown);
    // A refresh concerns one block, so only the last target is used. The block keeps its own
    // scope, and the code for a new run below is skipped.
    if (refreshed) {
        const auto block = std::ranges::find(console.results, *refreshed, &tabs::ResultBlock::id);
        if (block != console.results.end() && !targets.empty()) {
            tabs::apply_edit_target(*block, std::move(targets.back().first));
            block->note = std::move(targets.back().second);
        }
        return;
    }
    // Pinned blocks come first and keep the scope they were run in. With 2 pinned and 3 new
    // blocks, indexes 2 to 4 are given the new scope.
    for (std::size_t i = pinned; i < console.results.size(); ++i) {
        console.results[i].scope = scope;
    }
    // Targets go to the last blocks, in order: with 5 blocks and 2 targets, first is 3 and blocks
    // 3 and 4 receive them. The minimum keeps the subtraction from going below zero.
    const std::size_t count = std::min(targets.size(), console.results.size());
    const std::size_t first = console.results.size() - count;
    for (std::size_t i = 0; i < count; ++i) {
        auto& block = console.results[first + i];
        tabs::apply_edit_target(block, std::move(targets[i].first));
        block.note = std::move(targets[i].second);
    }
    tabs::rebuild_column_names(console);
}

}  // namespace ql::gui::app
