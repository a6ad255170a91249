// The frame every background job of the window runs in: spawning on the worker runtime,
// exactly one event per job (an error event when the job fails inside), progress
// reports, and the per-(tab, slot) task handles that let a tab cancel one kind of work
// without touching another.
#pragma once

#include "base/runtime.hpp"
#include "engine/config/config.hpp"
#include "gui/worker/events.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

namespace ql::gui::worker {

using EventSender = base::Channel<WorkerEvent>::Sender;
using Waker = std::function<void()>;

// A spawned job as the window sees it: it can be aborted and asked whether it ended.
class Task {
public:
    virtual ~Task() = default;
    virtual void abort() = 0;
    [[nodiscard]] virtual bool finished() const = 0;
};
using TaskPtr = std::shared_ptr<Task>;

class Spawner {
public:
    virtual ~Spawner() = default;
    virtual TaskPtr spawn(std::function<void(std::stop_token)> body) = 0;
};

// Spawns on the program's runtime; its stop token fires the engine's server-side cancel.
class RuntimeSpawner : public Spawner {
public:
    explicit RuntimeSpawner(base::Runtime& runtime) : runtime_(&runtime) {}
    TaskPtr spawn(std::function<void(std::stop_token)> body) override;

private:
    base::Runtime* runtime_;
};

using JobBody = std::function<WorkerEvent(std::stop_token)>;
// Builds the job's own event carrying an error text, for a job that failed inside.
using FaultEvent = std::function<WorkerEvent(std::string)>;

// Spawns `body`; its event (or, when the body throws, the event `fault` makes of the
// error) is sent unless the job was aborted, and the window is woken either way.
TaskPtr spawn_job(Spawner& spawner, EventSender sender, Waker waker, JobBody body, FaultEvent fault);

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Sends Progress at most once every 50 ms per job, and always for the first report, a
// report of 0 done and a report of done reaching total.
class ProgressReporter {
public:
    ProgressReporter(EventSender sender, Waker waker, JobId job_id, Clock clock = std::chrono::steady_clock::now);
    void report(std::uint64_t done, std::uint64_t total, const std::string& label);

private:
    EventSender sender_;
    Waker waker_;
    JobId job_id_;
    Clock clock_;
    std::optional<std::chrono::steady_clock::time_point> last_;
};

// The cancellable tasks of the tabs, one per (tab, slot): a count and a page of one tab,
// or a key list and a value, never abort each other.
class TabTasks {
public:
    // Aborts the task of that slot (if it still runs) and forgets it; empties the slot so
    // that the tab no longer waits for a result that will never come.
    void abort(TabId tab, Slot slot, JobSlots& slots);
    // Aborts every task of the tab (the tab is closing).
    void abort_tab(TabId tab);
    // Keeps the handle of a new task, aborting the one it replaces.
    void track(TabId tab, Slot slot, TaskPtr task);
    // Forgets finished tasks without aborting them.
    void prune();
    [[nodiscard]] std::size_t size() const { return tasks_.size(); }
    [[nodiscard]] bool has(TabId tab, Slot slot) const { return tasks_.contains({tab, slot}); }

private:
    std::map<std::pair<TabId, Slot>, TaskPtr> tasks_;
};

// Opens the saved connection and lists its tables: Connected, or ConnectFailed. A failed
// listing is reported first through `extra` (TablesLoaded) and the connection still opens.
JobBody job_connect_and_list(engine::config::ConnectionConfig config, base::Runtime& runtime, JobId job_id,
                             EventSender extra);
// Runs one SQL text on the connection, keeping at most 1000 rows: one QueryOutcome.
JobBody job_run_sql(std::shared_ptr<engine::db::DbConnection> connection, std::string sql, TabId tab_id,
                    JobId job_id);

}  // namespace ql::gui::worker
