/*
 * Drives the GUI's App without a window, through its public methods and fields, and checks what it
 * leaves behind: status line, tabs, job slots, dialogs, update status and saved data. The fixture
 * tests use storage held in memory, a spawner that runs work on the spot and a clock that moves
 * when a test moves it. Worker answers are built by hand and given to apply_event; a test first
 * sets the slot, attempt number or waiting mode that makes an answer current, since a stale one is
 * dropped. Dialog answers take two steps: dialog_outcome maps an action to an outcome, then
 * settle_modal applies it. Update checks and installs run on real threads, so their tests poll
 * drain_release_checks until the status moves on.
 */
#include "gui/app/app.hpp"
#include "gui/app/update.hpp"
#include "gui/app/value_cells.hpp"

#include "engine/config/folders.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ql::gui::app {
namespace {

using namespace std::chrono_literals;

// In-memory files; a load can be made to fail, and every save is recorded in order.
class MemoryStorage : public Storage {
public:
    // The loads take no lock, unlike the saves: tests fill the fields before the App is built,
    // when no background writer exists yet.
    std::expected<AppConfig, std::string> load_config() override {
        if (config_error) {
            return std::unexpected(*config_error);
        }
        return config;
    }
    // A save can come from a background writer or from the test's own thread, so the stored value
    // and its entry in saves change together under the mutex.
    std::expected<void, std::string> save_config(const AppConfig& c) override {
        std::lock_guard lock(mutex);
        config = c;
        saves.push_back("config");
        return {};
    }
    std::expected<QueryTabsState, std::string> load_consoles() override {
        if (consoles_error) {
            return std::unexpected(*consoles_error);
        }
        return consoles;
    }
    std::expected<void, std::string> save_consoles(const QueryTabsState& s) override {
        if (slow_consoles) {
            std::this_thread::sleep_for(30ms);
        }
        std::lock_guard lock(mutex);
        consoles = s;
        saves.push_back("consoles");
        return {};
    }
    std::expected<History, std::string> load_history() override {
        if (history_error) {
            return std::unexpected(*history_error);
        }
        return history;
    }
    std::expected<void, std::string> save_history(const History& h) override {
        std::lock_guard lock(mutex);
        history = h;
        saves.push_back("history");
        return {};
    }

    // Guards the stored values and saves while a write runs. Tests read those fields without it,
    // so a read belongs where no write can be under way: before one was started, or after a call
    // that waits for the writers.
    std::mutex mutex;
    AppConfig config;
    QueryTabsState consoles;
    History history;
    // Setting one makes the matching load fail with that text. The saves ignore these fields, so a
    // write that should have been held back still shows up in saves.
    std::optional<std::string> config_error, consoles_error, history_error;
    // One name per successful save, oldest first, so a test can check both the order of the writes
    // and how many there were.
    std::vector<std::string> saves;
    bool slow_consoles = false;
};

// Runs the body to its end before spawn returns, so a job spawned through it is over by the next
// line of the test and needs no waiting.
class InlineSpawner : public worker::Spawner {
public:
    // The body has already returned when a caller gets this handle, which is why finished is true
    // from the start and abort has nothing to stop.
    struct Done : worker::Task {
        void abort() override {}
        [[nodiscard]] bool finished() const override { return true; }
    };
    worker::TaskPtr spawn(std::function<void(std::stop_token)> body) override {
        // A default-made stop_token has no stop state: stop_requested stays false, so the body is
        // never told to stop early.
        body(std::stop_token{});
        return std::make_shared<Done>();
    }
};

// GoogleTest builds a new fixture for each test, so storage, clock and spawner never carry state
// from one test into the next. The suite names further down are aliases of this type.
struct Fixture : ::testing::Test {
    MemoryStorage storage;
    InlineSpawner spawner;
    // The App's whole view of time in these tests. The clock lambda in make reads this member at
    // each call, so adding to it takes effect at the next question the App asks.
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 100s;
    // Storage, spawner and clock all belong to the fixture and the lambda holds its address, so
    // the App must be gone before the fixture is. Holding it in a local of the test body ensures
    // that. Anything the App should load has to be in storage before this call.
    std::unique_ptr<App> make() {
        return std::make_unique<App>(storage, spawner, nullptr, [this] { return now; });
    }
};

// A connection with just a name; the other settings keep their defaults, and a test changes those
// it cares about.
engine::config::ConnectionConfig saved(std::string name) {
    engine::config::ConnectionConfig c;
    c.name = std::move(name);
    return c;
}

using Start = Fixture;

// Of the three saved consoles, "a" has neither text nor connection and is dropped. "b" stays for
// its connection alone and "c" for its text alone. Both wait in pending_consoles instead of
// becoming tabs, as nothing is connected yet.
TEST_F(Start, SavedConsolesWithoutTextAndConnectionAreDroppedAndThemeIsRead) {
    storage.config.theme = "dark";
    // The values are, in order, name, text, cursor position, modified flag, connection and
    // database scope.
    storage.consoles.tabs = {QueryTab{"a", "", 0, false, std::nullopt, std::nullopt},
                             QueryTab{"b", "", 0, false, "pg", std::nullopt},
                             QueryTab{"c", "select 1", 0, false, std::nullopt, std::nullopt}};
    auto app = make();
    ASSERT_EQ(app->pending_consoles.size(), 2U);
    EXPECT_EQ(app->pending_consoles[0].name, "b");
    EXPECT_EQ(app->pending_consoles[1].name, "c");
    EXPECT_EQ(app->theme, Theme::Dark);
    EXPECT_EQ(app->status_text, "Prêt");
}

// A file that failed to load must survive the run: reported, and never written over by
// the empty state the window fell back to.
TEST_F(Start, AFileThatFailedToLoadIsReportedAndNeverOverwritten) {
    struct Case {
        // A pointer to member lets one loop fail a different load in each case while the rest of
        // the scenario stays the same.
        std::optional<std::string> MemoryStorage::*error;
        std::string status;
        std::string kept;  // the save that must not happen
    };
    const std::vector<Case> cases{
        {&MemoryStorage::config_error, "Lecture de la configuration impossible : bad toml", "config"},
        {&MemoryStorage::consoles_error, "Lecture des consoles impossible : bad toml", "consoles"},
        {&MemoryStorage::history_error, "Lecture de l'historique impossible : bad toml", "history"},
    };
    for (const auto& c : cases) {
        // Storage, spawner and clock are made afresh for each case, so saves holds what this one
        // App wrote and the fixture's own storage stays out of it.
        MemoryStorage files;
        files.*(c.error) = "bad toml";
        InlineSpawner inline_spawner;
        auto clock_now = now;
        // Held in an optional so the App can be destroyed inside the loop, before saves is read.
        std::optional<App> app;
        app.emplace(files, inline_spawner, nullptr, [&] { return clock_now; });
        EXPECT_EQ(app->status_text, c.status);
        EXPECT_EQ(app->status_kind, StatusKind::Error);

        app->add_console("pg", "Console", "select 1");
        // A modified console gives autosave something to write. The calls below then try each road
        // to storage: the first autosave starts the delay, the second comes after it has run out,
        // cycle_theme saves the configuration, and persist_on_close writes at the end.
        app->tabs.back().console()->modified = true;
        (void)app->autosave();
        // Longer than the two seconds autosave waits after a change, so the next call is due to
        // write.
        clock_now += 3s;
        (void)app->autosave();
        app->cycle_theme();
        app->persist_on_close();
        app.reset();  // waits for the background writers
        for (const auto& s : files.saves) {
            EXPECT_NE(s, c.kept) << c.status;
        }
        // Guards against an empty pass: an App that stopped saving altogether would also satisfy
        // the loop above.
        EXPECT_FALSE(files.saves.empty());  // the other files are still written
    }
}

TEST_F(Start, AConfigThatFailedToLoadMakesTheThemeButtonReportInsteadOfSaving) {
    storage.config_error = "bad";
    auto app = make();
    app->cycle_theme();
    EXPECT_EQ(app->status_kind, StatusKind::Error);
    // With a start position of 0, rfind can match at the very beginning only, so this is a prefix
    // test that leaves the rest of the message free.
    EXPECT_EQ(app->status_text.rfind("Impossible d'enregistrer la configuration : config.toml n'a pas pu", 0), 0U);
    EXPECT_TRUE(storage.saves.empty());
}

using Persistence = Fixture;

TEST_F(Persistence, CloseWritesConsolesHistoryThenConfigOnce) {
    // This console belongs to a connection that is never opened here, so it stays pending. It must
    // still be written on close, or a run that did not open "other" would lose its text.
    storage.consoles.tabs = {QueryTab{"kept", "select 2", 3, true, "other", std::nullopt}};
    auto app = make();
    app->add_console("pg", "Console 1", "select 1");
    app->cycle_theme();  // dark, saved once
    // Forgets the save made by cycle_theme, so the list below holds the writes of the close alone.
    storage.saves.clear();
    app->persist_on_close();
    // The window can ask to close more than once. The second call must add nothing, which is why
    // the expected list has three names and not six.
    app->persist_on_close();
    EXPECT_EQ(storage.saves, (std::vector<std::string>{"consoles", "history", "config"}));
    ASSERT_EQ(storage.consoles.tabs.size(), 2U);
    // Open tabs are written ahead of pending consoles. The cursor is 8 because add_console leaves
    // it at the end of the text and "select 1" has eight characters.
    EXPECT_EQ(storage.consoles.tabs[0], (QueryTab{"Console 1", "select 1", 8, false, "pg", std::nullopt}));
    EXPECT_EQ(storage.consoles.tabs[1].name, "kept");
    // The flag loaded from the file is written back as it was for a console that was never opened.
    EXPECT_TRUE(storage.consoles.tabs[1].is_modified);
    EXPECT_EQ(storage.consoles.active_tab, 0U);
    EXPECT_EQ(storage.config.theme, "dark");
}

// Nothing is stored at first, which stands for the system theme. The cycle then runs dark, light,
// system, and the last step clears the stored value rather than writing a name for it.
TEST_F(Persistence, ThemeButtonCyclesAndSavesEachTime) {
    auto app = make();
    EXPECT_EQ(app->cycle_theme(), Theme::Dark);
    EXPECT_EQ(storage.config.theme, "dark");
    EXPECT_EQ(app->cycle_theme(), Theme::Light);
    EXPECT_EQ(storage.config.theme, "light");
    EXPECT_EQ(app->cycle_theme(), Theme::System);
    EXPECT_EQ(storage.config.theme, std::nullopt);
    // One save per press: three calls, three entries, the return to the system theme included.
    EXPECT_EQ(storage.saves.size(), 3U);
}

// Autosave returns the seconds left to wait, or nothing when no delay is running. Counting from
// the first change: typing at 0 s gives 2.0, more typing at 1.5 s gives 2.0 again, 3.4 s leaves
// 0.1, and at 3.5 s the write starts and nothing is returned.
TEST_F(Persistence, ConsolesAreSavedTwoSecondsAfterTheLastChange) {
    auto app = make();
    app->add_console("pg", "Console 1", "");
    // Stands for one burst of typing: the text grows and modified is raised. Calling autosave
    // without it lets the delay run down.
    auto type = [&](const std::string& text) {
        app->tabs[0].console()->text += text;
        app->tabs[0].console()->modified = true;
    };
    type("sel");
    EXPECT_EQ(app->autosave(), 2.0);
    now += 1500ms;
    type("ect");  // the burst goes on: the delay starts again
    EXPECT_EQ(app->autosave(), 2.0);
    now += 1900ms;
    auto wait = app->autosave();
    ASSERT_TRUE(wait.has_value());
    // Compared with a tolerance because the remainder comes from subtracting times turned into
    // floating point, and 2.0 minus 1.9 is not exactly 0.1 there.
    EXPECT_NEAR(*wait, 0.1, 1e-9);
    // With a tenth of a second still to go, nothing may have been written, so reading saves
    // without the lock cannot meet a writer.
    EXPECT_TRUE(storage.saves.empty());
    now += 100ms;
    EXPECT_EQ(app->autosave(), std::nullopt);
    (void)app->save_consoles();  // waits for the background write first
    // A lower bound, since the explicit save_consoles may add a write of its own to the one
    // autosave started.
    ASSERT_GE(storage.saves.size(), 1U);
    EXPECT_EQ(storage.consoles.tabs.at(0).query, "select");
    EXPECT_EQ(app->autosave(), std::nullopt);  // nothing left to do
}

// The first payload is taken at once and its write is held at the gate. Payloads 2 to 10 arrive
// meanwhile, each replacing the one still waiting, so once the gate opens just 10 is left to write
// and the result is {1, 10}.
TEST(BackgroundWriter, PostsDuringAWriteCoalesceIntoTheLast) {
    std::mutex m;
    std::vector<int> written;
    // The gate that keeps a write in progress. It is atomic because the writer's thread polls it
    // while the test's thread sets it.
    std::atomic<bool> release{false};
    BackgroundWriter<int> writer([&](const int& v) {
        while (!release.load()) {
            std::this_thread::sleep_for(1ms);
        }
        // The vector is filled on the writer's thread; the test reads it after wait_idle, when no
        // write is running.
        std::lock_guard lock(m);
        written.push_back(v);
    });
    writer.wait_idle();  // idle: returns at once
    for (int i = 1; i <= 10; ++i) {
        writer.post(i);
        // Without this pause the thread might not have picked up 1 before 2 replaces it, and 1
        // would then never be written.
        if (i == 1) {
            std::this_thread::sleep_for(20ms);  // the thread has taken the first payload
        }
    }
    release = true;
    // Must cover the write in progress and the payload waiting behind it. Returning after the
    // first alone would leave 10 missing from the list.
    writer.wait_idle();
    EXPECT_EQ(written, (std::vector<int>{1, 10}));
}

using Events = Fixture;

// Entries are keyed by job number, and the latest to start or report goes to the end. After the
// three starts the order is 5, 4; the reports of 5, 4 and 5 make it 4, 5, then 5, 4, then 4, 5.
TEST_F(Events, ProgressIsOneEntryPerJobAndEndsWithItsTransfer) {
    auto app = make();
    app->start_progress(4, 10, "tables");
    app->start_progress(5, 3, "clés");
    app->start_progress(4, 12, "tables");  // replaced, moved to the end
    // The entry was made again and not merged: the count is back to 0 and the total is the new 12,
    // not 10.
    EXPECT_EQ(app->progress.back(), (ProgressEntry{4, 0, 12, "tables"}));
    app->apply_event(worker::Progress{5, 2, 3, "clés"});
    app->apply_event(worker::Progress{4, 1, 12, "tables"});
    app->apply_event(worker::Progress{5, 3, 3, "clés"});  // the job that reported last is shown
    ASSERT_EQ(app->progress.size(), 2U);
    EXPECT_EQ(app->progress[0], (ProgressEntry{4, 1, 12, "tables"}));
    EXPECT_EQ(app->progress[1], (ProgressEntry{5, 3, 3, "clés"}));
    // Carries job 5, so it removes that entry and leaves job 4 alone, though job 5 was the one at
    // the end.
    app->apply_event(worker::TransferDone{"pg", "Export", 5, worker::TransferSummary{{}, 2, 2, 40}});
    ASSERT_EQ(app->progress.size(), 1U);
    EXPECT_EQ(app->status_text, "Export (pg) : 2/2 table(s), 40 ligne(s)");
    EXPECT_EQ(app->status_kind, StatusKind::Success);
    // A failed transfer ends its entry as well; otherwise its progress would stay on screen for
    // good.
    app->apply_event(worker::TransferDone{"pg", "Vidage", 4, std::unexpected("refusé")});
    EXPECT_TRUE(app->progress.empty());
    EXPECT_EQ(app->status_kind, StatusKind::Error);
}

// An import whose rows mostly failed names every refused row, though it kept only the
// first texts.
TEST_F(Events, ImportCountsEveryRefusedRow) {
    auto app = make();
    engine::services::ImportSummary summary{5000, 0, 0, {"Row 2: trop long"}};
    // The summary holds one text but 5000 failures. The number in the status must come from this
    // counter, as counting the texts would report a single error.
    summary.failed = 5000;
    const JobId job = app->next_job_id();
    app->start_progress(job, 0, "lignes");
    app->apply_event(worker::ImportDone{"pg", "items", job, summary});
    EXPECT_EQ(app->status_text, "items : 5000 erreur(s), première : Row 2: trop long");
    EXPECT_EQ(app->status_kind, StatusKind::Error);
}

TEST_F(Events, TransferImportAndTransactionOutcomesSayWhatHappened) {
    auto app = make();
    using engine::services::ImportSummary;
    // One event with the status line and the kind of status it must leave. The job number written
    // in the event is a placeholder the loop replaces.
    struct Case {
        worker::WorkerEvent event;
        std::string status;
        StatusKind kind;
    };
    std::vector<Case> cases;
    // Errors decide the wording: with two error texts the status counts them and quotes the first,
    // and the table and row counts are left out.
    cases.push_back({worker::TransferDone{"pg", "Import", 1, worker::TransferSummary{{"t2: refusé", "t3: vide"}, 3, 1, 9}},
                     "Import (pg) : 2 erreur(s), première : t2: refusé", StatusKind::Error});
    cases.push_back({worker::TransferDone{"pg", "Vidage", 1, worker::TransferSummary{{}, 1, 1, 0}},
                     "Vidage (pg) : 1/1 table(s), 0 ligne(s)", StatusKind::Success});
    // The event names the table in its quoted SQL form; the status shows it without the quotes, as
    // public.items.
    cases.push_back({worker::ImportDone{"pg", "\"public\".\"items\"", 1, ImportSummary{3, 0, 3, {}}},
                     "public.items : 3 insérée(s), 0 mise(s) à jour", StatusKind::Success});
    cases.push_back({worker::ImportDone{"pg", "items", 1, ImportSummary{2, 0, 1, {"Row 3: trop long"}}},
                     "items : 1 erreur(s), première : Row 3: trop long", StatusKind::Error});
    cases.push_back({worker::ImportDone{"pg", "items", 1, std::unexpected("fichier illisible")},
                     "items : fichier illisible", StatusKind::Error});
    cases.push_back({worker::ExportDone{0, std::unexpected("disque plein")}, "Export impossible : disque plein",
                     StatusKind::Error});
    cases.push_back({worker::ManualTxStarted{"pg", std::unexpected("refusé")}, "pg : mode manuel impossible : refusé",
                     StatusKind::Error});
    for (auto& c : cases) {
        // Each case gets a new job with a progress entry, since an export answer for a job without
        // one is ignored.
        const JobId job = app->next_job_id();
        app->start_progress(job, 1, "tables");
        // Puts the number of the job just started into the event, whichever type the variant
        // holds.
        std::visit(
            [&](auto& e) {
                // Not each event type has a job_id: the transaction one goes by connection name.
                // The requires test is settled per type at compile time, so such an event passes
                // through unchanged instead of failing to build.
                if constexpr (requires { e.job_id; }) {
                    e.job_id = job;
                }
            },
            c.event);
        app->apply_event(std::move(c.event));
        EXPECT_EQ(app->status_text, c.status);
        EXPECT_EQ(app->status_kind, c.kind) << c.status;
    }

    // A failed start leaves a connection waiting for it in automatic mode.
    app->connections["pg"].tx_mode = TxMode::Starting;
    app->apply_event(worker::ManualTxStarted{"pg", std::unexpected("refusé")});
    // Left in Starting, the connection would go on waiting for an answer that has already come.
    EXPECT_EQ(app->connections["pg"].tx_mode, TxMode::Automatic);
}

// An answer is matched by job number. Two tests are started, so the first number is stale: its
// answer is dropped, while the second answer is stored and clears pending_test.
TEST_F(Events, TestAndExportResultsApplyOnlyToTheJobThatAsked) {
    auto app = make();
    const JobId first = app->start_connection_test(nullptr);
    const JobId second = app->start_connection_test(nullptr);  // the form was reopened
    app->apply_event(worker::ConnectionTested{first, "ancien"});
    EXPECT_EQ(app->last_test_result, std::nullopt);
    app->apply_event(worker::ConnectionTested{second, std::unexpected("refusée")});
    // The result is one text for both outcomes; a failure's message is stored in the same place a
    // success's would be.
    EXPECT_EQ(app->last_test_result, "refusée");
    EXPECT_FALSE(app->pending_test.has_value());

    // No progress entry was ever started for job 99, so its export was not asked for in this run
    // and the status stays as it was.
    app->apply_event(worker::ExportDone{99, worker::ExportWritten{3, "/tmp/x.csv"}});
    EXPECT_EQ(app->status_text, "Prêt");
    const JobId exp = app->next_job_id();
    // This entry marks the export as awaited; without it the event below would be dropped like the
    // one for job 99.
    app->start_progress(exp, 1, "lignes");
    app->apply_event(worker::ExportDone{exp, worker::ExportWritten{3, "/tmp/x.csv"}});
    EXPECT_EQ(app->status_text, "3 ligne(s) exportée(s) vers /tmp/x.csv");
}

TEST_F(Events, TabResultsNeedTheirSlotAndASubmitOfAClosedTabStillReports) {
    auto app = make();
    const TabId tab = app->add_console("pg", "C", "select 1");
    // A slot holds the number of the job the tab is waiting for. An outcome carrying another
    // number is older or foreign and must leave the slot alone.
    app->tabs[0].slots[worker::Slot::Run] = 7;
    app->apply_event(worker::QueryOutcome{tab, 6, {}});  // an older run
    EXPECT_EQ(app->tabs[0].slots[worker::Slot::Run], 7U);
    app->apply_event(worker::QueryOutcome{tab, 7, {}});
    // The matching outcome empties the slot, so the tab counts as idle and a repeat of the same
    // answer finds nothing waiting.
    EXPECT_FALSE(app->tabs[0].slots[worker::Slot::Run].has_value());

    app->close_tab(0);
    // No tab is left to show this, but the refused write concerns data in the database, so it goes
    // to the status line rather than being dropped with the tab.
    app->apply_event(worker::SubmitDone{tab, 8, std::unexpected("violation de contrainte")});
    EXPECT_EQ(app->status_text, "violation de contrainte");
}

TEST_F(Events, AWriteWhoseSlotMovedOnStillReports) {
    auto app = make();
    const TabId tab = app->add_console("pg", "C", "");
    app->tabs[0].slots[worker::Slot::Submit] = 9;  // a later save of the same tab
    // Job 8 is not the one in the slot, yet its two changes were written. The user is told so,
    // unlike with an outdated query result.
    app->apply_event(worker::SubmitDone{tab, 8, std::uint64_t{2}});
    EXPECT_EQ(app->status_text, "2 modification(s) enregistrée(s)");
    EXPECT_EQ(app->tabs[0].slots[worker::Slot::Submit], 9U);  // still waiting for its own
    // The same holds for a failure, whose message tells how far the write got before it stopped.
    app->apply_event(worker::SubmitDone{tab, 7, std::unexpected(std::string("1 appliquée(s), échec : refus"))});
    EXPECT_EQ(app->status_text, "1 appliquée(s), échec : refus");
}

TEST_F(Events, ForeignKeyRowsReachOnlyTheLoadingStepOfTheirJobAndConnection) {
    auto app = make();
    // A step waiting for the rows of one job. Its state is untouched here, and the first check
    // below relies on it starting out as Loading.
    const auto step = [](worker::JobId job) {
        fk::FkStep s;
        s.job_id = job;
        s.request.label = "public.customers";
        return s;
    };
    fk::add_preview_step(app->value_panel.fk_preview, fk::ValueCellKey{0, 0, 1, 1, 0}, "pg", "orders", step(5));
    engine::records::QueryResult two;
    two.columns = {{"id", "int4"}};
    two.rows.append_row(std::vector<std::string_view>{"7"});
    // A second row on purpose: the several flag of the loaded step is meant to tell one match from
    // many.
    two.rows.append_row(std::vector<std::string_view>{"8"});

    // Job number and connection must both match. This event has the right number with the wrong
    // connection, the next one the reverse, and neither may touch the step.
    app->apply_event(worker::FkRows{5, "other", two});  // another connection's answer
    app->apply_event(worker::FkRows{4, "pg", two});     // an older job
    EXPECT_TRUE(std::holds_alternative<fk::step::Loading>(app->value_panel.fk_preview->steps[0].state));

    app->apply_event(worker::FkRows{5, "pg", two});
    const auto* loaded = std::get_if<fk::step::Loaded>(&app->value_panel.fk_preview->steps[0].state);
    ASSERT_NE(loaded, nullptr);
    EXPECT_TRUE(loaded->several);

    // A step answered once stays as it is; a failure is shown as its message.
    app->apply_event(worker::FkRows{5, "pg", std::unexpected(std::string("late"))});
    EXPECT_TRUE(std::holds_alternative<fk::step::Loaded>(app->value_panel.fk_preview->steps[0].state));
    // The preview itself is the origin here, so the new step is added after the first one instead
    // of starting a new chain. That is why the result is read from steps[1].
    fk::add_preview_step(app->value_panel.fk_preview, fk::PreviewItself{}, "pg", "", step(6));
    app->apply_event(worker::FkRows{6, "pg", std::unexpected(std::string("no such table"))});
    const auto* failed = std::get_if<fk::step::Failed>(&app->value_panel.fk_preview->steps[1].state);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->message, "no such table");
    app->apply_event(worker::FkRows{7, "pg", engine::records::QueryResult{}});
    EXPECT_EQ(app->value_panel.fk_preview->steps.size(), 2U) << "an answer no step waits for is dropped";
}

