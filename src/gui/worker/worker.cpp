/*
 * Wraps a job body so that its outcome, a result or a caught exception, becomes one WorkerEvent on
 * a channel, then helps the receiving side decide whether that event is still wanted. Cancelling
 * works in two stages: aborting a task keeps spawn_job from sending its event, while emptying the
 * tab's slot makes event_matches_slot reject an event that was already sent. TabTasks holds the
 * handles for the first stage, JobSlots the awaited job ids for the second. The job builders at
 * the end return bodies that do nothing until spawned.
 */
#include "gui/worker/worker.hpp"

#include "engine/ops/query.hpp"

#include <exception>

namespace ql::gui::worker {

namespace {

class RuntimeTask : public Task {
public:
    explicit RuntimeTask(base::TaskHandle handle) : handle_(std::move(handle)) {}
    void abort() override { handle_.abort(); }
    [[nodiscard]] bool finished() const override { return handle_.is_finished(); }

private:
    base::TaskHandle handle_;
};

}  // namespace

TaskPtr RuntimeSpawner::spawn(std::function<void(std::stop_token)> body) {
    return std::make_shared<RuntimeTask>(runtime_->spawn(std::move(body)));
}

TaskPtr spawn_job(Spawner& spawner, EventSender sender, Waker waker, JobBody body, FaultEvent fault) {
    return spawner.spawn([sender = std::move(sender), waker = std::move(waker), body = std::move(body),
                          fault = std::move(fault)](std::stop_token stop) {
        // Empty at first because the event comes from either the body or one of the handlers.
        std::optional<WorkerEvent> event;
        // A fault inside the job must still end the wait of whoever launched it.
        try {
            event.emplace(body(stop));
        } catch (const std::exception& e) {
            event.emplace(fault(std::string("Erreur interne : ") + e.what()));
        } catch (...) {
            event.emplace(fault("Erreur interne"));
        }
        // The stop is tested here, after the body, so the error event of an aborted job is dropped
        // too.
        sender.send_unless_stopped(stop, std::move(*event));
        if (waker) {
            waker();
        }
    });
}

ProgressReporter::ProgressReporter(EventSender sender, Waker waker, JobId job_id, Clock clock)
    : sender_(std::move(sender)), waker_(std::move(waker)), job_id_(job_id), clock_(std::move(clock)) {}

void ProgressReporter::report(std::uint64_t done, std::uint64_t total, const std::string& label) {
    const auto now = clock_();
    // With a total of 0, done < total is false, so a report of 0 of 0 goes out at once.
    if (last_ && done != 0 && done < total) {
        // A clock that stepped back counts as too early, and last_ keeps the later time.
        if (now < *last_ || now - *last_ < std::chrono::milliseconds(50)) {
            return;
        }
    }
    // Moves on sent reports only: after one sent at 0 ms, reports at 20 and 40 ms are skipped and
    // one at 50 ms passes.
    last_ = now;
    sender_.send(Progress{job_id_, done, total, label});
    if (waker_) {
        waker_();
    }
}

void TabTasks::abort(TabId tab, Slot slot, JobSlots& slots) {
    if (auto it = tasks_.find({tab, slot}); it != tasks_.end()) {
        if (!it->second->finished()) {
            it->second->abort();
        }
        tasks_.erase(it);
    }
    // Done even when no task was tracked, so the tab stops waiting in either case.
    slots[slot].reset();
}

void TabTasks::abort_tab(TabId tab) {
    // The map orders by tab, then slot; starting here covers the whole tab only while Run orders
    // before the other slots.
    auto it = tasks_.lower_bound({tab, Slot::Run});
    while (it != tasks_.end() && it->first.first == tab) {
        if (!it->second->finished()) {
            it->second->abort();
        }
        it = tasks_.erase(it);
    }
}

void TabTasks::track(TabId tab, Slot slot, TaskPtr task) {
    // A new key gets a null handle, hence the null test below. The task passed in must not be
    // null, since the other methods dereference it unchecked.
    TaskPtr& held = tasks_[{tab, slot}];
    // Tracking the same task twice must not abort it.
    if (held && held != task && !held->finished()) {
        held->abort();
    }
    held = std::move(task);
}

void TabTasks::prune() {
    std::erase_if(tasks_, [](const auto& entry) { return entry.second->finished(); });
}

std::optional<TabId> event_tab_id(const WorkerEvent& event) {
    if (auto slot = event_slot(event)) {
        return std::visit(
            [](const auto& e) -> std::optional<TabId> {
                // Decided at compile time for each event type, so a type without a tab_id member
                // still compiles.
                if constexpr (requires { e.tab_id; }) {
                    return e.tab_id;
                } else {
                    return std::nullopt;
                }
            },
            event);
    }
    return std::nullopt;
}

std::optional<std::pair<Slot, JobId>> event_slot(const WorkerEvent& event) {
    return std::visit(
        [](const auto& e) -> std::optional<std::pair<Slot, JobId>> {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, QueryOutcome> || std::is_same_v<T, NosqlOutcome>) {
                return std::pair{Slot::Run, e.job_id};
            } else if constexpr (std::is_same_v<T, TablePage> || std::is_same_v<T, DocumentsPage> ||
                                 std::is_same_v<T, KeysPage>) {
                return std::pair{Slot::Load, e.job_id};
            } else if constexpr (std::is_same_v<T, RowCount>) {
                return std::pair{Slot::Count, e.job_id};
            } else if constexpr (std::is_same_v<T, SubmitDone>) {
                return std::pair{Slot::Submit, e.job_id};
            } else if constexpr (std::is_same_v<T, DdlText>) {
                return std::pair{Slot::Ddl, e.job_id};
            } else if constexpr (std::is_same_v<T, KeyValue>) {
                return std::pair{Slot::Value, e.job_id};
            } else if constexpr (std::is_same_v<T, AggregateResult>) {
                return std::pair{Slot::Aggregate, e.job_id};
            } else {
                return std::nullopt;
            }
        },
        event);
}

