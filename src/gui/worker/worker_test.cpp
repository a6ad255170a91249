/*
 * Checks the job frame without real threads or waiting where possible: FakeSpawner stores each
 * body until a test runs it by index, and the progress test supplies its own clock. This lets a
 * test abort a job before it starts, or finish one job while others are still pending. Events are
 * read back by draining the channel once the jobs have run. One test uses the real runtime, to
 * show that an exception crosses its thread as an event.
 */
#include "gui/worker/worker.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ql::gui::worker {
namespace {

// Keeps spawned jobs until the test runs them, like a runtime whose threads are all busy.
class FakeSpawner : public Spawner {
public:
    // An abort only raises the stop request; done stays false until run() has executed the body,
    // so an aborted task can still count as unfinished.
    struct FakeTask : Task {
        std::stop_source stop;
        bool done = false;
        void abort() override { stop.request_stop(); }
        [[nodiscard]] bool finished() const override { return done; }
    };
    TaskPtr spawn(std::function<void(std::stop_token)> body) override {
        auto task = std::make_shared<FakeTask>();
        // The position in jobs is the index run() takes, so tests depend on the order of their
        // spawn calls.
        jobs.emplace_back(task, std::move(body));
        return task;
    }
    void run(std::size_t i) {
        auto& [task, body] = jobs.at(i);
        // The token is taken from the task's own stop source, so an abort made before run() is
        // already visible to the body.
        body(task->stop.get_token());
        task->done = true;
    }
    std::vector<std::pair<std::shared_ptr<FakeTask>, std::function<void(std::stop_token)>>> jobs;
};

// Shaped as a FaultEvent result: the error text travels in the same event type that a successful
// count uses.
WorkerEvent count_error(TabId tab, JobId job, std::string text) {
    return RowCount{tab, job, std::unexpected(std::move(text))};
}

TEST(SpawnJob, SendsOneEventAndWakesEvenWhenTheJobFailsInside) {
    base::Channel<WorkerEvent> channel;
    FakeSpawner spawner;
    int wakes = 0;
    auto waker = [&] { ++wakes; };
    auto fault = [](std::string text) { return count_error(7, 3, std::move(text)); };
    spawn_job(spawner, channel.sender(), waker, [](std::stop_token) -> WorkerEvent {
        return RowCount{7, 2, 42U};
    }, fault);
    spawn_job(spawner, channel.sender(), waker, [](std::stop_token) -> WorkerEvent {
        throw std::runtime_error("état inattendu");
    }, fault);
    // An int is not a std::exception, so this reaches the catch-all handler and yields the fixed
    // text without a detail.
    spawn_job(spawner, channel.sender(), waker, [](std::stop_token) -> WorkerEvent { throw 5; }, fault);
    for (std::size_t i = 0; i < 3; ++i) {
        spawner.run(i);
    }
    auto events = channel.drain();
    ASSERT_EQ(events.size(), 3U);
    EXPECT_EQ(std::get<RowCount>(events[0]).result.value(), 42U);
    EXPECT_EQ(std::get<RowCount>(events[1]).result.error(), "Erreur interne : état inattendu");
    EXPECT_EQ(std::get<RowCount>(events[2]).result.error(), "Erreur interne");
    EXPECT_EQ(wakes, 3);
}

TEST(SpawnJob, AnAbortedJobSendsNothingButStillWakes) {
    base::Channel<WorkerEvent> channel;
    FakeSpawner spawner;
    int wakes = 0;
    bool saw_stop = false;
    auto task = spawn_job(spawner, channel.sender(), [&] { ++wakes; }, [&](std::stop_token stop) -> WorkerEvent {
        saw_stop = stop.stop_requested();
        return RowCount{1, 1, 0U};
    }, [](std::string text) { return count_error(1, 1, std::move(text)); });
    // Aborted before it runs: the body still executes and returns a count, but the send is
    // suppressed.
    task->abort();
    spawner.run(0);
    EXPECT_TRUE(saw_stop);  // the engine sees the stop and cancels on the server
    EXPECT_TRUE(channel.drain().empty());
    EXPECT_EQ(wakes, 1);
}

TEST(SpawnJob, RealRuntimeDeliversTheFaultEvent) {
    base::Runtime runtime;
    RuntimeSpawner spawner(runtime);
    base::Channel<WorkerEvent> channel;
    // An empty waker is allowed; spawn_job tests it before calling.
    auto task = spawn_job(spawner, channel.sender(), {}, [](std::stop_token) -> WorkerEvent {
        throw std::logic_error("x");
    }, [](std::string text) { return WorkerEvent(DdlText{4, 9, std::unexpected(std::move(text))}); });
    // The event is sent inside the spawned body, so once the task reports finished the channel
    // already holds it.
    while (!task->finished()) {
        std::this_thread::yield();
    }
    auto events = channel.drain();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(std::get<DdlText>(events[0]).job_id, 9U);
}

// Ids 5 and 6 are each tried in the other's slot first, to show that slot and job id must both
// match and that a mismatch leaves the slot filled.
TEST(Slots, AnEventIsAppliedOnlyToItsOwnSlotAndJob) {
    JobSlots slots;
    slots[Slot::Count] = 5;
    slots[Slot::Load] = 6;
    struct Case {
        WorkerEvent event;
        bool matches;
    };
    // Order matters: a matching event empties its slot, so its repeat is stale.
    const std::vector<Case> cases{
        {RowCount{1, 6, 0U}, false},                  // the load's id in the count slot
        {TablePage{1, 5, std::unexpected("e")}, false},  // the count's id in the load slot
        {SubmitDone{1, 5, 1U}, false},                // empty slot
        {RowCount{1, 5, 3U}, true},
        {RowCount{1, 5, 3U}, false},
        {TablePage{1, 6, std::unexpected("e")}, true},
        {Progress{6, 1, 2, "tables"}, false},         // no slot at all
    };
    for (const auto& c : cases) {
        EXPECT_EQ(event_matches_slot(slots, c.event), c.matches) << c.event.index();
    }
    // The NoSQL results share the slots of their SQL counterparts.
    JobSlots nosql;
    // Four slots with distinct ids; KeysPage and DocumentsPage both map to Load, so whichever
    // comes first with id 2 uses it up.
    nosql[Slot::Run] = 1;
    nosql[Slot::Load] = 2;
    nosql[Slot::Value] = 3;
    nosql[Slot::Aggregate] = 4;
    const std::vector<Case> nosql_cases{
        {AggregateResult{1, 2, std::unexpected("e")}, false},  // the load's id
        {NosqlOutcome{1, 1, {}, "db"}, true},
        {KeysPage{1, 2, std::unexpected("e")}, true},
        {DocumentsPage{1, 2, std::unexpected("e")}, false},  // the load slot was emptied
        {KeyValue{1, 3, "k", KeyGone{}}, true},
        {AggregateResult{1, 4, std::unexpected("e")}, true},
        {KeyTree{"r", 3, 0, std::unexpected("e")}, false},  // a job id but no tab
    };
    for (const auto& c : nosql_cases) {
        EXPECT_EQ(event_matches_slot(nosql, c.event), c.matches) << c.event.index();
    }
    // These events carry a job id but belong to no slot, so no tab is found for them.
    for (const auto& none : std::vector<WorkerEvent>{TableStructure{"pg", "t", 1, std::unexpected("e"), {}},
                                                     IndexList{"m", "d", "c", 1, std::unexpected("e")},
                                                     ImportDone{"pg", "t", 1, std::unexpected("e")}}) {
        EXPECT_EQ(event_tab_id(none), std::nullopt) << none.index();
    }
    EXPECT_EQ(event_tab_id(WorkerEvent(DdlText{8, 1, "x"})), 8U);
    EXPECT_EQ(event_tab_id(WorkerEvent(ConnectionTested{1, "ok"})), std::nullopt);
}

// Indexes into spawner.jobs follow the spawns: 0 is the count, 1 the first page, 2 the page that
// replaces it, 3 the other tab's run.
TEST(TabTasks, SlotsOfOneTabDoNotAbortEachOtherAndAbortEmptiesTheSlot) {
    FakeSpawner spawner;
    TabTasks tasks;
    JobSlots slots;
    auto noop = [](std::stop_token) {};
    auto count = spawner.spawn(noop);
    auto page = spawner.spawn(noop);
    tasks.track(1, Slot::Count, count);
    slots[Slot::Count] = 1;
    tasks.track(1, Slot::Load, page);
    slots[Slot::Load] = 2;
    EXPECT_FALSE(spawner.jobs[0].first->stop.stop_requested());

    // A newer page aborts only the older page.
    auto page2 = spawner.spawn(noop);
    tasks.track(1, Slot::Load, page2);
    EXPECT_TRUE(spawner.jobs[1].first->stop.stop_requested());
    EXPECT_FALSE(spawner.jobs[0].first->stop.stop_requested());

    // The count goes while the Load slot keeps its id 2: abort touches one slot of the tab.
    tasks.abort(1, Slot::Count, slots);
    EXPECT_TRUE(spawner.jobs[0].first->stop.stop_requested());
    EXPECT_FALSE(slots[Slot::Count].has_value());
    EXPECT_EQ(slots[Slot::Load], 2U);
    EXPECT_FALSE(tasks.has(1, Slot::Count));

    auto other_tab = spawner.spawn(noop);
    tasks.track(2, Slot::Run, other_tab);
    spawner.run(2);  // page2 finished: pruned, not aborted
    tasks.prune();
    EXPECT_FALSE(tasks.has(1, Slot::Load));
    EXPECT_FALSE(spawner.jobs[2].first->stop.stop_requested());
    // Job 3 has not run, so it is unfinished and receives the stop request.
    tasks.abort_tab(2);
    EXPECT_TRUE(spawner.jobs[3].first->stop.stop_requested());
    // Nothing is left: the count was aborted, the first page replaced, the second pruned, and the
    // other tab closed.
    EXPECT_EQ(tasks.size(), 0U);
}

TEST(ProgressReporter, ThrottlesBetweenFirstZeroAndFinalReports) {
    base::Channel<WorkerEvent> channel;
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(10);
    // The clock reads now by reference, so changing the variable moves the reporter's time.
    ProgressReporter reporter(channel.sender(), {}, 12, [&] { return now; });
    reporter.report(1, 100, "tables");   // first: sent
    now += std::chrono::milliseconds(10);
    reporter.report(2, 100, "tables");   // within 50 ms: skipped
    reporter.report(0, 100, "tables");   // zero: sent
    reporter.report(100, 100, "tables"); // final: sent
    // The last sent report was at 10.010 s, so this reaches 10.060 s. A gap of exactly 50 ms
    // passes because the reporter skips only shorter ones.
    now += std::chrono::milliseconds(50);
    reporter.report(3, 100, "tables");   // 50 ms later: sent
    // Now 10.040 s, earlier than the report just sent at 10.060 s.
    now -= std::chrono::milliseconds(20);
    reporter.report(4, 100, "tables");   // clock went back: skipped
    reporter.report(0, 0, "tables");     // nothing to do: sent
    std::vector<std::uint64_t> done;
    for (auto& e : channel.drain()) {
        const auto& p = std::get<Progress>(e);
        EXPECT_EQ(p.job_id, 12U);
        done.push_back(p.done);
    }
    // Of the seven reports, the ones with 2 and 4 done are missing; the rest arrive in the order
    // they were made.
    EXPECT_EQ(done, (std::vector<std::uint64_t>{1, 0, 100, 3, 0}));
}

}  // namespace
}  // namespace ql::gui::worker