TEST_F(Events, AStartedTransactionGoesToTheConnectionWaitingForItElseIsRolledBack) {
    auto app = make();
    // Makes a transaction on its own SQLite connection. The status triple is statement count, open
    // flag and failed flag, so no statement has to be run to make it look used.
    auto make_tx = [] {
        engine::db::DbConnection shared(engine::db::DbConnection::Sqlite{});
        auto tx = std::make_shared<engine::ops::ManualTransaction>(engine::db::DbConnection(engine::db::DbConnection::Sqlite{}),
                                                                   shared, engine::db::ConnectCounter{});
        tx->status().store({3, true, false});  // stands for a transaction left open
        return tx;
    };
    app->connections["waiting"].tx_mode = TxMode::Starting;
    // This connection was waiting once and has gone back to automatic mode. A transaction that
    // arrives now has no owner.
    app->connections["gave_up"].tx_mode = TxMode::Automatic;

    auto taken = make_tx();
    app->apply_event(worker::ManualTxStarted{"waiting", taken});
    EXPECT_EQ(app->connections["waiting"].tx_mode, TxMode::Manual);
    // The connection must hold the very object that was started, not another one: the pointers are
    // compared.
    EXPECT_EQ(app->connections["waiting"].tx_connection, taken);
    EXPECT_TRUE(taken->status().load().open);

    // Two ways to have no owner: "gave_up" is known but no longer waiting, and "closed" is not
    // among the connections at all. In both cases the transaction has to end rather than keep its
    // locks on the server.
    for (const std::string name : {"gave_up", "closed"}) {
        auto orphan = make_tx();
        app->apply_event(worker::ManualTxStarted{name, orphan});
        EXPECT_FALSE(orphan->status().load().open) << name;  // handed to the rollback
        // Indexing adds an empty entry for "closed" to the map, so this lookup comes after the
        // event has been applied.
        EXPECT_FALSE(app->connections[name].tx_connection) << name;
    }

    app->connections["failing"].tx_mode = TxMode::Starting;
    app->apply_event(worker::ManualTxStarted{"failing", std::unexpected("trop de connexions")});
    EXPECT_EQ(app->connections["failing"].tx_mode, TxMode::Automatic);
    EXPECT_EQ(app->status_text, "failing : mode manuel impossible : trop de connexions");

    // An import ends its progress entry like a transfer.
    app->start_progress(12, 100, "lignes");
    app->apply_event(worker::ImportDone{"pg", "t", 12, std::unexpected("fichier illisible")});
    EXPECT_TRUE(app->progress.empty());
    EXPECT_EQ(app->status_text, "t : fichier illisible");
}