bool event_matches_slot(JobSlots& slots, const WorkerEvent& event) {
    const auto slot = event_slot(event);
    // An empty slot differs from every job id, so a late or repeated event fails here.
    if (!slot || slots[slot->first] != slot->second) {
        return false;
    }
    slots[slot->first].reset();
    return true;
}

// The body keeps a reference to the runtime, which must outlive it.
JobBody job_connect_and_list(engine::config::ConnectionConfig config, base::Runtime& runtime, JobId job_id,
                             EventSender extra) {
    return [config = std::move(config), &runtime, job_id, extra = std::move(extra)](std::stop_token stop) -> WorkerEvent {
        auto opened = engine::db::connect(std::nullopt, config, stop, runtime);
        if (!opened) {
            return ConnectFailed{config.name, opened.error().text, job_id};
        }
        auto handle = std::make_shared<engine::db::DbConnection>(std::move(*opened));
        auto tables = engine::ops::list_tables(*handle, stop);
        // A listing cut short by an abort is not reported as a failure.
        if (!tables && !stop.stop_requested()) {
            extra.send(TablesLoaded{config.name, std::unexpected(tables.error())});
        }
        return Connected{config.name, tables ? std::move(*tables) : std::vector<engine::ops::TableGroup>{},
                         std::move(handle), job_id};
    };
}

JobBody job_run_sql(std::shared_ptr<engine::db::DbConnection> connection, std::string sql, TabId tab_id,
                    JobId job_id) {
    return [connection = std::move(connection), sql = std::move(sql), tab_id, job_id](std::stop_token stop) {
        const auto started = std::chrono::steady_clock::now();
        auto result = engine::ops::run_single_statement(1000, *connection, sql, stop);
        // Whole milliseconds, rounded down: 1.9 ms is stored as 1.
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        QueryOutcome outcome{tab_id, job_id, {}};
        outcome.results.push_back(
            StatementResult{std::move(result), static_cast<std::uint64_t>(elapsed.count()), sql});
        return WorkerEvent(std::move(outcome));
    };
}

}  // namespace ql::gui::worker