// Two jobs of the same tab run at once, each in its own slot. Aborting the run must not stop the
// count, whose number 4 stays in place.
TEST_F(Events, AbortingAJobEmptiesItsSlot) {
    auto app = make();
    const TabId tab = app->add_console("pg", "C", "");
    app->tabs[0].slots[worker::Slot::Run] = 3;
    app->tabs[0].slots[worker::Slot::Count] = 4;
    app->abort_tab_job(tab, worker::Slot::Run);
    EXPECT_FALSE(app->tabs[0].slots[worker::Slot::Run].has_value());
    EXPECT_EQ(app->tabs[0].slots[worker::Slot::Count], 4U);
}

TEST_F(Events, ConnectionAnswersAfterACancelAreDropped) {
    storage.config.connections = {saved("b"), saved("a")};
    auto app = make();
    app->connecting.insert("a");
    // An answer is accepted when its name is in connecting and its attempt number equals the one
    // stored here, so tests set both by hand.
    app->connect_attempts["a"] = 1;
    app->apply_event(worker::ConnectFailed{"b", "refusée", 1});  // never asked
    EXPECT_TRUE(app->connection_errors.empty());
    app->abort_connect("a");
    // The attempt number is still the right one, but the cancel took the name out of connecting,
    // so the connection is not opened.
    app->apply_event(worker::Connected{"a", {}, nullptr, 1});
    EXPECT_TRUE(app->connections.empty());

    app->connecting.insert("b");
    app->connecting.insert("a");
    app->connect_attempts = {{"a", 2}, {"b", 3}};
    app->apply_event(worker::Connected{"b", {}, nullptr, 3});
    app->apply_event(worker::Connected{"a", {}, nullptr, 2});
    EXPECT_TRUE(app->connecting.empty());
    EXPECT_EQ(app->active_tab_connection(), "a");  // no tab: smallest name
    // "gone" has a tab but no open connection, so it cannot be the active connection and the
    // choice falls back to the open ones.
    app->add_console("gone", "C", "");
    EXPECT_EQ(app->active_tab_connection(), "a");
    app->add_console("b", "C", "");
    EXPECT_EQ(app->active_tab_connection(), "b");
    // Each of the two connections opened an empty console when it was established, so the tab at
    // index 2 is the one for "gone". Running it is refused with a message.
    EXPECT_FALSE(app->run_console(app->tabs[2].id));
    EXPECT_EQ(app->status_text, "gone n'est pas connectée");
}

TEST_F(Events, SavedConsolesComeBackWithTheirConnectionAndTheirDatabase) {
    auto mongo = saved("m");
    mongo.db_type = engine::config::DbType::MongoDB;
    mongo.database = "shop";
    storage.config.connections = {mongo, saved("pg")};
    // One console per way back: with its own database, without one, without a connection, and with
    // a connection that is not opened first.
    storage.consoles.tabs = {QueryTab{"Scoped", "db.a.find()", 3, false, "m", "sales"},
                             QueryTab{"Plain", "db.b.find()", 0, false, "m", std::nullopt},
                             QueryTab{"Free", "select 1", 0, false, std::nullopt, std::nullopt},
                             QueryTab{"Other", "select 2", 0, false, "pg", "dropped"}};
    auto app = make();
    // The event below is accepted only if the App is waiting for this attempt, which connect would
    // normally have arranged.
    app->connecting.insert("m");
    app->connect_attempts["m"] = 1;
    app->apply_event(worker::Connected{"m", {}, nullptr, 1});
    // Three of the four consoles become tabs: the two of "m" and the one without a connection.
    // "Other" stays pending until "pg" opens.
    ASSERT_EQ(app->tabs.size(), 3U);
    EXPECT_EQ(app->tabs[0].title, "Scoped");
    EXPECT_EQ(app->tabs[0].console()->nosql_scope, "sales");
    EXPECT_EQ(app->tabs[0].console()->cursor, 3U);
    EXPECT_EQ(app->tabs[1].console()->nosql_scope, "shop");  // the connection's database
    // A console saved without a connection would otherwise have no moment at which to come back.
    // It then takes this connection's database as well.
    EXPECT_EQ(app->tabs[2].title, "Free");  // the first connection takes the consoles of none
    EXPECT_EQ(app->tabs[2].console()->nosql_scope, "shop");
    ASSERT_EQ(app->pending_consoles.size(), 1U);
    EXPECT_EQ(app->pending_consoles[0].name, "Other");
    // A new console starts in the connection's database.
    app->open_console_tab("m", "");
    EXPECT_EQ(app->tabs.back().console()->nosql_scope, "shop");
    // The three restored tabs are already there, so the new console gets the number 4.
    EXPECT_EQ(app->tabs.back().title, "Console 4");
    // A SQL console has no database of its own, whatever the file said.
    app->connecting.insert("pg");
    app->connect_attempts["pg"] = 2;
    app->apply_event(worker::Connected{"pg", {}, nullptr, 2});
    EXPECT_EQ(app->tabs.back().title, "Other");
    // The file gave this console the database "dropped", but "pg" is not a MongoDB connection, so
    // the value is cleared on restoring.
    EXPECT_EQ(app->tabs.back().console()->nosql_scope, std::nullopt);
    app->persist_on_close();
    // Three restored for "m", one opened by hand and "Other" make five. No empty console was added
    // for "pg", since it had one to restore.
    ASSERT_EQ(storage.consoles.tabs.size(), 5U);
    EXPECT_EQ(storage.consoles.tabs[0].nosql_scope, "sales");
    EXPECT_EQ(storage.consoles.tabs[4].name, "Other");
}

// The new index is the active one plus the steps, wrapped to the number of tabs, and the steps are
// used up by the call.
TEST_F(Events, TabCyclingWrapsBothWays) {
    auto app = make();
    struct Case {
        int tabs;
        std::size_t active;
        std::int64_t steps;
        std::size_t expected;
    };
    // Worked through: 0 + 3 over 2 tabs is 1, 0 - 1 over 5 tabs is 4, 2 + 1 over 3 tabs is 0, and
    // no steps leave 1 as it is. The negative case needs care, because the remainder in C++ keeps
    // the sign.
    for (const auto& c : std::vector<Case>{{2, 0, 3, 1}, {5, 0, -1, 4}, {3, 2, 1, 0}, {3, 1, 0, 1}}) {
        app->tabs.clear();
        for (int i = 0; i < c.tabs; ++i) {
            app->add_console("pg", "C", "");
        }
        // Set after the tabs are added, because adding a console can change which tab is active.
        app->active = c.active;
        app->tab_cycle_steps = c.steps;
        app->apply_tab_cycle();
        EXPECT_EQ(app->active, c.expected);
        EXPECT_EQ(app->tab_cycle_steps, 0);
    }
    app->tabs.clear();
    // Steps collected while no tab is open must not be kept, or the first tab opened later would
    // be cycled away from at once. Nor is there a count to wrap by.
    app->tab_cycle_steps = 4;
    app->apply_tab_cycle();  // no tab: the steps are dropped
    EXPECT_EQ(app->tab_cycle_steps, 0);
}

}  // namespace
}  // namespace ql::gui::app

namespace ql::gui::app {
namespace {

using SignIn = Fixture;

TEST_F(SignIn, PromptsKeepOneAddressPerConnectionAndTheLastNotice) {
    auto app = make();
    // The sender puts messages in a queue and changes nothing in the App by itself. They take
    // effect, in the order sent, when drain_sign_ins runs.
    auto sender = app->sign_in_sender();
    sender.send(engine::db::SignInStarted{"az", "https://login/1"});
    // A second prompt for the same connection replaces the address, as the first one belongs to a
    // flow that was started over.
    sender.send(engine::db::SignInStarted{"az", "https://login/2"});
    sender.send(engine::db::SignInStarted{"b", "https://login/b"});
    sender.send(engine::db::SignInFinished{"b"});
    sender.send(engine::db::SignInFinished{"nobody"});  // nothing to remove
    sender.send(engine::db::SignInNotice{"az", "premier"});
    // One notice is kept, not a list, so this one overwrites "premier".
    sender.send(engine::db::SignInNotice{"az", "jeton renouvelé"});
    app->drain_sign_ins();
    EXPECT_EQ(app->pending_sign_ins, (std::map<std::string, std::string>{{"az", "https://login/2"}}));
    EXPECT_EQ(app->deferred_sign_in_notice, "jeton renouvelé");

    // The notice waits while an attempt runs, then becomes the status line.
    app->connecting.insert("az");
    app->show_deferred_sign_in_notice();
    // While "az" is connecting, the status line is left alone and the notice is kept for later.
    EXPECT_EQ(app->status_text, "Prêt");
    app->connecting.clear();
    app->show_deferred_sign_in_notice();
    EXPECT_EQ(app->status_text, "jeton renouvelé");
    // Shown once: the notice is cleared when it reaches the status line, so a later call cannot
    // bring it back.
    EXPECT_FALSE(app->deferred_sign_in_notice.has_value());
}

TEST_F(SignIn, CancelStopsTheAttemptAndDropsItsLateAnswer) {
    storage.config.connections = {saved("az")};
    auto app = make();
    app->connecting.insert("az");
    app->pending_sign_ins["az"] = "https://login";
    // The permission is per connection: "az" has both an attempt and a prompt, "other" has
    // neither.
    EXPECT_TRUE(app->sign_in_cancel_allowed("az"));
    EXPECT_FALSE(app->sign_in_cancel_allowed("other"));
    app->cancel_sign_in("az");
    EXPECT_TRUE(app->pending_sign_ins.empty());
    EXPECT_TRUE(app->connecting.empty());
    EXPECT_EQ(app->status_text, "Connexion annulée");
    // A sign-in finished in the browser after the cancel can still produce this answer. With
    // connecting empty it has nothing to match, so no connection is opened.
    app->apply_event(worker::Connected{"az", {}, nullptr});
    EXPECT_TRUE(app->connections.empty());
}

}  // namespace
}  // namespace ql::gui::app

namespace ql::gui::app {
namespace {

using Lookups = Fixture;

// The handle decides what statements run on. In manual mode it is the transaction, so they become
// part of it; in the other two modes, even while a transaction is starting, it is the shared
// connection.
TEST_F(Lookups, ConnectionHandleFollowsTheTransactionModeAndLookupsBumpTheRevision) {
    auto app = make();
    auto shared = std::make_shared<engine::db::DbConnection>(engine::db::DbConnection::Sqlite{});
    auto tx = std::make_shared<engine::ops::ManualTransaction>(engine::db::DbConnection(engine::db::DbConnection::Sqlite{}),
                                                               *shared, engine::db::ConnectCounter{});
    app->connections["pg"].engine = shared;

    using Shared = std::shared_ptr<engine::db::DbConnection>;
    using Manual = std::shared_ptr<engine::ops::ManualTransaction>;
    EXPECT_EQ(connection_handle(app->connections, "nope"), std::nullopt);
    struct Case {
        TxMode mode;
        bool manual;
    };
    for (const auto& c : std::vector<Case>{{TxMode::Automatic, false}, {TxMode::Starting, false}, {TxMode::Manual, true}}) {
        // Looked up anew on each pass, the way the App's code would before changing an open
        // connection.
        OpenConnection* open = app->open_connection_mut("pg");
        ASSERT_NE(open, nullptr);
        open->tx_mode = c.mode;
        // The transaction is present in manual mode only, the same pairing the App keeps, so the
        // handle never has to choose between a mode and a pointer that disagree.
        open->tx_connection = c.mode == TxMode::Manual ? tx : nullptr;
        const auto handle = connection_handle(app->connections, "pg");
        ASSERT_TRUE(handle.has_value());
        if (c.manual) {
            EXPECT_EQ(std::get<Manual>(*handle), tx);
        } else {
            EXPECT_EQ(std::get<Shared>(*handle), shared);
        }
    }
    const auto before = app->connections_revision;
    EXPECT_EQ(app->open_connection_mut("nope"), nullptr);
    // The lookup hands out a pointer through which the caller may change the connection, so the
    // revision moves on at the lookup itself. It does so even for an unknown name, hence the
    // increase of exactly one.
    EXPECT_EQ(app->connections_revision, before + 1);

    // Nothing run yet, or a closed transaction, counts as nothing to commit.
    EXPECT_EQ(open_transaction(TxMode::Manual, tx), 0U);
    // Three statements in an open transaction: this is the state that counts, and the function
    // returns the number of statements.
    tx->status().store({3, true, false});
    EXPECT_EQ(open_transaction(TxMode::Manual, tx), 3U);
    // The transaction is the same, but the mode is not manual, so there is nothing the user could
    // commit.
    EXPECT_EQ(open_transaction(TxMode::Starting, tx), 0U);
    tx->status().store({3, false, false});
    EXPECT_EQ(open_transaction(TxMode::Manual, tx), 0U);
}

}  // namespace
}  // namespace ql::gui::app

namespace ql::gui::app {
namespace {

// The real files: an absent file is a first start, a damaged one is an error.
TEST(FileStorageLoad, TellsAnAbsentFileFromADamagedOne) {
    // mkdtemp replaces the six X characters in place with a unique ending, so the text has to be a
    // string that can be written to. The folder name is read from it afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "ql-app-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path dir = pattern;
    ::setenv("QUIETLIGHTHOUSE_CONFIG_DIR", dir.c_str(), 1);
    // The environment variable set above sends the storage to the temporary folder, so the files
    // of the person running the test are neither read nor changed.
    FileStorage files;
    auto history = files.load_history();
    ASSERT_TRUE(history.has_value()) << history.error();
    // No file was written yet. An empty history with no error lets a first start save normally,
    // whereas an error would block the saves.
    EXPECT_TRUE(history->entries.empty());
    ASSERT_TRUE(files.load_config().has_value());

    // Writes one file as the program would find it. Replacing the permissions leaves read and
    // write for the owner alone, whatever the umask of the test run is.
    auto write = [&](const char* name, const std::string& text) {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the permissions change and before any load.
        std::ofstream(dir / name, std::ios::binary) << text;
        std::filesystem::permissions(dir / name, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::replace);
    };
    // The file starts with the three bytes of a UTF-8 byte order mark, which some editors add. The
    // load has to skip them, as they are not part of JSON.
    write("history.json", "\xEF\xBB\xBF[{\"sql\": \"select 1\", \"connection\": \"pg\", \"at\": 1, \"duration_ms\": 2, \"ok\": true}]");
    history = files.load_history();
    ASSERT_TRUE(history.has_value()) << history.error();
    ASSERT_EQ(history->entries.size(), 1U);
    EXPECT_EQ(history->entries[0].sql, "select 1");

    // Three kinds of damage: valid JSON that is an object instead of a list, text after the end of
    // the list, and a byte that can never occur in UTF-8. Each must fail as a whole rather than
    // give a partial history that would later be saved over the file.
    for (const std::string damaged : {"{\"sql\": 1}", "[] trailing", "[{\"sql\": \"\xff\"}]"}) {
        write("history.json", damaged);
        EXPECT_FALSE(files.load_history().has_value()) << damaged;
    }
    // The table header lacks its second closing bracket and the value is missing, so the TOML
    // parser has to refuse it.
    write("config.toml", "[[connections]\nname = ");
    EXPECT_FALSE(files.load_config().has_value());
    std::filesystem::remove_all(dir);
}

// A FIFO, a folder or an endless file planted as history.json is an error at once: the
// window opens, says so, and does not save over it.
TEST(FileStorageLoad, HistoryThatIsNoRegularFileOfBoundedSizeFailsAtOnce) {
    std::string pattern = (std::filesystem::temp_directory_path() / "ql-app-history-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path dir = pattern;
    ::setenv("QUIETLIGHTHOUSE_CONFIG_DIR", dir.c_str(), 1);
    const auto file = dir / "history.json";
    // How to put the unusual file in place, and the exact message the load must give for it.
    struct Case {
        std::string name;
        std::function<void()> plant;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, file.string() + " is not a regular file"},
        {"folder", [&] { std::filesystem::create_directory(file); }, file.string() + " is not a regular file"},
        {"endless file",
         [&] {
             std::ofstream(file) << "[]";
             // Makes a valid two-byte file grow to 65 MiB, one more than the 64 MiB limit in the
             // message. On file systems that support holes this takes almost no disk space.
             std::filesystem::resize_file(file, std::uintmax_t{65} << 20);
         },
         file.string() + " is larger than 64 MiB"},
    };
    for (const auto& c : cases) {
        // Clears what the last case planted, whether file, FIFO or folder. On the first pass there
        // is nothing to remove, which is not an error.
        std::filesystem::remove_all(file);
        c.plant();
        // Opening a FIFO for reading blocks until someone opens it for writing. Loading on another
        // thread lets the test notice that after a minute instead of hanging forever.
        auto loading = std::async(std::launch::async, [] { return FileStorage().load_history(); });
        if (loading.wait_for(60s) != std::future_status::ready) {
            // Records the failure without leaving the test, because the blocked load has to be
            // released first: the future's destructor would otherwise wait for it.
            ADD_FAILURE() << c.name << ": loading the history is stuck";
            ::close(::open(file.c_str(), O_WRONLY));  // a writer that comes and goes ends the read
        }
        const auto history = loading.get();
        ASSERT_FALSE(history.has_value()) << c.name;
        EXPECT_EQ(history.error(), c.error) << c.name;
    }
    std::filesystem::remove_all(dir);
}

using Dialogs = Fixture;

// An action taken in the frame wins over a request to close in the same frame. A close request
// alone counts as cancelling, and with neither there is no outcome and the dialog stays.
TEST_F(Dialogs, QuitDialogAnswersMapToTheirOutcomes) {
    const Modal quit = QuitDialog{};
    struct Case {
        ModalAction action;
        bool close_requested;
        // An index of 1 is quitting anyway and 2 is cancelling the quit; the position identifies
        // the alternative, so the order of ModalOutcome matters here.
        std::optional<std::size_t> outcome;  // index into ModalOutcome
    };
    const std::vector<Case> cases{
        {modal_action::Nothing{}, false, std::nullopt},  // still shown
        {modal_action::Nothing{}, true, 2},              // backdrop or Escape: cancel quit
        {modal_action::Cancel{}, false, 2},
        {modal_action::Confirm{}, false, 1},
        {modal_action::Confirm{}, true, 1},  // the button pressed in the frame counts
    };
    for (const auto& c : cases) {
        const auto outcome = dialog_outcome(quit, c.action, c.close_requested);
        // Stops the case before the index is read when one side has a value and the other does
        // not. The action's index and the close flag in the message tell which row failed.
        ASSERT_EQ(outcome.has_value(), c.outcome.has_value()) << c.action.index() << c.close_requested;
        if (outcome) {
            EXPECT_EQ(outcome->index(), *c.outcome) << c.action.index() << c.close_requested;
        }
    }
}

TEST_F(Dialogs, CloseAsksOnlyOverStatementsOfAManualTransactionAndQuitAnywayCloses) {
    auto app = make();
    auto make_tx = [] {
        engine::db::DbConnection shared(engine::db::DbConnection::Sqlite{});
        return std::make_shared<engine::ops::ManualTransaction>(engine::db::DbConnection(engine::db::DbConnection::Sqlite{}),
                                                                shared, engine::db::ConnectCounter{});
    };
    // An open connection in manual mode that owns the given transaction, the pair the quit
    // question looks for.
    auto manual = [](std::shared_ptr<engine::ops::ManualTransaction> tx) {
        OpenConnection open;
        open.tx_mode = TxMode::Manual;
        open.tx_connection = std::move(tx);
        return open;
    };
    auto empty = make_tx();
    // Open, but with a count of 0: a transaction was begun and nothing has been run in it.
    empty->status().store({0, true, false});
    app->connections["b"] = manual(empty);
    app->connections["c"] = OpenConnection{};
    // A manual connection whose transaction holds nothing yet is nothing to lose.
    {
        // A second App, because an accepted close saves and marks the App as persisted, which
        // would spoil the checks on the first one below.
        auto closing = make();
        closing->connections["b"] = app->connections["b"];
        EXPECT_TRUE(closing->handle_close_request());
        EXPECT_TRUE(closing->persisted_on_close);
        EXPECT_FALSE(closing->modal.has_value());
    }

    auto z = make_tx();
    z->status().store({4, true, false});
    auto a = make_tx();
    a->status().store({1, true, false});
    app->connections["z"] = manual(z);
    app->connections["a"] = manual(a);
    // False means the window must stay: the question has been put up as a dialog, and nothing is
    // saved until it is answered.
    EXPECT_FALSE(app->handle_close_request());
    EXPECT_FALSE(app->persisted_on_close);
    ASSERT_TRUE(app->modal.has_value());
    const auto quit = std::get<QuitDialog>(*app->modal);
    // In name order, though "z" was added before "a". "b" is left out because its count is 0, and
    // "c" because it has no manual transaction.
    EXPECT_EQ(quit.open_transactions, (std::vector<std::pair<std::string, std::uint64_t>>{{"a", 1}, {"z", 4}}));
    EXPECT_EQ(quit.unsent_tabs, 0U);

    // Shown and left alone, it stays; cancelled, it goes and the window stays.
    Modal shown = std::move(*app->modal);
    // Moving out of an optional leaves it engaged, so it must be reset by hand. An empty modal is
    // how settle_modal can tell that no other dialog was opened while this one was on screen.
    app->modal.reset();
    // No outcome means the user has not answered, so the dialog is put back for the next frame.
    app->settle_modal(shown, std::nullopt);
    ASSERT_TRUE(app->modal.has_value());
    app->modal.reset();
    app->settle_modal(shown, modal_outcome::CancelQuit{});
    EXPECT_FALSE(app->modal.has_value());
    // A cancelled quit must not leave the confirmation behind, or the next close would skip the
    // question although the transactions are still open.
    EXPECT_FALSE(app->quit_confirmed);
    EXPECT_FALSE(app->close_window_requested);

    // A dialog opened while this one was shown replaces it.
    app->modal = QuitDialog{.open_transactions = {{"new", 9}}};
    app->settle_modal(shown, std::nullopt);
    // The dialog opened meanwhile is kept, and the one being settled is not put back over it.
    EXPECT_EQ(std::get<QuitDialog>(*app->modal).open_transactions.front().first, "new");
    app->modal.reset();

    app->settle_modal(shown, modal_outcome::QuitAnyway{});
    EXPECT_FALSE(app->modal.has_value());
    EXPECT_TRUE(app->close_window_requested);
    EXPECT_FALSE(app->persisted_on_close);  // saved when the window's close comes back
    // The transactions are still open, yet the close goes through without asking again, because
    // the earlier answer confirmed it. This second call is the one that saves.
    EXPECT_TRUE(app->handle_close_request());
    EXPECT_TRUE(app->persisted_on_close);
}

// A table-data tab over a loaded page of two rows, as the explorer opens it.
TabId add_data_tab(App& app, const std::string& connection) {
    // A table tab has two halves: the tab in the App's list and the page state in data_tabs. Both
    // carry the same id, so neither may be added without the other. The braces pass the tab list,
    // the active index and the id counter, which add_tab updates.
    const TabId id = tabs::add_tab({app.tabs, app.active, app.next_tab_id}, connection, "items", tabs::TableTab{});
    auto state = tabs::new_table_data_state("items", engine::config::DbType::SQLite);
    engine::records::QueryResult page;
    page.columns = {{"id", "int", false, true}, {"name", "text", true, false}};
    page.rows.append_row({"1", "one"});
    page.rows.append_row({"2", "two"});
    state.loaded = std::move(page);
    app.data_tabs.emplace(id, std::move(state));
    return id;
}

// The value panel edits a table-data cell only while its row is kept: on a row marked for
// deletion it offers no "Appliquer" or "Mettre à NULL", and a draft typed before the row
// was deleted is not written into it.
TEST_F(Dialogs, TheValuePanelNeverEditsADeletedRow) {
    auto app = make();
    const TabId id = add_data_tab(*app, "a");
    auto& page = app->data_tabs.at(id);
    page.loaded->primary_key = {"id"};
    // A cell key holds the kind of row, the row, the column and the tab id. Both keys point at the
    // name column, "kept" in the second row and "gone" in the first.
    const fk::ValueCellKey kept{static_cast<std::uint8_t>(grid::RowKind::Row), 1, 1, id, 0};
    const fk::ValueCellKey gone{static_cast<std::uint8_t>(grid::RowKind::Row), 0, 1, id, 0};
    ASSERT_TRUE(find_value_target(*app, gone).has_value());
    EXPECT_TRUE(find_value_target(*app, gone)->editable);

    // A draft in the panel, then the row deleted in the grid, then the cursor moved away.
    value_panel::ValuePanelState panel;
    value_panel::load_cell(panel, *find_value_target(*app, gone));
    // Typed but not yet applied: the text lives in the panel alone, and the grid knows nothing of
    // it when the row is deleted.
    panel.edit = "changed";
    grid::delete_grid_row(page.grid, {grid::RowKind::Row, 0});
    EXPECT_FALSE(find_value_target(*app, gone)->editable);
    EXPECT_TRUE(find_value_target(*app, kept)->editable);
    value_panel::PanelContext context;
    // The cursor is already on the other row, so leave_cell has to look up the old cell through
    // find_target to learn whether the draft may still be written.
    context.current = kept;
    context.find_target = [&](const fk::ValueCellKey& key) { return find_value_target(*app, key); };
    EXPECT_EQ(value_panel::leave_cell(panel, context), "Valeur non appliquée : la cellule n'est plus modifiable");
    // Pending edits are keyed by row and column, so this asks whether the draft reached the first
    // row's name cell. The row keeps its deletion mark and gets no edit beside it.
    EXPECT_FALSE(page.grid.pending.edits.contains({0, 1}));
    EXPECT_TRUE(page.grid.pending.deleted.contains(0));
}

TEST_F(Dialogs, UnsentEditsOfEveryKindOfTabAreCountedAndACellStillBeingEditedCounts) {
    auto app = make();
    // Never changed until the last part of the test, so it shows that a loaded page alone is not
    // counted.
    const TabId idle_data = add_data_tab(*app, "a");
    const TabId typing = add_data_tab(*app, "a");
    const TabId deleting = add_data_tab(*app, "b");
    const TabId keys_tab =
        tabs::add_tab({app->tabs, app->active, app->next_tab_id}, "a", "keys", tabs::new_keys_state(0));
    app->add_console("a", "Console 1", "select 1");  // typed text saves itself: not an unsent edit
    auto& keys = *app->find_tab(keys_tab)->keys();
    // The loaded text and the edited text are equal, which is what makes a key's tab clean. The
    // test changes the second one later to make it dirty.
    keys.string_text = "loaded";
    keys.string_edit = "loaded";

    EXPECT_EQ(app->count_unsaved_tabs(), 0U);

    // A cell typed but not confirmed yet: committed first, then counted.
    auto& typed = app->data_tabs.at(typing);
    // Row 1, column 1 is the cell holding "two". The text sits in edit_buffer and is not yet among
    // the pending changes, the state a user leaves by closing without pressing Enter.
    typed.grid.editing = {grid::RowKind::Row, 1, 1};
    typed.grid.edit_buffer = "deux";
    grid::delete_grid_row(app->data_tabs.at(deleting).grid, {grid::RowKind::Row, 0});
    keys.string_edit = "changed";
    // The typed cell, the deleted row and the changed key text make three. The untouched page and
    // the console do not count.
    EXPECT_EQ(app->count_unsaved_tabs(), 3U);
    // Counting is not a pure read: it commits the open cell editor, and this shows the editor is
    // closed afterwards.
    EXPECT_TRUE(typed.grid.editing.none());
    EXPECT_EQ(grid::cell_text_at(typed.grid.pending, *typed.loaded, grid::RowKind::Row, 1, 1), "deux");
    // Limited to one connection: "a" has the typed cell and the key, "b" has the deleted row.
    EXPECT_EQ(app->count_unsaved_tabs("a"), 2U);
    EXPECT_EQ(app->count_unsaved_tabs("b"), 1U);
    EXPECT_EQ(app->count_unsaved_tabs("none"), 0U);

    // A cell edited back to its loaded text is no edit.
    auto& idle = app->data_tabs.at(idle_data);
    idle.grid.editing = {grid::RowKind::Row, 0, 1};
    idle.grid.edit_buffer = "one";
    // The buffer matches the loaded "one" in the first row, so committing it leaves no pending
    // change and the number for "a" is still 2.
    EXPECT_EQ(app->count_unsaved_tabs("a"), 2U);

    // The window's close asks first and names the count.
    EXPECT_FALSE(app->handle_close_request());
    ASSERT_TRUE(app->modal.has_value());
    // Three again over all connections. No transaction is open, so unsent edits alone are enough
    // to hold the window back.
    EXPECT_EQ(std::get<QuitDialog>(*app->modal).unsent_tabs, 3U);
    EXPECT_TRUE(std::get<QuitDialog>(*app->modal).open_transactions.empty());
    EXPECT_FALSE(app->persisted_on_close);
}

// A console result cell still being typed is an unsent edit: the quit and close questions
// commit it first, so neither the window nor the tab can close over it.
TEST_F(Dialogs, AConsoleCellStillBeingTypedIsCountedByTheQuitAndCloseQuestions) {
    auto app = make();
    const TabId console = app->add_console("a", "Console 1", "select * from items");
    tabs::ResultBlock block;
    block.id = 7;
    block.result.columns = {{"id", "int", false, true}, {"name", "text", true, false}};
    block.result.rows.append_row({"1", "one"});
    // Only a result the user may edit can have unsent edits, so the block is marked as such by
    // hand.
    block.editable = true;
    app->find_tab(console)->console()->results.push_back(std::move(block));
    // A reference into the results vector: it stays valid as long as no result or tab is added or
    // removed, and the test adds none after this point.
    auto& typed = app->find_tab(console)->console()->results.back();
    typed.grid.editing = {grid::RowKind::Row, 0, 1};
    typed.grid.edit_buffer = "un";

    // The cell being typed is committed by the count itself, as for a table tab, so the console
    // counts without the user having confirmed the cell.
    EXPECT_EQ(app->count_unsaved_tabs(), 1U);
    EXPECT_TRUE(typed.grid.editing.none());
    EXPECT_EQ(grid::cell_text_at(typed.grid.pending, typed.result, grid::RowKind::Row, 0, 1), "un");

    EXPECT_FALSE(app->handle_close_request());
    ASSERT_TRUE(app->modal.has_value());
    EXPECT_EQ(std::get<QuitDialog>(*app->modal).unsent_tabs, 1U);

    // The same through closing the tab, the cell again being typed.
    grid::discard_pending_changes(typed.grid);
    typed.grid.editing = {grid::RowKind::Row, 0, 1};
    typed.grid.edit_buffer = "uno";
    // Removes the quit question left by the close request, so the dialog checked below can come
    // only from closing the tab.
    app->modal.reset();
    app->request_close_tab(*app->tab_index(console));
    ASSERT_TRUE(app->tab_index(console).has_value());
    ASSERT_TRUE(app->modal.has_value());
    // The console's text alone would already bring up this dialog, so the flag, not the dialog, is
    // what shows that the typed cell was noticed.
    EXPECT_TRUE(std::get<CloseConsoleDialog>(*app->modal).unsent_edits);
}

TEST_F(Dialogs, ClosingATabAsksOnlyOverTextOrUnsentEdits) {
    auto app = make();
    // Spaces, a line break and a tab are treated as no text, so this console closes without a
    // question.
    const TabId empty = app->add_console("a", "Console 1", "  \n\t");
    const TabId written = app->add_console("a", "Console 2", "select 1");
    const TabId clean = add_data_tab(*app, "a");
    const TabId edited = add_data_tab(*app, "a");
    app->data_tabs.at(edited).grid.editing = {grid::RowKind::Row, 0, 1};
    app->data_tabs.at(edited).grid.edit_buffer = "un";

    struct Case {
        TabId tab;
        std::optional<dialogs::CloseConsoleDialog> asks;  // none: closes at once
    };
    // In the expected dialogs, kind 1 goes with a console and 3 with a table tab. The last value
    // is true for the tab whose cell is still being typed and false for the console that only has
    // text.
    const std::vector<Case> cases{
        {empty, std::nullopt},
        {written, dialogs::CloseConsoleDialog{written, 1, false}},
        {clean, std::nullopt},
        {edited, dialogs::CloseConsoleDialog{edited, 3, true}},
    };
    for (const auto& c : cases) {
        app->modal.reset();
        // The index is looked up for each case, because closing an earlier tab shifts the ones
        // after it.
        app->request_close_tab(*app->tab_index(c.tab));
        // A tab is still there exactly when a question was asked: asking must not close it, and
        // closing must not ask.
        EXPECT_EQ(app->tab_index(c.tab).has_value(), c.asks.has_value()) << c.tab;
        ASSERT_EQ(app->modal.has_value(), c.asks.has_value()) << c.tab;
        if (c.asks) {
            const auto& asked = std::get<CloseConsoleDialog>(*app->modal);
            EXPECT_EQ(asked.tab_id, c.asks->tab_id);
            EXPECT_EQ(asked.kind, c.asks->kind);
            EXPECT_EQ(asked.unsent_edits, c.asks->unsent_edits);
        }
    }
    app->request_close_tab(app->tabs.size());  // past the end: nothing
    // The tabs still waiting for an answer, "written" and "edited", are the two that remain.
    EXPECT_EQ(app->tabs.size(), 2U);

    // Discarding closes that tab only; "apply, then close" on a connection that is not open
    // keeps the tab and its edits and says why.
    app->modal.reset();
    app->settle_modal(CloseConsoleDialog{edited, 3, true}, modal_outcome::ApplyThenCloseTab{edited});
    ASSERT_TRUE(app->tab_index(edited).has_value());
    EXPECT_TRUE(tabs::has_unsent_edits(app->data_tabs.at(edited)));
    // The request to close after the submit must be withdrawn when the submit cannot start, or a
    // later save of the tab would close it unexpectedly.
    EXPECT_FALSE(app->data_tabs.at(edited).close_after_submit);
    EXPECT_EQ(app->status_text, "a n'est pas connectée");
    app->settle_modal(CloseConsoleDialog{written, 1, false}, modal_outcome::CloseTab{written});
    EXPECT_FALSE(app->tab_index(written).has_value());
    EXPECT_TRUE(app->tab_index(edited).has_value());
}

using Updates = Fixture;

updater::ReleaseInfo release(const std::string& version) {
    updater::ReleaseInfo info;
    // The parse result is used without a check, so the version passed in must be a valid one such
    // as "0.24.0".
    info.version = *updater::parse_semver(version);
    return info;
}

// Drains until the running check has answered.
void await_check(App& app) {
    // At most 500 rounds of 10 ms, about five seconds. If the answer never comes the loop just
    // ends, and the caller's check of the status fails instead of the test hanging.
    for (int i = 0; i < 500 && std::holds_alternative<update_status::Checking>(app.update.status); ++i) {
        std::this_thread::sleep_for(10ms);
        app.drain_release_checks();
    }
}

TEST_F(Updates, SkippedReleaseCountsAsUpToDateUnlessTheUserAskedAndOnlyOneCheckRuns) {
    auto app = make();
    // Counted on the check's own thread and read by the test's, hence atomic.
    std::atomic<int> checks = 0;
    // Shared: the thread calls the waker after its message may already have been read.
    auto wakes = std::make_shared<std::atomic<int>>(0);
    std::promise<void> go;
    // A shared future can be copied into the lambda and waited on by each later run; once the
    // promise is set, those runs pass straight through.
    auto gate = go.get_future().share();
    app->set_waker([wakes] { ++*wakes; });
    // Blocks until the test opens the gate, which keeps the first check running while the second
    // one is asked for.
    app->update.check = [&, gate]() -> std::expected<std::optional<updater::ReleaseInfo>, std::string> {
        ++checks;
        gate.wait();
        return release("0.24.0");
    };
    // The skipped version is written with a leading v and the release without it, yet they must be
    // recognised as the same version.
    app->start_release_check(false, "v0.24.0");
    app->start_release_check(false, std::nullopt);  // one is running: nothing
    go.set_value();
    await_check(*app);
    // Two starts, one check: the second was refused because the status was already Checking.
    EXPECT_EQ(checks, 1);
    // The message can be drained before the thread gets to call the waker, so the count may still
    // be 0 here. Half a second is allowed for it to arrive.
    for (int i = 0; i < 500 && *wakes == 0; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(*wakes, 1);
    EXPECT_TRUE(std::holds_alternative<update_status::UpToDate>(app->update.status));
    EXPECT_EQ(app->status_text, "Prêt");  // an automatic check says nothing

    // The first argument says that the user asked. The version is the skipped one again, but this
    // time it is offered and announced.
    app->start_release_check(true, "v0.24.0");  // the user's check ignores the skip
    await_check(*app);
    ASSERT_TRUE(std::holds_alternative<update_status::Available>(app->update.status));
    EXPECT_EQ(app->status_text, "Version 0.24.0 disponible");

    app->update.check = [] { return std::expected<std::optional<updater::ReleaseInfo>, std::string>(std::nullopt); };
    app->start_release_check(true, std::nullopt);
    await_check(*app);
    EXPECT_EQ(app->status_text, "quietLighthouse est à jour");
    app->update.check = [] {
        return std::expected<std::optional<updater::ReleaseInfo>, std::string>(std::unexpected("hôte introuvable"));
    };
    app->start_release_check(false, std::nullopt);
    await_check(*app);
    EXPECT_TRUE(std::holds_alternative<update_status::Failed>(app->update.status));
    // The text is the one from the check before: an automatic failure changes the update status
    // but not the status line.
    EXPECT_EQ(app->status_text, "quietLighthouse est à jour");  // automatic failure: silent
    app->start_release_check(true, std::nullopt);
    await_check(*app);
    EXPECT_EQ(app->status_text, "Mise à jour : hôte introuvable");
    EXPECT_EQ(app->status_kind, StatusKind::Error);
}

TEST_F(Updates, AnInstallResultCountsOnlyWhileDownloadingAndBlocksNewChecks) {
    auto app = make();
    using release_check::InstallEnded;
    app->update.status = update_status::Available{release("0.24.0")};
    // A success without an installer file. With the status at Available no download is running, so
    // the result belongs to nothing and is ignored.
    app->apply_release_check(InstallEnded{std::optional<std::filesystem::path>{}});
    EXPECT_TRUE(std::holds_alternative<update_status::Available>(app->update.status));
    EXPECT_EQ(app->status_text, "Prêt");

    app->update.status = update_status::Downloading{release("0.24.0")};
    // Dismissed while the release was just on offer. An installed update is news of its own, so
    // the banner has to come back, as checked below.
    app->update.banner_dismissed = true;
    app->apply_release_check(InstallEnded{std::optional<std::filesystem::path>{"/tmp/q.msi"}});
    ASSERT_TRUE(std::holds_alternative<update_status::Installed>(app->update.status));
    // Installed takes over the release from Downloading, since the result of the installation
    // carries a path and no version.
    EXPECT_EQ(updater::semver_text(std::get<update_status::Installed>(app->update.status).release.version), "0.24.0");
    EXPECT_EQ(app->update.installed, std::filesystem::path("/tmp/q.msi"));
    EXPECT_FALSE(app->update.banner_dismissed);
    EXPECT_EQ(app->status_text, "Mise à jour installée : redémarrez pour l'appliquer");

    // Stays at 0 to the end of the test: the one check that is asked for comes when an update is
    // already installed.
    int checks = 0;
    app->update.check = [&] {
        ++checks;
        return std::expected<std::optional<updater::ReleaseInfo>, std::string>(std::nullopt);
    };
    app->start_release_check(true, std::nullopt);  // installed: nothing more to check
    EXPECT_TRUE(std::holds_alternative<update_status::Installed>(app->update.status));

    app->update.status = update_status::Downloading{release("0.24.0")};
    app->apply_release_check(InstallEnded{std::unexpected("somme de contrôle fausse")});
    EXPECT_TRUE(std::holds_alternative<update_status::Failed>(app->update.status));
    EXPECT_EQ(app->status_text, "Mise à jour : somme de contrôle fausse");
    EXPECT_EQ(checks, 0);
}

TEST_F(Updates, TheCloseHandsTheUpdatePlanToMain) {
    using updater::PendingUpdate;
    namespace pu = updater::pending_update;
    // The state at the close and the plan that must be waiting for main afterwards. An absent
    // value in the last field means that nothing is to be done at exit.
    struct Case {
        UpdateStatus status;
        std::optional<std::filesystem::path> installed;
        std::optional<PendingUpdate> earlier;
        bool relaunch;  // the user chose to restart
        std::optional<std::string> handed;
    };
    // Worked through for the third row: an installer is known, no plan exists and no restart was
    // asked for, so the close itself plans to run the installer. Without an installer file, as in
    // the second row, there is nothing left to do.
    const std::vector<Case> cases{
        {update_status::Available{}, std::nullopt, std::nullopt, true, std::nullopt},  // nothing installed
        {update_status::Installed{}, std::nullopt, std::nullopt, false, std::nullopt},
        {update_status::Installed{}, "/tmp/q.msi", std::nullopt, false, "RunMsi(\"/tmp/q.msi\")"},
        {update_status::Installed{}, "/tmp/q.msi", std::nullopt, true, "RunMsiThenRelaunch(\"/tmp/q.msi\")"},
        {update_status::Installed{}, std::nullopt, std::nullopt, true, "Relaunch"},
        // A plan the user made stays; the relaunch replaces one.
        {update_status::Installed{}, "/tmp/q.msi", pu::Relaunch{}, false, "Relaunch"},
        {update_status::Installed{}, "/tmp/q.msi", pu::RunMsi{"/tmp/q.msi"}, true, "RunMsiThenRelaunch(\"/tmp/q.msi\")"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // A new App for each row, because persist_on_close does its work just once in an App's
        // life.
        auto app = make();
        app->pending_update = std::make_shared<updater::PendingUpdateSlot>();
        app->pending_update->put(pu::Relaunch{});  // a stale plan is replaced, even by none
        app->update.status = c.status;
        app->update.installed = c.installed;
        // A plan from before the close. In the sixth row it is a plain relaunch and stays so,
        // although an installer is known.
        app->update.exit_plan = c.earlier;
        if (c.relaunch) {
            // With an installer the plan becomes running it and then starting again; without one,
            // just starting again. The first row shows that it plans nothing unless an update is
            // installed.
            plan_update_relaunch(app->update);
        }
        app->persist_on_close();
        // Taken out the way main would after the window has closed. Plans are compared by name,
        // which includes the installer's path.
        const auto handed = app->pending_update->take();
        EXPECT_EQ(handed ? std::optional(updater::pending_update_name(*handed)) : std::nullopt, c.handed) << i;
    }
}


// Both leaving the dialog by its cancel button and by a close request have to become Later, so the
// App can hide the banner or plan the installer. Ending without a choice would skip that.
TEST_F(Updates, TheUpdateDialogsAnswersBecomeChoicesAndCancelMeansLater) {
    struct Case {
        ModalAction action;
        bool close_requested;
        std::optional<std::uint8_t> choice;  // none: no outcome this frame
    };
    const std::vector<Case> cases{
        {modal_action::UpdateChoice{update_choice::Install}, false, update_choice::Install},
        {modal_action::UpdateChoice{update_choice::Retry}, false, update_choice::Retry},
        {modal_action::Cancel{}, false, update_choice::Later},
        {modal_action::Nothing{}, true, update_choice::Later},  // Escape or the backdrop
        {modal_action::Nothing{}, false, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto outcome = dialog_outcome(UpdateDialog{}, cases[i].action, cases[i].close_requested);
        ASSERT_EQ(outcome.has_value(), cases[i].choice.has_value()) << i;
        if (outcome) {
            ASSERT_TRUE(std::holds_alternative<modal_outcome::UpdateChoice>(*outcome)) << i;
            EXPECT_EQ(std::get<modal_outcome::UpdateChoice>(*outcome).choice, *cases[i].choice) << i;
        }
    }
    // An answer the dialog does not give does nothing.
    EXPECT_TRUE(std::holds_alternative<modal_outcome::None>(*dialog_outcome(UpdateDialog{}, modal_action::Confirm{}, false)));
}

// Waits for the install thread's message and applies it.
void await_install(App& app) {
    // The same bounded polling as for a check, about five seconds, but watching for the end of the
    // Downloading status.
    for (int i = 0; i < 500 && std::holds_alternative<update_status::Downloading>(app.update.status); ++i) {
        std::this_thread::sleep_for(10ms);
        app.drain_release_checks();
    }
}

TEST_F(Updates, InstallRunsOnItsOwnThreadWhileTheDialogFollowsAndEndsInstalledOrFailed) {
    auto app = make();
    std::promise<void> go;
    auto gate = go.get_future().share();
    // Written on the install's thread and read by the test after the result arrived, to show that
    // the work left the window's thread.
    std::atomic<std::thread::id> installer_thread;
    // Holds the installation at the gate, so the test can look at the App in the middle of a
    // download.
    app->update.install = [&, gate](const updater::ReleaseInfo& r)
        -> std::expected<std::optional<std::filesystem::path>, std::string> {
        installer_thread = std::this_thread::get_id();
        gate.wait();
        EXPECT_EQ(updater::semver_text(r.version), "0.24.0");
        return std::optional<std::filesystem::path>("/tmp/q.msi");
    };
    app->update.status = update_status::Available{release("0.24.0")};
    // A release is known already, so opening the dialog starts no check that would disturb the
    // status.
    open_update_dialog(*app);
    Modal dialog = std::move(*app->modal);
    app->modal.reset();
    // The choice returns while the installation is still blocked: the window never waits.
    app->settle_modal(std::move(dialog), modal_outcome::UpdateChoice{update_choice::Install});
    // Unlike most answers, installing keeps the dialog, which is where the progress is shown.
    // settle_modal therefore puts it back.
    ASSERT_TRUE(app->modal && std::holds_alternative<UpdateDialog>(*app->modal));  // stays open
    ASSERT_TRUE(std::holds_alternative<update_status::Downloading>(app->update.status));
    // A second click while downloading must not start a second installation; the status is no
    // longer Available, so the choice does nothing.
    EXPECT_EQ(apply_update_choice(*app, update_choice::Install), ModalKeep::Keep);  // not available: nothing
    go.set_value();
    // Taken before the result is drained, to compare with the text once the installation is known
    // to have ended.
    const auto before = app->status_text;
    await_install(*app);
    ASSERT_TRUE(std::holds_alternative<update_status::Installed>(app->update.status));
    EXPECT_NE(installer_thread.load(), std::this_thread::get_id());
    EXPECT_EQ(app->update.installed, std::filesystem::path("/tmp/q.msi"));
    EXPECT_EQ(app->status_text, before);  // the open dialog shows it instead

    struct Case {
        ReleaseInstaller install;
        std::string error;
    };
    const std::vector<Case> failures{
        {[](const updater::ReleaseInfo&) -> std::expected<std::optional<std::filesystem::path>, std::string> {
             return std::unexpected("somme de contrôle fausse");
         },
         "somme de contrôle fausse"},
        // An installer that throws still ends the download, with its text.
        {[](const updater::ReleaseInfo&) -> std::expected<std::optional<std::filesystem::path>, std::string> {
             throw std::runtime_error("disque plein");
         },
         "disque plein"},
    };
    for (const auto& c : failures) {
        // With no dialog open the failure has to be told on the status line, which the check at
        // the end of the loop relies on.
        app->modal.reset();
        // Put back by hand, since the last round left another status and Install acts on an
        // available release only.
        app->update.status = update_status::Available{release("0.24.0")};
        app->update.install = c.install;
        EXPECT_EQ(apply_update_choice(*app, update_choice::Install), ModalKeep::Keep);
        await_install(*app);
        ASSERT_TRUE(std::holds_alternative<update_status::Failed>(app->update.status)) << c.error;
        EXPECT_EQ(std::get<update_status::Failed>(app->update.status).error, c.error);
        EXPECT_EQ(app->status_text, "Mise à jour : " + c.error);
    }
}

TEST_F(Updates, SkippingAVersionSavesItAndOnlyActsOnAnAvailableRelease) {
    auto app = make();
    app->update.status = update_status::Available{release("0.24.0")};
    app->update.banner_dismissed = true;
    EXPECT_EQ(apply_update_choice(*app, update_choice::SkipVersion), ModalKeep::Close);
    EXPECT_TRUE(std::holds_alternative<update_status::Idle>(app->update.status));
    EXPECT_FALSE(app->update.banner_dismissed);
    EXPECT_EQ(app->status_text, "La version 0.24.0 ne sera plus proposée");
    EXPECT_EQ(storage.config.skipped_version, "0.24.0");
    // Saved at once and not at the close, so the choice outlives a run that ends abruptly.
    EXPECT_EQ(storage.saves, std::vector<std::string>{"config"});

    app->update.status = update_status::Installed{release("0.25.0")};
    // The dialog closes all the same, but the version in storage stays "0.24.0" and no second save
    // is made: an update already installed can no longer be skipped.
    EXPECT_EQ(apply_update_choice(*app, update_choice::SkipVersion), ModalKeep::Close);
    EXPECT_TRUE(std::holds_alternative<update_status::Installed>(app->update.status));
    EXPECT_EQ(storage.config.skipped_version, "0.24.0");
    EXPECT_EQ(storage.saves.size(), 1U);
}

TEST_F(Updates, RestartPlansARelaunchThatACancelledQuitTakesBack) {
    using updater::PendingUpdate;
    namespace pu = updater::pending_update;
    const std::optional<std::filesystem::path> msi = std::filesystem::path("/tmp/q.msi");
    // The plan right after choosing to restart, and what is left of it once the quit has been
    // cancelled.
    struct Case {
        std::optional<std::filesystem::path> installed;
        std::string planned;
        std::optional<std::string> after_cancel;
    };
    // Cancelling takes back the restart alone. Without an installer nothing is left to do, whereas
    // an installer that is ready must still run at the next exit.
    const std::vector<Case> cases{
        {std::nullopt, "Relaunch", std::nullopt},
        {msi, "RunMsiThenRelaunch(\"/tmp/q.msi\")", "RunMsi(\"/tmp/q.msi\")"},
    };
    for (const auto& c : cases) {
        auto app = make();
        app->update.status = update_status::Installed{release("0.24.0")};
        app->update.installed = c.installed;
        EXPECT_EQ(apply_update_choice(*app, update_choice::RestartNow), ModalKeep::Close);
        ASSERT_TRUE(app->update.exit_plan);
        EXPECT_EQ(updater::pending_update_name(*app->update.exit_plan), c.planned);
        EXPECT_TRUE(app->close_window_requested);
        EXPECT_FALSE(app->quit_confirmed);  // the close still asks over open transactions
        Modal quit = QuitDialog{};
        // The restart asked for a close, and that close can bring up the quit question. Cancelling
        // it has to undo the restart too, or a later ordinary exit would start the program again.
        EXPECT_EQ(app->apply_modal_outcome(quit, modal_outcome::CancelQuit{}), ModalKeep::Close);
        const auto after = app->update.exit_plan;
        EXPECT_EQ(after ? std::optional(updater::pending_update_name(*after)) : std::nullopt, c.after_cancel);
    }
    // A plan without relaunch stays as it is.
    UpdateState update;
    update.exit_plan = pu::RunMsi{"/tmp/q.msi"};
    // Already without a restart, so there is nothing to remove and the installer stays planned.
    downgrade_exit_plan(update);
    EXPECT_EQ(updater::pending_update_name(*update.exit_plan), "RunMsi(\"/tmp/q.msi\")");
}

TEST_F(Updates, LaterHidesTheBannerAndAppliesAnInstalledUpdateOnClose) {
    struct Case {
        UpdateStatus status;
        bool dismissed;
        std::optional<std::string> plan;
    };
    // Each row gives the dismissed flag and the plan after Later. Only the installed update gets a
    // plan; a download and a failure leave the banner flag alone, as they show no banner.
    const std::vector<Case> cases{
        {update_status::Installed{release("0.24.0")}, true, "RunMsi(\"/tmp/q.msi\")"},
        {update_status::Available{release("0.24.0")}, true, std::nullopt},
        {update_status::Downloading{release("0.24.0")}, false, std::nullopt},  // goes on in the background
        {update_status::Failed{"x"}, false, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto app = make();
        app->update.status = cases[i].status;
        // Set in each row, even where nothing is installed, to show that the plan follows from the
        // status and not from a path being present.
        app->update.installed = std::filesystem::path("/tmp/q.msi");
        // Ties the expectation to the order of the table: the first two rows are the ones with a
        // banner. A row inserted above them would break this line.
        EXPECT_EQ(update_banner_release(*app) != nullptr, i < 2) << i;  // available or installed
        EXPECT_EQ(apply_update_choice(*app, update_choice::Later), ModalKeep::Close) << i;
        EXPECT_EQ(app->update.banner_dismissed, cases[i].dismissed) << i;
        const auto& plan = app->update.exit_plan;
        EXPECT_EQ(plan ? std::optional(updater::pending_update_name(*plan)) : std::nullopt, cases[i].plan) << i;
        // Hidden by the flag in the first two rows, and never shown in the other two.
        EXPECT_EQ(update_banner_release(*app), nullptr) << i;
    }
}

TEST_F(Updates, OpeningTheDialogChecksAgainOnlyWhenNothingIsKnownOrUnderWay) {
    auto app = make();
    std::atomic<int> checks = 0;
    app->update.check = [&] {
        ++checks;
        return std::expected<std::optional<updater::ReleaseInfo>, std::string>(release("0.24.0"));
    };
    app->update.status = update_status::Available{release("0.24.0")};
    ASSERT_NE(update_banner_release(*app), nullptr);
    // Stands in the way on purpose: the update dialog takes the place of whatever is open instead
    // of waiting for it.
    app->modal = QuitDialog{};
    open_update_dialog(*app);  // replaces the open dialog
    ASSERT_TRUE(app->modal && std::holds_alternative<UpdateDialog>(*app->modal));
    EXPECT_EQ(update_banner_release(*app), nullptr);  // the dialog shows it
    // An available release is known, so opening the dialog shows it without asking the server
    // again.
    EXPECT_EQ(checks, 0);

    app->update.status = update_status::UpToDate{};
    // A dismissal of an earlier offer must not prevent the new check that opening the dialog
    // starts.
    app->update.banner_dismissed = true;
    open_update_dialog(*app);
    // Opening the dialog counts as the user asking, so a skipped version would be shown as well.
    EXPECT_TRUE(app->update.manual_check);
    EXPECT_TRUE(std::holds_alternative<update_status::Checking>(app->update.status));
    const auto before = app->status_text;
    await_check(*app);
    EXPECT_TRUE(std::holds_alternative<update_status::Available>(app->update.status));
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(app->status_text, before);  // quiet while the dialog is open

    app->update.status = update_status::Failed{"hôte introuvable"};
    EXPECT_EQ(apply_update_choice(*app, update_choice::Retry), ModalKeep::Keep);
    EXPECT_TRUE(std::holds_alternative<update_status::Checking>(app->update.status));
    await_check(*app);
    // The failed status would not recover by itself; Retry starts one more check and keeps the
    // dialog open to show its result.
    EXPECT_EQ(checks, 2);
}



}  // namespace
}  // namespace ql::gui::app

namespace ql::gui::app {
namespace {

using Consoles = Fixture;

// Builds the answer of a finished run: one result per statement, each with one affected row and a
// duration of 1 ms, so the sums in a tab's summary can be worked out by hand.
worker::QueryOutcome outcome_of(TabId tab, JobId job, std::vector<std::string> statements) {
    worker::QueryOutcome outcome{tab, job, {}};
    for (auto& sql : statements) {
        engine::records::QueryResult r;
        r.rows_affected = 1;
        outcome.results.push_back({std::move(r), 1, std::move(sql)});
    }
    return outcome;
}

TEST_F(Consoles, AStaleConnectionAttemptIsDroppedAfterACancelAndAReconnect) {
    storage.config.connections = {saved("pg")};
    auto app = make();
    // First attempt, cancelled; a second one with new settings is awaited.
    app->connecting.insert("pg");
    app->connect_attempts["pg"] = 1;
    // Takes the name out of connecting, but the first attempt may still be running and can answer
    // at any time.
    app->abort_connect("pg");
    app->connecting.insert("pg");
    app->connect_attempts["pg"] = 2;
    // The name alone would match, since "pg" is awaited again. The attempt number, 1 against 2, is
    // what tells that this answer was made with the old settings.
    app->apply_event(worker::Connected{"pg", {}, nullptr, 1});
    EXPECT_TRUE(app->connections.empty());
    EXPECT_TRUE(app->connecting.contains("pg"));
    // A late failure is dropped by the same rule; otherwise an error would appear for an attempt
    // that is still going on.
    app->apply_event(worker::ConnectFailed{"pg", "ancien", 1});
    EXPECT_TRUE(app->connection_errors.empty());
    app->apply_event(worker::Connected{"pg", {}, nullptr, 2});
    EXPECT_TRUE(app->connections.contains("pg"));
    EXPECT_FALSE(app->connecting.contains("pg"));
    EXPECT_EQ(app->status_text, "Connecté à pg");
    // Remembered on success and not when the attempt starts, so the refused answers above leave no
    // trace in the configuration.
    EXPECT_EQ(app->config.last_connection, "pg");
    ASSERT_EQ(app->tabs.size(), 1U);  // an empty console for the new connection
    EXPECT_EQ(app->tabs[0].title, "Console 1");
    // A late duplicate of the applied attempt changes nothing.
    app->apply_event(worker::Connected{"pg", {}, nullptr, 2});
    // Applying it again would open a second console and replace the live connection.
    EXPECT_EQ(app->tabs.size(), 1U);
    app->connections.clear();
    // A console needs a connection to run on. With none open it is refused with a message, and the
    // tab count stays at 1.
    app->new_console_for_active_connection();
    EXPECT_EQ(app->status_text, "Ouvrez d'abord une connexion");
    EXPECT_EQ(app->tabs.size(), 1U);
    app->connect("ghost");
    EXPECT_EQ(app->status_text, "Connexion « ghost » introuvable");
    // The name is not in the configuration, so no attempt is started and nothing is left waiting
    // for an answer.
    EXPECT_FALSE(app->connecting.contains("ghost"));
}

// What reaches the history is written to disk, so passwords are masked there, while the console
// text and its log keep the statement as it was typed.
TEST_F(Consoles, HistoryKeepsStatementsWithoutTheirSecretsAndTheConsoleKeepsItsText) {
    auto app = make();
    app->connections["pg"].config.db_type = engine::config::DbType::Postgres;
    const std::string typed = "ALTER USER bob PASSWORD 'hunter2';\nSELECT 1";
    const TabId tab = app->add_console("pg", "C", typed);
    app->tabs[0].slots[worker::Slot::Run] = 5;
    app->apply_event(outcome_of(tab, 5, {"ALTER USER bob PASSWORD 'hunter2'", "   ", "SELECT 1"}));
    // Three results but two entries: the statement made of spaces is left out.
    ASSERT_EQ(app->history.entries.size(), 2U);
    EXPECT_EQ(app->history.entries[0].sql, "ALTER USER bob PASSWORD '***'");
    EXPECT_EQ(app->history.entries[0].connection, "pg");
    // Statements of one run share one time, so they can be recognised as belonging together.
    EXPECT_EQ(app->history.entries[0].at, app->history.entries[1].at);
    EXPECT_EQ(app->history_revision, 2U);
    EXPECT_EQ(app->tabs[0].console()->text, typed);
    EXPECT_EQ(app->tabs[0].console()->log.front().sql, "ALTER USER bob PASSWORD 'hunter2'");
    // The durations are added up, 1 ms for each of the three results, the blank one included. The
    // affected rows are not: the summary says one, not three.
    EXPECT_EQ(app->tabs[0].summary, "1 ligne affectée · 3 ms");

    // Several result sets of one T-SQL batch make one entry on SQL Server only.
    app->connections["ms"].config.db_type = engine::config::DbType::SQLServer;
    const TabId ms = app->add_console("ms", "C", "");
    app->tabs[1].slots[worker::Slot::Run] = 6;
    // SQL Server returns one result per set with the whole batch as the text of each, so two
    // results stand for one thing the user ran. The history grows from 2 to 3.
    app->apply_event(outcome_of(ms, 6, {"SELECT 1; SELECT 2", "SELECT 1; SELECT 2"}));
    EXPECT_EQ(app->history.entries.size(), 3U);
    app->tabs[0].slots[worker::Slot::Run] = 7;
    app->apply_event(outcome_of(tab, 7, {"SELECT 3", "SELECT 4"}));
    // The same shape of answer on PostgreSQL is two statements, so the history grows by two, from
    // 3 to 5.
    EXPECT_EQ(app->history.entries.size(), 5U);
}

// A MongoDB console's run reaches the history the same way: the password of a user
// created there is not written to history.json, while the console keeps what was typed.
TEST_F(Consoles, MongoDbHistoryKeepsNoPassword) {
    auto app = make();
    app->connections["mongo"].config.db_type = engine::config::DbType::MongoDB;
    const std::string typed = R"(db.createUser({user: "app", pwd: "hunter2", roles: []}))";
    const TabId tab = app->add_console("mongo", "C", typed);
    app->tabs[0].slots[worker::Slot::Run] = 5;
    // Holds the tab, the job, the results, filled in below, and the database the run used.
    worker::NosqlOutcome outcome{tab, 5, {}, "admin"};
    outcome.results.push_back({typed, 1, engine::records::QueryResult{}, std::nullopt, std::nullopt});
    app->apply_event(std::move(outcome));
    ASSERT_EQ(app->history.entries.size(), 1U);
    // Just the value of the password field is replaced; the rest of the command stays, so it can
    // still be recognised and reused from the history.
    EXPECT_EQ(app->history.entries[0].sql, R"(db.createUser({user: "app", pwd: "***", roles: []}))");
    EXPECT_EQ(app->tabs[0].console()->text, typed);
}

TEST_F(Consoles, TheTransactionViewNeverWaitsForAScriptHoldingTheTransaction) {
    auto app = make();
    engine::db::DbConnection shared(engine::db::DbConnection::Sqlite{});
    auto tx = std::make_shared<engine::ops::ManualTransaction>(engine::db::DbConnection(engine::db::DbConnection::Sqlite{}),
                                                               shared, engine::db::ConnectCounter{});
    // Four statements, open and failed: values that differ from the defaults, so the view can have
    // got them only from this status.
    tx->status().store({4, true, true});
    auto& open = app->connections["pg"];
    open.tx_mode = TxMode::Manual;
    open.tx_connection = tx;
    // A running script holds the lock until the view has been read.
    std::promise<void> held;
    std::promise<void> release;
    // Plays a long script: it takes the transaction's lock and keeps it until the test has looked
    // at the view.
    std::thread script([&] {
        auto locked = tx->lock({});
        held.set_value();
        release.get_future().wait();
    });
    // Makes sure the lock really is held; otherwise the view might be read before the script
    // starts and the test would prove nothing.
    held.get_future().wait();
    // Asked on another thread, so a view that waits for the lock shows up as a timeout and not as
    // a test that never ends.
    auto view = std::async(std::launch::async, [&] { return open_connection_state(app->connections, "pg"); });
    const bool answered = view.wait_for(2s) == std::future_status::ready;
    // The script is released and joined before the first assertion that can leave the test,
    // because destroying a thread that is still joinable ends the whole process.
    release.set_value();
    script.join();
    ASSERT_TRUE(answered);
    const auto manual = std::get<tx_view::Manual>(view.get());
    EXPECT_EQ(manual.pending, 4U);
    EXPECT_TRUE(manual.active);
    EXPECT_TRUE(manual.failed);
    EXPECT_TRUE(std::holds_alternative<tx_view::NotOpen>(open_connection_state(app->connections, "other")));
}

TEST_F(Consoles, CancelLogsItAndTheLateOutcomeIsDropped) {
    auto app = make();
    // Indexing is enough to make "pg" count as open; the run itself is set up by hand on the next
    // lines.
    app->connections["pg"];
    const TabId tab = app->add_console("pg", "C", "select pg_sleep(30)");
    // Slot and start time together are what a running console looks like, and cancelling has to
    // clear both.
    app->tabs[0].slots[worker::Slot::Run] = 9;
    app->tabs[0].console()->run_started = std::chrono::steady_clock::now();
    app->cancel_console_run(tab);
    const auto& console = *app->tabs[0].console();
    EXPECT_FALSE(app->tabs[0].slots[worker::Slot::Run].has_value());
    EXPECT_FALSE(console.run_started.has_value());
    // The run will give no result, so the cancel writes its own line in the log and the tab's
    // summary.
    EXPECT_EQ(console.log.back().summary, "Annulé");
    EXPECT_EQ(app->tabs[0].summary, "Annulé");
    app->apply_event(outcome_of(tab, 9, {"select pg_sleep(30)"}));
    // The slot is empty, so the outcome for job 9 matches nothing: the log keeps its single line
    // and the history stays empty.
    EXPECT_EQ(console.log.size(), 1U);
    EXPECT_TRUE(app->history.entries.empty());
}

// A manual transaction that looks as if the given number of statements had been run in it, without
// touching a table.
std::shared_ptr<engine::ops::ManualTransaction> open_tx(std::uint64_t statements) {
    engine::db::DbConnection shared(engine::db::DbConnection::Sqlite{});
    auto tx = std::make_shared<engine::ops::ManualTransaction>(engine::db::DbConnection(engine::db::DbConnection::Sqlite{}),
                                                               shared, engine::db::ConnectCounter{});
    tx->status().store({statements, true, false});
    return tx;
}

// Runs one dialog answer through the dialog layer's two steps.
void answer(App& app, ModalAction action, bool close_requested = false) {
    ASSERT_TRUE(app.modal);
    // The dialog leaves the App before it is answered and comes back only if it is to stay.
    // References into app.modal are stale after this call, so tests fetch the form again each
    // time.
    Modal dialog = std::move(*app.modal);
    app.modal.reset();
    app.settle_modal(std::move(dialog), dialog_outcome(dialog, action, close_requested));
}

using DialogOutcomes = Fixture;

// The same action means different things in different dialogs, and one a dialog does not offer
// gives None, which closes it without effect.
TEST_F(DialogOutcomes, EachDialogMapsOnlyTheActionsItExpects) {
    dialogs::TableSearchPopup search;
    // A single entry, so picking 0 is valid and picking 1 is just past the end.
    search.tables = {{"pg", "public", "users"}};
    struct Case {
        Modal dialog;
        ModalAction action;
        ModalOutcome expected;
    };
    // For pending changes the choice is 0 to apply, 1 to discard and 2 to cancel. For a tab being
    // closed the same buttons give outcomes of their own, and cancel becomes None.
    const std::vector<Case> cases{
        {ConnectionForm{}, modal_action::FormButton{1}, modal_outcome::ConnectionForm{1}},
        {ConnectionForm{}, modal_action::Confirm{}, modal_outcome::None{}},
        {DeleteConnectionDialog{"pg"}, modal_action::Confirm{}, modal_outcome::DeleteConnection{"pg"}},
        {HistoryPopup{}, modal_action::PickHistory{3}, modal_outcome::InsertHistory{3}},
        {search, modal_action::PickTable{0}, modal_outcome::OpenTable{"pg", "public", "users"}},
        {search, modal_action::PickTable{1}, modal_outcome::None{}},  // outside the entries
        {EndTransactionDialog{"pg"}, modal_action::Commit{}, modal_outcome::EndTransaction{"pg", true}},
        {EndTransactionDialog{"pg"}, modal_action::Rollback{}, modal_outcome::EndTransaction{"pg", false}},
        {FolderDialog{}, modal_action::ConfirmFolder{}, modal_outcome::Folder{}},
        {FolderDialog{}, modal_action::Cancel{}, modal_outcome::None{}},
        {PendingChangesDialog{7}, modal_action::ApplyThenContinue{}, modal_outcome::PendingChoice{7, 0}},
        {PendingChangesDialog{7}, modal_action::Discard{}, modal_outcome::PendingChoice{7, 1}},
        {PendingChangesDialog{7}, modal_action::Cancel{}, modal_outcome::PendingChoice{7, 2}},
        {CloseConsoleDialog{7, 3, true}, modal_action::ApplyThenContinue{}, modal_outcome::ApplyThenCloseTab{7}},
        {CloseConsoleDialog{7, 1, false}, modal_action::Discard{}, modal_outcome::CloseTab{7}},
        {CloseConsoleDialog{7, 1, false}, modal_action::Cancel{}, modal_outcome::None{}},
        {DiscardUnpinnedDialog{tabs::run_request::AtCursor{"select 1;\nselect 2;", 3}, 7}, modal_action::Confirm{},
         modal_outcome::RunAnyway{tabs::run_request::AtCursor{"select 1;\nselect 2;", 3}, 7}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto outcome = dialog_outcome(cases[i].dialog, cases[i].action, false);
        ASSERT_TRUE(outcome) << i;
        // Compares which alternative came out; the blocks below then look at the fields where a
        // mix-up would do harm, such as commit against rollback.
        EXPECT_EQ(outcome->index(), cases[i].expected.index()) << i;
        if (const auto* open = std::get_if<modal_outcome::OpenTable>(&*outcome)) {
            EXPECT_EQ(open->table, "users");
        }
        if (const auto* pending = std::get_if<modal_outcome::PendingChoice>(&*outcome)) {
            EXPECT_EQ(pending->choice, std::get<modal_outcome::PendingChoice>(cases[i].expected).choice) << i;
        }
        if (const auto* end = std::get_if<modal_outcome::EndTransaction>(&*outcome)) {
            EXPECT_EQ(end->commit, std::get<modal_outcome::EndTransaction>(cases[i].expected).commit) << i;
        }
        // The held run goes ahead as asked: the statement at the cursor, not the whole script.
        if (const auto* run = std::get_if<modal_outcome::RunAnyway>(&*outcome)) {
            EXPECT_EQ(run->run, std::get<modal_outcome::RunAnyway>(cases[i].expected).run) << i;
            EXPECT_EQ(run->tab_id, 7U) << i;
        }
    }
    // Escape or a backdrop click on the guard is its cancel, not a plain close.
    const auto escaped = dialog_outcome(Modal(PendingChangesDialog{7}), modal_action::Nothing{}, true);
    ASSERT_TRUE(escaped);
    // The guard holds back an action that is waiting for the answer, so leaving it with Escape
    // must report a cancel and not end without a choice.
    EXPECT_EQ(std::get<modal_outcome::PendingChoice>(*escaped).choice, 2);
    // Nothing, without a close request, keeps the dialog as it is.
    EXPECT_FALSE(dialog_outcome(Modal(HistoryPopup{}), modal_action::Nothing{}, false));
}

TEST_F(DialogOutcomes, ConnectionFormSavesNewAndRefusesInvalidKeepingItOpen) {
    auto app = make();
    app->open_connection_form(std::nullopt, "Clients");
    auto& form = std::get<ConnectionForm>(*app->modal);
    // The default name, which the test below replaces with a blank to reach the error.
    EXPECT_EQ(form.name, "New Connection");
    form.name = " ";
    // Button 0 saves, 1 starts a connection test and 2 cancels a running one.
    answer(*app, modal_action::FormButton{0});
    ASSERT_TRUE(app->modal);
    // The form is back in place with the reason in it, so what the user typed is not lost.
    EXPECT_EQ(std::get<ConnectionForm>(*app->modal).error, "Le nom est obligatoire");
    EXPECT_TRUE(app->config.connections.empty());

    std::get<ConnectionForm>(*app->modal).name = "local";
    answer(*app, modal_action::FormButton{0});
    EXPECT_FALSE(app->modal);
    ASSERT_EQ(app->config.connections.size(), 1U);
    EXPECT_EQ(app->config.connections[0].folder, "Clients");
    // The folder given when the form was opened did not exist, and a connection must not point to
    // a folder missing from the list.
    EXPECT_EQ(app->config.folders, (std::vector<std::string>{"Clients"}));  // created for it
    EXPECT_EQ(storage.config.connections.size(), 1U);                         // and saved
}

TEST_F(DialogOutcomes, ATestResultReachesOnlyTheFormThatStartedIt) {
    auto app = make();
    app->open_connection_form(std::nullopt);
    answer(*app, modal_action::FormButton{1});
    auto* form = &std::get<ConnectionForm>(*app->modal);
    ASSERT_TRUE(form->testing);
    ASSERT_TRUE(form->test_job);
    // Copied out of the form, because the form is about to be destroyed while its test has not
    // been answered yet.
    const auto first = *form->test_job;
    ASSERT_EQ(form->tested.size(), 1U);

    // The form is closed and another one opened: the first test's answer is not its own.
    answer(*app, modal_action::Cancel{});
    app->open_connection_form(std::nullopt);
    answer(*app, modal_action::FormButton{1});
    form = &std::get<ConnectionForm>(*app->modal);
    // This form is testing too, so the job number is what keeps the first form's failure from
    // being shown as its own.
    app->apply_event(worker::ConnectionTested{first, std::unexpected("mot de passe refusé")});
    EXPECT_TRUE(form->testing);
    EXPECT_TRUE(std::holds_alternative<dialogs::test_status::Untested>(form->test_status));

    app->apply_event(worker::ConnectionTested{*form->test_job, std::unexpected("mot de passe refusé")});
    EXPECT_FALSE(form->testing);
    ASSERT_TRUE(std::holds_alternative<dialogs::test_status::Failed>(form->test_status));
    EXPECT_EQ(std::get<dialogs::test_status::Failed>(form->test_status).message, "mot de passe refusé");

    // Cancelling a test says so and keeps the form.
    answer(*app, modal_action::FormButton{1});
    // A test has no saved connection, so its sign-in prompt is filed under the name in the form,
    // here the default one.
    app->pending_sign_ins["New Connection"] = "https://login.example/authorize";
    answer(*app, modal_action::FormButton{2});
    form = &std::get<ConnectionForm>(*app->modal);
    EXPECT_FALSE(form->testing);
    // A cancelled test is shown as a failure with its own text, and the prompt goes with it, since
    // nobody is waiting for that sign-in any more.
    EXPECT_EQ(std::get<dialogs::test_status::Failed>(form->test_status).message, "Connexion annulée");
    EXPECT_FALSE(app->pending_sign_ins.contains("New Connection"));
}

TEST_F(DialogOutcomes, SavingAnOpenConnectionKeepsRenamesOrClosesItWithItsTransactionReported) {
    storage.config.connections = {saved("pg")};
    storage.config.connections[0].host = "a";
    storage.config.last_connection = "pg";
    auto app = make();
    // The open connection holds the same settings as the saved one, so what changes in the form is
    // the only difference the save can find.
    app->connections["pg"].config = storage.config.connections[0];
    app->add_console("pg", "Console", "select 1");

    // Only the colour changes: stays open.
    app->open_connection_form(std::string("pg"));
    std::get<ConnectionForm>(*app->modal).color = dialogs::Rgb{1, 2, 3};
    answer(*app, modal_action::FormButton{0});
    // A colour has no effect on the session, so the connection stays open and simply takes over
    // the new value.
    EXPECT_TRUE(app->connections.contains("pg"));
    EXPECT_EQ(app->connections["pg"].config.color, (dialogs::Rgb{1, 2, 3}));

    // Renamed alone: carried over with its tabs and last connection.
    app->open_connection_form(std::string("pg"));
    std::get<ConnectionForm>(*app->modal).name = "prod";
    answer(*app, modal_action::FormButton{0});
    // The name is the key in the map of open connections, so a rename moves the entry and has to
    // take the tabs and the last connection along.
    EXPECT_TRUE(app->connections.contains("prod"));
    EXPECT_FALSE(app->connections.contains("pg"));
    EXPECT_EQ(app->tabs[0].connection, "prod");
    EXPECT_EQ(app->config.last_connection, "prod");

    // Renamed and moved to another host while a manual transaction holds statements: closed,
    // and the rollback is reported rather than dropped silently.
    app->connections["prod"].tx_mode = TxMode::Manual;
    app->connections["prod"].tx_connection = open_tx(3);
    app->open_connection_form(std::string("prod"));
    auto& form = std::get<ConnectionForm>(*app->modal);
    form.name = "prod2";
    // A different host makes the session in hand one to another server, so it cannot be carried
    // over as the rename alone was.
    form.host = "b";
    answer(*app, modal_action::FormButton{0});
    EXPECT_TRUE(app->connections.empty());
    // The message uses the old name, the one the user knew the session by, and gives the number of
    // statements rolled back.
    EXPECT_EQ(app->status_text, "prod déconnecté, transaction annulée (3 instruction(s))");
    // The tabs are kept and follow the new name, though its connection is not open yet.
    EXPECT_EQ(app->tabs[0].connection, "prod2");
    ASSERT_EQ(app->config.connections.size(), 1U);
    EXPECT_EQ(app->config.connections[0].name, "prod2");
}

TEST_F(DialogOutcomes, DeletingAConnectionClosesItsTabsRollsBackAndSaves) {
    storage.config.connections = {saved("pg"), saved("other")};
    storage.config.last_connection = "pg";
    // A console that has not been restored yet. It has to go with its connection, or it would wait
    // for a name that no longer exists.
    storage.consoles.tabs = {QueryTab{"w", "select 2", 0, false, "pg", std::nullopt}};
    auto app = make();
    app->connections["pg"].tx_mode = TxMode::Manual;
    app->connections["pg"].tx_connection = open_tx(2);
    app->add_console("pg", "a", "");
    app->add_console("other", "b", "");
    // Placed after the tab of "other", so removing the tabs of "pg" has to cope with indexes that
    // shift.
    app->add_console("pg", "c", "");
    EXPECT_EQ(app->count_tabs_of("pg"), 2U);
    EXPECT_EQ(app->open_statements("pg"), 2U);  // what the dialog warns about

    app->open_delete_connection("pg");
    answer(*app, modal_action::Confirm{});
    EXPECT_FALSE(app->connections.contains("pg"));
    // Both tabs of "pg" are gone, and the one between them is still there.
    ASSERT_EQ(app->tabs.size(), 1U);
    EXPECT_EQ(app->tabs[0].connection, "other");
    EXPECT_TRUE(app->pending_consoles.empty());
    EXPECT_FALSE(app->config.last_connection);
    ASSERT_EQ(storage.config.connections.size(), 1U);
    // Deleting also disconnects and rolls back, but the message about the deletion is the one that
    // stays.
    EXPECT_EQ(app->status_text, "Connexion « pg » supprimée");
}

TEST_F(DialogOutcomes, FolderErrorsKeepTheDialogAndSuccessSaves) {
    auto app = make();
    app->open_folder_dialog(dialogs::FolderDialogKind::Create, "");
    answer(*app, modal_action::ConfirmFolder{});
    ASSERT_TRUE(app->modal);
    // As with the connection form, a refused name brings the dialog back with the reason, and
    // nothing is saved.
    EXPECT_EQ(std::get<FolderDialog>(*app->modal).error, "Le nom du dossier est vide");
    EXPECT_TRUE(storage.saves.empty());
    std::get<FolderDialog>(*app->modal).name = "Clients/ACME";
    answer(*app, modal_action::ConfirmFolder{});
    EXPECT_FALSE(app->modal);
    // The slash makes it a folder inside a folder. It is looked up in storage and not in the App,
    // which shows that it was saved as well.
    EXPECT_TRUE(engine::config::folder_exists(storage.config, "Clients/ACME"));
}

TEST_F(DialogOutcomes, HistoryInsertsAtTheConsoleCursorAndTableSearchNeedsAConnection) {
    auto app = make();
    app->open_table_search();
    EXPECT_FALSE(app->modal);
    EXPECT_EQ(app->status_text, "Ouvrez d'abord une connexion");

    app->history.entries.push_back({"SELECT 42", "pg", 1, 1, true});
    // The text ends with a line break and the cursor is left at its end, so the picked statement
    // lands on the new line.
    app->add_console("pg", "c", "-- \n");
    app->open_history();
    answer(*app, modal_action::PickHistory{0});
    EXPECT_EQ(app->tabs[0].console()->text, "-- \nSELECT 42");
    // The cursor moves behind the inserted text, so typing goes on from there.
    EXPECT_EQ(app->tabs[0].console()->cursor, app->tabs[0].console()->text.size());
    app->open_history();
    // The history has one entry, so index 5 points past the end. The pick is ignored and the text
    // stays as it was.
    answer(*app, modal_action::PickHistory{5});  // gone meanwhile: nothing
    EXPECT_EQ(app->tabs[0].console()->text, "-- \nSELECT 42");

    auto& open = app->connections["pg"];
    open.tables = {{"public", {"users", "orders"}}, {"hidden", {"x"}}};
    open.config.hidden_schemas = {"hidden"};
    app->connections["b"].tables = {{"main", {"t"}}};
    app->open_table_search();
    const auto& popup = std::get<TableSearchPopup>(*app->modal);
    // One table of "b" and the two in the public schema of "pg" make three; the one in the hidden
    // schema would have been the fourth.
    ASSERT_EQ(popup.tables.size(), 3U);
    EXPECT_EQ(popup.tables[0].connection, "b");  // connections in name order, hidden schemas left out
    // Nothing has been typed in the search yet, so each table counts as a match.
    EXPECT_EQ(popup.matches.size(), 3U);
}

TEST_F(DialogOutcomes, ClosingAConsoleThroughItsDialogClosesThatTabOnly) {
    auto app = make();
    app->add_console("pg", "a", "select 1");
    const auto second = app->add_console("pg", "b", "select 2");
    app->open_modal(CloseConsoleDialog{second, 1, false});
    // Cancelling closes the dialog alone. The same question is then asked again and answered with
    // discard, which closes the tab with that id whichever tab is active.
    answer(*app, modal_action::Cancel{});
    EXPECT_EQ(app->tabs.size(), 2U);
    app->open_modal(CloseConsoleDialog{second, 1, false});
    answer(*app, modal_action::Discard{});
    ASSERT_EQ(app->tabs.size(), 1U);
    EXPECT_EQ(app->tabs[0].title, "a");
}

TEST_F(DialogOutcomes, CancellingTheQuitDropsAPlannedRelaunchButKeepsTheInstaller) {
    namespace pu = updater::pending_update;
    auto app = make();
    // The same downgrade as with the restart choice, here reached through the dialog's own cancel
    // button, so the mapping of the button is covered too.
    app->update.exit_plan = pu::RunMsiThenRelaunch{"/tmp/setup"};
    app->open_modal(QuitDialog{});
    answer(*app, modal_action::Cancel{});
    ASSERT_TRUE(app->update.exit_plan);
    EXPECT_TRUE(std::holds_alternative<pu::RunMsi>(*app->update.exit_plan));
    app->update.exit_plan = pu::Relaunch{};
    app->open_modal(QuitDialog{});
    answer(*app, modal_action::Cancel{});
    // A bare relaunch has no installer behind it, so nothing remains and the next exit is an
    // ordinary one.
    EXPECT_FALSE(app->update.exit_plan);
}

}  // namespace
}  // namespace ql::gui::app
