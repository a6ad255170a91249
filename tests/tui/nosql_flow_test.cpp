// The terminal's MongoDB and Redis paths against the test servers: the browser, the
// console, the confirmations (and debug mode) and the value viewer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "engine/nosql/nosql.hpp"
#include "engine/nosql/redis/transfer.hpp"
#include "server_env.hpp"
#include "flow_support.hpp"
#include "support.hpp"
#include "tui/actions/connect.hpp"
#include "tui/event_loop.hpp"
#include "tui/actions/nosql.hpp"
#include "tui/state/console_scope.hpp"
#include "tui/actions/transfer.hpp"
#include "tui/ui/frame.hpp"

namespace ql::tui {
namespace {

namespace cfg = ql::engine::config;
using Clock = std::chrono::steady_clock;

// Connects through the same start_connect and poll_connect pair as the event loop, with one
// connection in the configuration. A timeout or a refusal is only a non-fatal failure here, since
// a function that returns a value cannot use ASSERT, so the callers that go on to use
// state.connection assert it first. The state keeps a raw pointer to the runtime, which must
// therefore be declared before the state and outlive it.
AppState connected(const cfg::ConnectionConfig& config, base::Runtime& runtime) {
    cfg::AppConfig app;
    app.connections.push_back(config);
    AppState state = new_app_state(std::move(app), false, true, cfg::QueryTabsState{});
    state.runtime = &runtime;
    start_connect(state);
    // The connect runs in the background, so the loop polls every 10 ms until poll_connect reports
    // an end or 60 seconds have passed. The steady clock keeps the limit unaffected by changes of
    // the system time.
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end && !poll_connect(state)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(state.connection) << state.status;
    return state;
}

// A plain character key. The last field holds the modifiers and is 0 here, so Ctrl+Space is built
// by hand where a test needs it.
term::KeyEvent ch(char32_t c) { return term::KeyEvent{term::Key::Char, c, 0, 0}; }

// Gives the position of a database in the browser, used as the first half of selected_table. A
// miss is a non-fatal failure and returns 0, so the test goes on with the first database and the
// message tells which name was absent.
std::size_t schema_named(const AppState& state, const std::string& name) {
    for (std::size_t i = 0; i < state.schemas.size(); ++i) {
        if (state.schemas[i].name == name) {
            return i;
        }
    }
    ADD_FAILURE() << name << " not listed";
    return 0;
}

// Gives the second half of selected_table. Row 0 is the database's own line, so the entry at index
// i of tables is row i + 1; the first entry that matches wins. On a miss the 0 returned points at
// the database line, after the failure is recorded.
std::size_t row_starting(const AppState& state, std::size_t schema, const std::string& text) {
    const auto& rows = state.schemas[schema].tables;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].starts_with(text)) {
            return i + 1;
        }
    }
    ADD_FAILURE() << text << " not among " << rows.size() << " rows";
    return 0;
}

// Draws the whole interface into an off-screen buffer of 140 by 40 cells and joins its rows with
// newlines. A search in the result finds text that fits on one row, not text that wraps or is cut
// at the edge. The hit areas are needed by draw_tui and then dropped.
std::string drawn(AppState& state) {
    term::Buffer buf(term::Rect{0, 0, 140, 40});
    term::Frame frame{buf};
    auto hits = new_hit_area_list();
    draw_tui(frame, buf.area(), state, *hits);
    std::string text;
    for (const auto& row : buf.rows()) {
        text += row + "\n";
    }
    return text;
}

// Connected to Redis database 11; other Redis tests use it too, so the caller holds its
// lock for the whole test.
cfg::ConnectionConfig redis_db11(const std::string& url) {
    // The name "redis" is the one the deletion question shows later as "Connexion : redis".
    auto config = config_from(url, cfg::DbType::Redis, "redis");
    config.database = "11";
    return config;
}

// One long scenario on one connection: the steps share the state and the server's data, so their
// order matters. The counts checked near the end depend on the keys created on the way.
TEST(TuiNosqlFlow, RedisBrowserConsoleAndFlushdb) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_REDIS_URL");
    base::Runtime runtime(0, 8);
    // Taken before connecting and declared before the state, so it is released after the state is
    // destroyed and covers the whole use of db11.
    const ql::test::FixtureLock lock("redis-db11");
    AppState state = connected(redis_db11(url), runtime);
    ASSERT_TRUE(state.connection);
    // 6,000 keys under "k:", a hash and a key whose name needs quoting, in db11.
    std::string mset = "FLUSHDB\nMSET";
    // The numbers are padded to four digits, k:0000 to k:5999. With the hash and the quoted key
    // the database holds 6002 keys, more than the browser's limit of 5000. The four commands
    // counted below are FLUSHDB, MSET, HSET and SET.
    for (int i = 0; i < 6000; ++i) {
        mset += fmt::format(" k:{:04} v", i);
    }
    mset += "\nHSET h:1 name Ann age 7\nSET \"a b\\\"c\" 1";
    run_nosql_command(state, mset, std::nullopt);
    ASSERT_TRUE(state.status.starts_with("4 commande(s) exécutée(s)")) << state.status;

    const std::size_t db11 = schema_named(state, "db11");
    state.focus = Focus::Tables;
    // selected_table is a pair of database index and row, and row 0 is the database line itself.
    // Enter on it lists the keys, as no browser exists for db11 yet.
    state.selected_table = {db11, 0};
    press(state, key(term::Key::Enter));
    EXPECT_TRUE(state.schemas[db11].expanded);
    ASSERT_TRUE(state.nosql.redis_browsers.contains(11));
    // A reference into the map of browsers, used for the checks just below. Later steps list again
    // and flush, so they look the entry up anew.
    const auto& browser = state.nosql.redis_browsers.at(11);
    EXPECT_EQ(browser.keys.size(), kRedisKeyLimit);
    EXPECT_TRUE(browser.truncated);
    EXPECT_TRUE(state.status.ends_with(" dans db11 pour * (limite de 5000 atteinte)")) << state.status;
    EXPECT_EQ(state.schemas[db11].tables.back(), "… plus de 5000 clés : affiner le motif avec /");
    // Rows count from 1, so size() is the row of the last entry, here the line that says the list
    // was cut. It stands for no key: Enter gives advice and opens nothing.
    state.selected_table = {db11, state.schemas[db11].tables.size()};
    press(state, key(term::Key::Enter));
    EXPECT_EQ(state.status, "Trop de clés : affiner le motif avec /");

    // Enter on a folded database row that has its keys folds and unfolds without a scan.
    state.selected_table = {db11, 0};
    press(state, key(term::Key::Enter));
    EXPECT_FALSE(state.schemas[db11].expanded);
    press(state, key(term::Key::Enter));
    EXPECT_TRUE(state.schemas[db11].expanded);

    // A narrower pattern: the folder unfolds, the hash opens as HGETALL in its database.
    list_redis_keys(state, "  h:*  ", db11);
    // The spaces around the typed pattern are trimmed before it is used and stored.
    EXPECT_EQ(state.nosql.redis_browsers.at(11).pattern, "h:*");
    EXPECT_EQ(state.status, "1 clé(s) dans db11 pour h:*");
    // Keys are grouped at the colon, so h:1 appears as a folder "h:" with one key. Unfolded, its
    // child shows the type letter and the rest of the name, "[H] 1", and takes row 2.
    ASSERT_EQ(state.schemas[db11].tables, (std::vector<std::string>{"▶ h: (1)"}));
    state.selected_table = {db11, 1};
    press(state, key(term::Key::Enter));
    ASSERT_EQ(state.schemas[db11].tables, (std::vector<std::string>{"▼ h: (1)", "  [H] 1"}));
    state.selected_table = {db11, 2};
    state.focus = Focus::Tables;
    press(state, key(term::Key::Enter));
    // Opening a key puts the command in the editor and sets the tab's scope to database 11, so
    // running the tab again reads the same database.
    EXPECT_EQ(state.query_tabs[state.active_tab].query, "HGETALL h:1");
    EXPECT_EQ(state.query_tabs[state.active_tab].nosql_scope, std::optional<std::string>("11"));
    ASSERT_TRUE(state.result);
    // One row for each field of the hash: name and age.
    EXPECT_EQ(state.result->rows.size(), 2u);
    // The edit target links the grid to the key it was read from. The deletion and the row edits
    // below depend on it.
    EXPECT_TRUE(state.nosql.edit_target);
    // The deletion question names the connection the value was read through; "n" keeps it.
    ASSERT_EQ(state.focus, Focus::Results);
    press(state, ch(U'd'));
    ASSERT_EQ(state.modal, TuiModal::NoSqlConfirm);
    EXPECT_EQ(state.nosql.confirm->title, "Supprimer cet élément de h:1 ?");
    EXPECT_EQ(state.nosql.confirm->lines, std::vector<std::string>{"Connexion : redis"});
    EXPECT_NE(drawn(state).find("Connexion : redis"), std::string::npos) << drawn(state);
    press(state, ch(U'n'));
    EXPECT_EQ(state.modal, TuiModal::None);
    EXPECT_EQ(state.result->rows.size(), 2u);
    press(state, ch(U'v'));
    ASSERT_EQ(state.modal, TuiModal::ValueViewer);
    EXPECT_EQ(state.nosql.value_viewer->title, "Valeur de h:1");
    press(state, key(term::Key::Esc));

    // Edit a hash field and add one through the row editor.
    std::size_t name_row = 0;
    // Redis promises no order for the fields of a hash, so the row to edit is looked up by its
    // field name in column 0. Column 1 holds the value.
    for (std::size_t r = 0; r < state.result->rows.size(); ++r) {
        if (state.result->rows[r][0] == "name") {
            name_row = r;
        }
    }
    state.focus = Focus::Results;
    state.result_selected = name_row;
    press(state, key(term::Key::Enter));
    ASSERT_EQ(state.modal, TuiModal::EditRow);
    EXPECT_EQ(*state.row_table, "db11 h:1");
    (*state.row_values)[1] = "Bob";
    press(state, key(term::Key::Enter));
    // One cell differs from what was read, so one change is counted. The next check shows that the
    // grid is updated in place without a reload.
    EXPECT_EQ(state.status, "1 modification(s) appliquée(s) à h:1 — F5 pour recharger");
    EXPECT_EQ(std::string(state.result->rows[name_row][1]), "Bob");
    press(state, ch(U'a'));
    ASSERT_EQ(state.modal, TuiModal::AddRow);
    *state.row_values = {"city", "Paris"};
    press(state, key(term::Key::Enter));
    // Reads both fields from the server, because the grid alone would not prove that the edit and
    // the added row were written. HMGET is shown as one row per field, with the name in column 0
    // and the value in column 1.
    run_nosql_command(state, "HMGET h:1 name city", std::nullopt);
    ASSERT_EQ(state.result->rows.size(), 2u);
    EXPECT_EQ(std::string(state.result->rows[0][1]), "Bob");
    EXPECT_EQ(std::string(state.result->rows[1][1]), "Paris");

    // A key name that needs quoting is quoted, never pasted raw into the command.
    list_redis_keys(state, "a*", db11);
    state.focus = Focus::Tables;
    // The name has no colon, so the key sits at the top level and its line begins with the type
    // letter, without the indent of a folder's child.
    state.selected_table = {db11, row_starting(state, db11, "[S]")};
    press(state, key(term::Key::Enter));
    EXPECT_EQ(state.query_tabs[state.active_tab].query, "GET \"a b\\\"c\"");
    EXPECT_EQ(std::string(state.result->rows[0][0]), "1");

    // A new key through the form: refusals keep the form open, success lists the key.
    state.focus = Focus::Tables;
    state.selected_table = {db11, 0};
    press(state, ch(U'n'));
    ASSERT_EQ(state.modal, TuiModal::NoSqlForm);
    EXPECT_EQ(state.nosql.form->title, "Nouvelle clé dans db11");
    // A reference into the open form: field 0 is the name, 1 the type, 2 the value and 3 the time
    // to live in seconds. It is used up to the submit that succeeds and closes the form, and the
    // debug step below goes through state.nosql.form again.
    auto& fields = state.nosql.form->fields;
    fields[0].value = "z:1";
    press(state, key(term::Key::Tab));
    for (int i = 0; i < 3; ++i) {
        press(state, key(term::Key::Right));  // string → list → set → zset
    }
    EXPECT_EQ(fields[1].value, "zset");
    // Each entry is a value and a TTL with the message expected, all for the type zset. In turn: a
    // score that is not a number, an array where an object is needed, an object with no member,
    // and a valid value with a TTL of 0, which shows that the TTL is checked too.
    const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> refusals = {
        {{R"({"m": "high"})", ""}, "Score invalide pour m"},
        {{"[1]", ""}, "Un objet JSON est attendu : {\"champ\": \"valeur\"}"},
        {{"{}", ""}, "Une clé vide n'existe pas pour Redis : donner au moins un élément"},
        {{R"({"m": 2})", "0"}, "TTL invalide : 0 (secondes)"},
    };
    for (const auto& [input, message] : refusals) {
        fields[2].value = input.first;
        fields[3].value = input.second;
        press(state, key(term::Key::Enter));
        EXPECT_EQ(state.status, message);
        // The form stays open after each refusal, which lets the next round reuse the same fields.
        EXPECT_EQ(state.modal, TuiModal::NoSqlForm);
    }
    fields[2].value = R"({"m": 2.5})";
    fields[3].value = "600";
    press(state, key(term::Key::Enter));
    EXPECT_EQ(state.status, "Clé z:1 créée dans db11");
    EXPECT_EQ(state.modal, TuiModal::None);
    // The grid shows the reply of the last command, so row 0 is the TTL and not the score. It is
    // read right after the creation, hence the full 600.
    run_nosql_command(state, "ZSCORE z:1 m\nTTL z:1", std::nullopt);
    EXPECT_EQ(std::string(state.result->rows[0][0]), "600");
    // Debug mode: the form shows the commands and creates nothing.
    state.debug = true;
    state.focus = Focus::Tables;
    state.selected_table = {db11, 0};
    press(state, ch(U'n'));
    state.nosql.form->fields[0].value = "d b";
    // The type is set directly instead of with the arrow keys. The name and the value each contain
    // a space, to see them quoted in the commands.
    state.nosql.form->fields[1].value = "hash";
    state.nosql.form->fields[2].value = R"({"f": "v 1"})";
    state.nosql.form->fields[3].value = "60";
    press(state, key(term::Key::Enter));
    EXPECT_EQ(state.status, "Debug : commandes copiées dans l'éditeur (non exécutées)");
    // SELECT comes first so that the copied commands act on db11 wherever they are run. The name
    // "d b" and the value "v 1" are quoted, while f and 60 need no quotes.
    EXPECT_EQ(state.query_tabs[state.active_tab].query, "SELECT 11\nHSET \"d b\" f \"v 1\"\nEXPIRE \"d b\" 60");
    state.debug = false;
    // Asks the server itself: 0 means that the key was not created.
    run_nosql_command(state, "EXISTS \"d b\"", std::nullopt);
    EXPECT_EQ(std::string(state.result->rows[0][0]), "0");

    // The pattern prompt starts from the current pattern and lists with the new one.
    state.focus = Focus::Tables;
    state.selected_table = {db11, 0};
    press(state, ch(U'/'));
    ASSERT_EQ(state.modal, TuiModal::NoSqlForm);
    // The prompt still holds "a*", the last pattern listed: creating z:1 did not change it.
    EXPECT_EQ(state.nosql.form->fields[0].value, "a*");
    state.nosql.form->fields[0].value = "z*";
    press(state, key(term::Key::Enter));
    EXPECT_EQ(state.status, "1 clé(s) dans db11 pour z*");

    // Keys out to a file: the pattern's keys, the database's default name first.
    const auto file = std::filesystem::temp_directory_path() / ("ql-tui-redis-" + std::to_string(::getpid()) + ".json");
    std::filesystem::remove(file);
    state.focus = Focus::Tables;
    state.selected_table = {db11, 0};
    press(state, ch(U'E'));
    ASSERT_EQ(state.modal, TuiModal::NoSqlTransfer);
    EXPECT_EQ(state.nosql.transfer->path, "db11.json");
    // The dialog has its own pattern, apart from the browser's, which is "z*" at this point. With
    // "h:*" one key, h:1, is written.
    state.nosql.transfer->pattern = "h:*";
    state.nosql.transfer->path = file.string();
    press(state, key(term::Key::Enter));
    // Enter only queues the transfer; this call carries it out. The function passed in does
    // nothing, as there is no screen to refresh.
    run_pending_transfer(state, [] {});
    EXPECT_EQ(state.status, "1 clé(s) de db11 exportée(s) vers " + file.string());

    // FLUSHDB: only on the database row; Enter answers no; debug mode shows the command.
    state.focus = Focus::Tables;
    // Row 1 is an entry below the database line, so "t" answers with a hint and opens no question.
    state.selected_table = {db11, 1};
    press(state, ch(U't'));
    EXPECT_EQ(state.status, "Sur une base (db0…) : t la vide (FLUSHDB)");
    state.selected_table = {db11, 0};
    press(state, ch(U't'));
    ASSERT_EQ(state.modal, TuiModal::NoSqlConfirm);
    EXPECT_EQ(state.nosql.confirm->title, "Vider la base db11 (FLUSHDB) ?");
    // Enter picks the harmless answer of a destructive question. Agreement takes a letter, and
    // both "o" and "y" are accepted further down.
    press(state, key(term::Key::Enter));
    EXPECT_EQ(state.status, "Annulé");
    state.debug = true;
    press(state, ch(U't'));
    press(state, ch(U'o'));
    EXPECT_EQ(state.status, "Debug : commandes copiées dans l'éditeur (non exécutées)");
    EXPECT_EQ(state.query_tabs[state.active_tab].query, "SELECT 11\nFLUSHDB");
    state.debug = false;
    run_nosql_command(state, "DBSIZE", std::nullopt);
    // The count is 6000 keys under "k:", plus h:1, the quoted key and z:1. It proves that the
    // cancelled flush and the debug one removed nothing, and that the form's debug run added
    // nothing.
    EXPECT_EQ(std::string(state.result->rows[0][0]), "6003");
    state.focus = Focus::Tables;
    press(state, ch(U't'));
    press(state, ch(U'y'));
    EXPECT_EQ(state.status, "Base db11 vidée");
    // Once flushed, the listed keys are dropped with their browser, so the tree cannot offer keys
    // that are gone.
    EXPECT_FALSE(state.nosql.redis_browsers.contains(11));
    EXPECT_TRUE(state.schemas[db11].tables.empty());
    run_nosql_command(state, "DBSIZE", std::nullopt);
    EXPECT_EQ(std::string(state.result->rows[0][0]), "0");

    // The file back in; a file without a known extension is refused first.
    state.focus = Focus::Tables;
    // The selection is still the database line from the flush, which makes db11 the target of the
    // import.
    press(state, ch(U'I'));
    ASSERT_EQ(state.modal, TuiModal::NoSqlTransfer);
    state.nosql.transfer->path = "keys.txt";
    press(state, key(term::Key::Enter));
    EXPECT_EQ(state.status, "Extension attendue : .json, .jsonl ou .csv");
    // The refusal left the dialog open, so correcting the path and pressing Enter again is enough.
    state.nosql.transfer->path = file.string();
    press(state, key(term::Key::Enter));
    run_pending_transfer(state, [] {});
    EXPECT_EQ(state.status, "1 clé(s) importée(s) dans db11");
    // "Bob" is the value after the edit, not the "Ann" first stored, so the file held what the
    // server had at export time.
    run_nosql_command(state, "HGET h:1 name", std::nullopt);
    EXPECT_EQ(std::string(state.result->rows[0][0]), "Bob");
    // The shown result to a file named after its key.
    state.focus = Focus::Results;
    run_nosql_command(state, "HGETALL h:1", std::nullopt);
    press(state, ch(U'x'));
    ASSERT_EQ(state.modal, TuiModal::NoSqlTransfer);
    // The colon of the key name becomes an underscore in the suggested file name.
    EXPECT_EQ(state.nosql.transfer->path, "h_1.json");
    state.nosql.transfer->focus = TransferField::Format;
    press(state, key(term::Key::Right));
    // Changing the format also changes the extension of the suggested path.
    EXPECT_EQ(state.nosql.transfer->path, "h_1.csv");
    // The path ends in .json while the chosen format is CSV: the format field decides, as the
    // status shows. The file exists from the earlier export, so Enter asks and "y" lets it be
    // replaced.
    state.nosql.transfer->path = file.string();
    press(state, key(term::Key::Enter));
    press(state, ch(U'y'));
    run_pending_transfer(state, [] {});
    // Three rows: name, age and the city added in the row editor, all brought back by the import.
    EXPECT_EQ(state.status, "3 ligne(s) exportée(s) vers " + file.string() + " (CSV)");
    std::filesystem::remove(file);

    // F5 on a destructive console asks first.
    state.query_tabs[state.active_tab].query = "SET x 1\nFLUSHDB";
    state.focus = Focus::Editor;
    // Stands for the F5 key: after_event picks up the pending run. Of the two commands, FLUSHDB is
    // the one counted as destructive, so the question says 1.
    state.pending_run = RunRequest::All;
    term::MemoryBackend backend(term::Size{100, 30});
    term::Screen screen(backend);
    auto hits = new_hit_area_list();
    // An event source with nothing to deliver, so that after_event acts on the state alone.
    struct NoEvents final : term::EventSource {
        std::expected<std::optional<term::Event>, std::string> poll_event(std::chrono::milliseconds) override {
            // An empty optional inside a successful result: no event came and there was no error.
            // Returning std::nullopt bare would mean the same, but this spells out which layer is
            // empty.
            return std::optional<term::Event>{};
        }
        bool take_redraw_request() override { return false; }
    } events;
    ASSERT_TRUE(after_event(screen, events, state, *hits));
    ASSERT_EQ(state.modal, TuiModal::NoSqlConfirm);
    EXPECT_EQ(state.nosql.confirm->title, "1 commande(s) destructive(s) : exécuter ?");
    press(state, ch(U'n'));
    // The connection is moved out, so this must be the last use of it; the state is not used for
    // commands afterwards.
    engine::db::close_connection(std::move(*state.connection));
}

// Compares the whole label, so "user:1" does not match a longer key such as "user:10".
bool has_label(const AppState& state, std::string_view label) {
    return std::any_of(state.completions.begin(), state.completions.end(),
                       [&](const auto& item) { return item.label == label; });
}

// Key counts from INFO until a database is listed, then the listed keys; a reload lists
// again; the console completes key names (not SQL); a new connect leaves the result read-only.
TEST(TuiNosqlFlow, RedisCountsCompletionAndReconnect) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_REDIS_URL");
    base::Runtime runtime(0, 8);
    const ql::test::FixtureLock lock("redis-db11");
    AppState state = connected(redis_db11(url), runtime);
    ASSERT_TRUE(state.connection);
    // Starts from an empty database, whatever an earlier test left in db11, so that the counts
    // below are exact.
    run_nosql_command(state, "FLUSHDB\nSET user:1 a\nSET user:2 b", std::nullopt);
    refresh_tables(state);
    const std::size_t db11 = schema_named(state, "db11");
    // The database is still folded and no key has been listed, so the 2 comes from the server's
    // own figures.
    EXPECT_NE(drawn(state).find("▶ db11 (2 clés)"), std::string::npos) << drawn(state);

    state.focus = Focus::Tables;
    state.selected_table = {db11, 0};
    press(state, key(term::Key::Enter));
    ASSERT_TRUE(state.nosql.redis_browsers.contains(11));
    // Written from the console, behind the browser's back. The next check finds the line still at
    // 2, the number of keys it listed.
    run_nosql_command(state, "SET user:3 c", std::nullopt);
    EXPECT_NE(drawn(state).find("▼ db11 (2 clés)"), std::string::npos);  // what the browser listed
    refresh_tables(state);
    // The refresh drops the listed keys and folds the line again, so the count comes from the
    // server once more and includes user:3.
    EXPECT_TRUE(state.nosql.redis_browsers.empty());
    EXPECT_NE(drawn(state).find("▶ db11 (3 clés)"), std::string::npos) << drawn(state);

    // Completion of the console offers the listed keys of its database.
    state.focus = Focus::Tables;
    state.selected_table = {db11, 0};
    press(state, key(term::Key::Enter));
    // Completion takes the keys of the database the console is set to, so the scope must match the
    // browser filled just above.
    set_console_scope(state, "11");
    state.focus = Focus::Editor;
    state.query_tabs[state.active_tab].query = "GET us";
    // The cursor is at the end of "GET us", which has 6 characters, so "us" is the word being
    // completed.
    state.query_tabs[state.active_tab].cursor_position = 6;
    press(state, term::KeyEvent{term::Key::Char, U' ', 0, term::kCtrl});
    ASSERT_TRUE(state.completion_open);
    EXPECT_TRUE(has_label(state, "user:1")) << state.completions.size();
    EXPECT_FALSE(has_label(state, "FROM"));
    press(state, key(term::Key::Enter));
    // Three keys match and their order depends on the listing, so the check stops at the common
    // prefix.
    EXPECT_TRUE(state.query_tabs[state.active_tab].query.starts_with("GET user:")) << state.query_tabs[state.active_tab].query;

    // A new connect: the browser state is the new server's, the result stays read-only.
    run_nosql_command(state, "GET user:1", std::nullopt);
    ASSERT_TRUE(state.nosql.edit_target);
    // Connects again with the same state. The grid of the old connection stays on screen, but its
    // edit target must go, or an edit would be sent to a server the value may not have come from.
    start_connect(state);
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end && !poll_connect(state)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(state.nosql.edit_target);
    state.focus = Focus::Results;
    press(state, key(term::Key::Enter));
    EXPECT_EQ(state.modal, TuiModal::None);
    EXPECT_TRUE(state.status.starts_with("Résultat en lecture seule")) << state.status;
    // Cleans up through the new connection.
    run_nosql_command(state, "FLUSHDB", std::nullopt);
    engine::db::close_connection(std::move(*state.connection));
}

// A large string opened from the browser shows a bounded preview with its size; the
// result is read-only and says why, and the value viewer holds the preview only.
TEST(TuiNosqlFlow, RedisLargeStringIsPreviewed) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_REDIS_URL");
    base::Runtime runtime(0, 8);
    const ql::test::FixtureLock lock("redis-db11");
    AppState state = connected(redis_db11(url), runtime);
    ASSERT_TRUE(state.connection);
    // SET writes one byte and APPEND adds 3 << 20, that is 3,145,728, for a value just over 3 MiB.
    // The interface shows it as "3,0 Mio".
    run_nosql_command(state, "FLUSHDB\nSET big:1 x\nAPPEND big:1 " + std::string(3 << 20, 'y'), std::nullopt);
    ASSERT_TRUE(state.status.starts_with("3 commande(s) exécutée(s)")) << state.status;
    const std::size_t db11 = schema_named(state, "db11");
    list_redis_keys(state, "big:*", db11);
    state.focus = Focus::Tables;
    // Row 1 is the folder "big:". Enter unfolds it, which makes row 2 the key itself.
    state.selected_table = {db11, 1};
    press(state, key(term::Key::Enter));
    state.selected_table = {db11, 2};
    state.focus = Focus::Tables;
    press(state, key(term::Key::Enter));
    EXPECT_EQ(state.query_tabs[state.active_tab].query, "GET big:1");
    ASSERT_TRUE(state.result);
    ASSERT_EQ(state.result->rows.size(), 1u);
    // The message on failure prints 40 bytes of the cell, not its 64 KiB.
    const std::string cell(state.result->rows[0][0]);
    EXPECT_TRUE(cell.ends_with("… (aperçu : 64 Kio sur 3,0 Mio)")) << cell.substr(0, 40);
    // 64 KiB is 65,536 bytes, so a limit of 70,000 leaves room for the note at the end and still
    // proves that the 3 MiB were not put in the grid.
    EXPECT_LT(cell.size(), 70'000u);
    // With an edit target, saving the row could write the shortened text over the whole value.
    EXPECT_FALSE(state.nosql.edit_target);
    EXPECT_EQ(state.nosql.read_only_note, std::optional<std::string>("Lecture seule : valeur de 3,0 Mio affichée en aperçu"));
    const std::string screen = drawn(state);
    std::ofstream(std::string(QL_CAPTURE_DIR) + "/tui-redis-large-preview.txt") << screen;
    EXPECT_NE(screen.find(" — Lecture seule : valeur de 3,0 Mio affichée en aperçu"), std::string::npos) << screen;
    state.focus = Focus::Results;
    press(state, key(term::Key::Enter));
    EXPECT_EQ(state.modal, TuiModal::None);
    // Enter on a read-only grid opens no editor and repeats the reason in the status line.
    EXPECT_EQ(state.status, "Lecture seule : valeur de 3,0 Mio affichée en aperçu");
    press(state, ch(U'v'));
    ASSERT_EQ(state.modal, TuiModal::ValueViewer);
    std::size_t shown = 0;
    // Adds up the bytes of the lines, without their line ends, to hold the viewer to the same
    // bound as the cell.
    for (const auto& line : state.nosql.value_viewer->lines) {
        shown += line.size();
    }
    EXPECT_LT(shown, 70'000u);
    const std::string viewer = drawn(state);
    std::ofstream(std::string(QL_CAPTURE_DIR) + "/tui-redis-large-viewer.txt") << viewer;
    EXPECT_NE(viewer.find("Ligne 1"), std::string::npos) << viewer;
    press(state, key(term::Key::Esc));
    run_nosql_command(state, "FLUSHDB", std::nullopt);
    engine::db::close_connection(std::move(*state.connection));
}

// The file the terminal's export streams its keys to (a string past 1 MiB whose bytes are
// not UTF-8, a hash and a list, each with a TTL) reads back, in each format it offers, as
// what the server holds, and no temporary file is left beside it. A file that cannot be
// made is said.
TEST(TuiNosqlFlow, RedisExportFileReadsBackWhatTheServerHolds) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_REDIS_URL");
    namespace redis = engine::nosql::redis;
    base::Runtime runtime(0, 8);
    const ql::test::FixtureLock lock("redis-db11");
    AppState state = connected(redis_db11(url), runtime);
    ASSERT_TRUE(state.connection);
    run_nosql_command(state, "FLUSHDB", std::nullopt);
    std::string big;
    // Each turn adds 9 bytes: one that varies and eight fixed ones with a line end, a quote and a
    // backslash, which both formats have to escape. 5 << 18 is 1,310,720, so the string stops at
    // 1,310,724 bytes. As 7 and 256 share no factor, i * 7 % 256 takes all 256 byte values, and
    // those from 128 up, followed by "t", are not valid UTF-8.
    for (std::size_t i = 0; big.size() <= (std::size_t{5} << 18); ++i) {
        big += static_cast<char>(i * 7 % 256);
        big += "text\r\n\"\\";
    }
    // Listed in ascending order of key, which the comparison by index at the end needs. The
    // explicit length 3 keeps the zero byte inside "v\0w", where a plain literal would stop at
    // "v".
    const std::vector<std::pair<std::string, redis::RedisValue>> stored{
        {"bin:big", redis::StringValue{big}},
        {"bin:h", redis::HashValue{{{"f\xff", std::string("v\0w", 3)}, {"g", "2"}}}},
        {"bin:l", redis::ListValue{{"a", "\xc3", "c"}}},
    };
    auto handle = engine::nosql::as_redis_connection(*state.connection);
    ASSERT_TRUE(handle) << handle.error();
    for (const auto& [name, value] : stored) {
        // Written through the engine, so raw bytes reach the server without passing through the
        // console's quoting. Each key gets 3600 seconds to live.
        ASSERT_TRUE(redis::redis_write_key(*handle, 11, name, value, 3600)) << name;
    }
    const std::size_t db11 = schema_named(state, "db11");
    const auto folder = std::filesystem::temp_directory_path() / ("ql-tui-redis-export-" + std::to_string(::getpid()));
    // Starts from an empty folder, because its whole content is compared at the end and an
    // existing file would make the export ask first.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    // Runs one export from the browser, from "E" to the end of the transfer. The format is set in
    // the dialog and not taken from the extension. A failed ASSERT here leaves the lambda only,
    // and the caller goes on to its own checks.
    const auto export_to = [&](const std::filesystem::path& file,
                               engine::nosql::mongo::TransferFormat format) {
        state.focus = Focus::Tables;
        state.selected_table = {db11, 0};
        press(state, ch(U'E'));
        ASSERT_EQ(state.modal, TuiModal::NoSqlTransfer);
        state.nosql.transfer->pattern = "bin:*";
        state.nosql.transfer->path = file.string();
        state.nosql.transfer->format = format;
        press(state, key(term::Key::Enter));
        run_pending_transfer(state, [] {});
    };
    for (const auto format :
         {engine::nosql::mongo::TransferFormat::Json, engine::nosql::mongo::TransferFormat::Csv}) {
        const auto file =
            folder / (format == engine::nosql::mongo::TransferFormat::Csv ? "keys.csv" : "keys.json");
        SCOPED_TRACE(file.filename().string());
        export_to(file, format);
        EXPECT_EQ(state.status, "3 clé(s) de db11 exportée(s) vers " + file.string());
        // Binary mode and a stream buffer iterator give the bytes as they are: no white space is
        // skipped and no line end is converted.
        std::ifstream in(file, std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        // The dialog uses the mongo format type. The cast carries the number over, so Json and Csv
        // must have the same values in both types.
        auto records = redis::parse_redis_import(text, static_cast<redis::TransferFormat>(format));
        ASSERT_TRUE(records) << records.error();
        ASSERT_EQ(records->size(), stored.size());
        std::vector<redis::KeyDump> read;
        // Parsing can fail at two levels: for the file as a whole, checked above, and for a single
        // record, checked here before its value is moved out.
        for (auto& record : *records) {
            ASSERT_TRUE(record) << record.error();
            read.push_back(std::move(*record));
        }
        // The server scans keys in no fixed order, so the records are sorted to line up with the
        // stored list.
        std::ranges::sort(read, {}, &redis::KeyDump::key);
        for (std::size_t i = 0; i < stored.size(); ++i) {
            EXPECT_EQ(read[i].key, stored[i].first);
            EXPECT_TRUE(read[i].value == stored[i].second) << read[i].key;
            ASSERT_TRUE(read[i].ttl.has_value()) << read[i].key;
            // The TTL runs down between the write and the export. The range allows 600 seconds for
            // that and still tells a real TTL from a lost one.
            EXPECT_GT(*read[i].ttl, 3000);
            EXPECT_LE(*read[i].ttl, 3600);
        }
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"keys.csv", "keys.json"}));  // no temporary left

    // keys.csv is a regular file from the loop above, so no folder can be made under it and the
    // export has to fail.
    const auto unreachable = folder / "keys.csv" / "sub" / "keys.json";
    export_to(unreachable, engine::nosql::mongo::TransferFormat::Json);
    EXPECT_EQ(state.status, "Export de db11 : Écriture de " + unreachable.string() + " impossible");
    run_nosql_command(state, "FLUSHDB", std::nullopt);
    std::filesystem::remove_all(folder);
    engine::db::close_connection(std::move(*state.connection));
}

// One long scenario in which later steps rely on the documents left by earlier ones. The database
// name contains the process id, so runs at the same time do not meet and no lock is taken, unlike
// for Redis.
TEST(TuiNosqlFlow, MongoBrowserConsoleAndClear) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_MONGO_URL");
    base::Runtime runtime(0, 8);
    AppState state = connected(config_from(url, cfg::DbType::MongoDB, "mongo"), runtime);
    ASSERT_TRUE(state.connection);
    const std::string db = "ql_tui_" + std::to_string(::getpid());
    // The scope decides which database "db" means, so it is set before the drop and the insert.
    set_console_scope(state, db);
    run_nosql_command(state,
                      "db.dropDatabase(); db.getCollection(\"t\\\"q\").insertMany([{a: 1}, {a: 2, b: ISODate(\"2024-01-02T03:04:05Z\")}])",
                      std::nullopt);
    ASSERT_TRUE(state.status.starts_with("2 commande(s) exécutée(s)")) << state.status;
    refresh_tables(state);
    const std::size_t schema = schema_named(state, db);
    // Unfolded directly, without a key press, so that row 1 is the collection. Its name contains a
    // quote to test the escaping everywhere it appears.
    state.schemas[schema].expanded = true;
    state.focus = Focus::Tables;
    state.selected_table = {schema, 1};
    ASSERT_EQ(state.schemas[schema].tables.front(), "t\"q");
    // Clears the scope, so that finding it set after Enter proves that opening the collection sets
    // it.
    set_console_scope(state, std::nullopt);
    press(state, key(term::Key::Enter));
    // The name is a quoted, escaped literal: the command reads back the same collection.
    EXPECT_EQ(state.query_tabs[state.active_tab].query, "db.getCollection(\"t\\\"q\").find({}).limit(100)");
    EXPECT_EQ(state.query_tabs[state.active_tab].nosql_scope, std::optional<std::string>(db));
    ASSERT_TRUE(state.result);
    EXPECT_EQ(state.result->rows.size(), 2u);
    EXPECT_TRUE(state.status.starts_with("1 commande(s) exécutée(s) : 2 ligne(s) en ")) << state.status;

    // The console completes collection names, not SQL.
    state.focus = Focus::Editor;
    state.query_tabs[state.active_tab].query = "db.";
    state.query_tabs[state.active_tab].cursor_position = 3;
    // Ctrl+Space at the end of "db.", whose length is 3. The label is searched for the name rather
    // than compared with it, since it may carry more text around the name.
    press(state, term::KeyEvent{term::Key::Char, U' ', 0, term::kCtrl});
    ASSERT_TRUE(state.completion_open);
    EXPECT_TRUE(std::any_of(state.completions.begin(), state.completions.end(),
                            [](const auto& item) { return item.label.find("t\"q") != std::string::npos; }))
        << state.completions.front().label;
    EXPECT_FALSE(has_label(state, "SELECT"));
    press(state, key(term::Key::Esc));
    state.focus = Focus::Results;

    // The viewer shows the stored document with its types.
    state.result_selected = 1;
    press(state, ch(U'v'));
    ASSERT_EQ(state.modal, TuiModal::ValueViewer);
    EXPECT_EQ(state.nosql.value_viewer->title, "Document de " + db + ".t\"q");
    std::string all;
    for (const auto& line : state.nosql.value_viewer->lines) {
        all += line + "\n";
    }
    EXPECT_NE(all.find("ISODate("), std::string::npos) << all;
    press(state, key(term::Key::Esc));

    // Two fields of one document: debug mode shows the command of each edit, then both go
    // to the server through the engine's edits.
    state.focus = Focus::Results;
    state.result_selected = 0;
    // Columns are found by name, as the grid also holds _id and its layout is not fixed by the
    // test.
    std::size_t a_col = 0;
    for (std::size_t c = 0; c < state.result->columns.size(); ++c) {
        if (state.result->columns[c].name == "a") {
            a_col = c;
        }
    }
    // Changes two fields of the selected document and submits them. Values are typed as literals,
    // so the string needs its own quotes while 10 is a number. The first document has no field b,
    // but the column exists because the second one has it. It is called twice, first in debug mode
    // and then for real.
    const auto edit_first = [&] {
        press(state, key(term::Key::Enter));
        ASSERT_EQ(state.modal, TuiModal::EditRow);
        for (std::size_t c = 0; c < state.result->columns.size(); ++c) {
            if (state.result->columns[c].name == "b") {
                (*state.row_values)[c] = "\"new\"";
            }
        }
        (*state.row_values)[a_col] = "10";
        press(state, key(term::Key::Enter));
    };
    state.debug = true;
    edit_first();
    const std::string shown = state.query_tabs[state.active_tab].query;
    EXPECT_EQ(state.status, "Debug : commandes copiées dans l'éditeur (non exécutées)");
    // find and rfind differ when "updateOne" occurs at least twice, one for each field. Without an
    // occurrence both give npos and the check fails, so it covers that case too.
    EXPECT_NE(shown.find("updateOne"), shown.rfind("updateOne")) << shown;
    EXPECT_NE(shown.find("$set"), std::string::npos) << shown;
    EXPECT_EQ(std::string(state.result->rows[0][a_col]), "1");  // nothing written in debug mode
    state.debug = false;
    edit_first();
    EXPECT_EQ(state.status, "2 modification(s) appliquée(s) à " + db + ".t\"q — F5 pour recharger");
    // Counts on the server with both new values in one filter, which proves that the two edits
    // reached the same document and kept their types.
    run_nosql_command(state, "db.getCollection(\"t\\\"q\").countDocuments({a: 10, b: \"new\"})", std::nullopt);
    EXPECT_EQ(std::string(state.result->rows[0][0]), "1");
    // Sorted by a, the rows are now 2 and 10, so row 1 below is the document just edited.
    run_nosql_command(state, "db.getCollection(\"t\\\"q\").find({}).sort({a: 1})", std::nullopt);

    // Deleting the last of two rows leaves one row and one document.
    state.focus = Focus::Results;
    state.result_selected = 1;
    press(state, ch(U'd'));
    ASSERT_EQ(state.modal, TuiModal::NoSqlConfirm);
    EXPECT_EQ(state.nosql.confirm->title, "Supprimer ce document de " + db + ".t\"q ?");
    EXPECT_EQ(state.nosql.confirm->lines, std::vector<std::string>{"Connexion : mongo"});
    EXPECT_NE(drawn(state).find("Connexion : mongo"), std::string::npos) << drawn(state);
    press(state, ch(U'o'));
    EXPECT_EQ(state.result->rows.size(), 1u);
    // The selection was on the deleted last row and moves back to the one that remains.
    EXPECT_EQ(state.result_selected, 0u);
    // The target keeps one document for each row. It must shrink together with the grid, or the
    // next edit would be applied to another document than the one shown.
    EXPECT_EQ(std::get<engine::nosql::mongo::DocumentsTarget>(*state.nosql.edit_target).documents.size(), 1u);

    // A document another client removed meanwhile: the edit says so, nothing counts as done.
    {
        // A second state with its own connection plays the other client. The first state gets no
        // notice and still shows the row.
        AppState other = connected(config_from(url, cfg::DbType::MongoDB, "mongo"), runtime);
        set_console_scope(other, db);
        run_nosql_command(other, "db.getCollection(\"t\\\"q\").deleteMany({})", std::nullopt);
        EXPECT_TRUE(other.status.starts_with("1 commande(s)")) << other.status;
        engine::db::close_connection(std::move(*other.connection));
    }
    state.focus = Focus::Results;
    state.result_selected = 0;
    press(state, key(term::Key::Enter));
    ASSERT_EQ(state.modal, TuiModal::EditRow);
    (*state.row_values)[a_col] = "3";
    press(state, key(term::Key::Enter));
    EXPECT_TRUE(state.status.starts_with("Échec : ")) << state.status;
    EXPECT_NE(state.status.find("document introuvable"), std::string::npos) << state.status;
    // The grid keeps the old value, since nothing was written.
    EXPECT_EQ(std::string(state.result->rows[0][a_col]), "2");
    // Puts one document back, so the index, export and clearing steps below work on a collection
    // with exactly one.
    run_nosql_command(state, "db.getCollection(\"t\\\"q\").insertOne({a: 2})", std::nullopt);

    // Indexes: the list, the _id_ index kept, a new unique TTL index, a cancelled then a
    // confirmed drop.
    state.focus = Focus::Tables;
    press(state, ch(U's'));
    ASSERT_EQ(state.modal, TuiModal::IndexList);
    // The collection was created by a plain insert, so it has just the _id_ index. That makes it
    // the selected one, and "d" is refused.
    ASSERT_EQ(state.nosql.index_list->indexes.size(), 1u);
    press(state, ch(U'd'));
    EXPECT_EQ(state.status, "L'index _id_ ne se supprime pas");
    // Debug mode: the command goes to the console, nothing runs; the list, opened again,
    // still has the indexes it had.
    const auto shown_not_run = [&](std::string_view command, std::size_t indexes) {
        EXPECT_EQ(state.status, "Debug : commandes copiées dans l'éditeur (non exécutées)");
        EXPECT_NE(state.query_tabs[state.active_tab].query.find(command), std::string::npos)
            << state.query_tabs[state.active_tab].query;
        state.debug = false;
        state.focus = Focus::Tables;
        press(state, ch(U's'));
        ASSERT_EQ(state.modal, TuiModal::IndexList);
        ASSERT_EQ(state.nosql.index_list->indexes.size(), indexes);
    };
    state.debug = true;
    press(state, ch(U'n'));
    ASSERT_EQ(state.modal, TuiModal::NoSqlForm);
    state.nosql.form->fields[0].value = "{a: 1}";
    press(state, key(term::Key::Enter));
    // The closing parenthesis is left out of the search because options may follow the keys. The
    // list still has 1 index.
    shown_not_run("createIndex({a: 1}", 1);
    press(state, ch(U'n'));
    ASSERT_EQ(state.modal, TuiModal::NoSqlForm);
    state.nosql.form->fields[0].value = "{a: 1}";
    // Field 4 is the TTL. An index accepts 0, while the form for a Redis key refuses it. The
    // document survives the index because MongoDB expires only documents whose indexed field holds
    // a date, and a is a number here.
    state.nosql.form->fields[4].value = "0";
    // Field 2 is the choice of a unique index, which the right arrow switches to "oui".
    state.nosql.form->focus = 2;
    press(state, key(term::Key::Right));
    EXPECT_EQ(state.nosql.form->fields[2].value, "oui");
    press(state, key(term::Key::Enter));
    EXPECT_EQ(state.status, "Index a_1 créé sur " + db + ".t\"q");
    ASSERT_EQ(state.modal, TuiModal::IndexList);
    ASSERT_EQ(state.nosql.index_list->indexes.size(), 2u);
    EXPECT_NE(drawn(state).find("a_1  {a: 1}  [unique, TTL 0 s]"), std::string::npos) << drawn(state);
    // Moves from _id_ to a_1. The same step is needed again after the debug run, because the list
    // is opened anew.
    press(state, key(term::Key::Down));
    // Debug mode: dropping shows the command and keeps the index.
    state.debug = true;
    press(state, ch(U'd'));
    press(state, ch(U'o'));
    shown_not_run("dropIndex(\"a_1\")", 2);
    press(state, key(term::Key::Down));
    press(state, ch(U'd'));
    ASSERT_EQ(state.modal, TuiModal::NoSqlConfirm);
    press(state, key(term::Key::Enter));
    // Enter answers no and returns to the index list, not to the browser. The selection is still
    // a_1, so "d" asks about it again.
    EXPECT_EQ(state.modal, TuiModal::IndexList);
    press(state, ch(U'd'));
    press(state, ch(U'o'));
    EXPECT_EQ(state.status, "Index a_1 supprimé");
    EXPECT_EQ(state.nosql.index_list->indexes.size(), 1u);
    press(state, key(term::Key::Esc));
    EXPECT_EQ(state.modal, TuiModal::None);

    // Export the collection to a folder; an existing file is replaced only after "y".
    const auto folder = std::filesystem::temp_directory_path() / ("ql-tui-mongo-" + std::to_string(::getpid()));
    // The folder does not exist when the export starts, so the export has to create it.
    std::filesystem::remove_all(folder);
    state.focus = Focus::Tables;
    press(state, ch(U'E'));
    ASSERT_EQ(state.modal, TuiModal::NoSqlTransfer);
    // Points into the dialog now open. The pointer is taken again when the import opens a new
    // dialog.
    auto* tr = &*state.nosql.transfer;
    EXPECT_EQ(tr->mode, TransferMode::Export);
    // Opened on a collection, the dialog ticks that one and no other.
    ASSERT_EQ(std::count_if(tr->items.begin(), tr->items.end(), [](const auto& i) { return i.checked; }), 1);
    tr->path = folder.string();
    press(state, key(term::Key::Enter));
    ASSERT_TRUE(state.pending_action);
    run_pending_transfer(state, [] {});
    EXPECT_EQ(state.status, "1 document(s) exporté(s) de 1 collection(s) vers " + folder.string());
    // The file is named after the database and the collection, with the quote of t"q replaced by
    // an underscore.
    const auto file = folder / (db + ".t_q.json");
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);  // nothing else left behind
    press(state, ch(U'E'));
    state.nosql.transfer->path = folder.string();
    press(state, key(term::Key::Enter));
    // The second export waits for an answer: nothing is queued while the question is open, and "n"
    // leaves it so.
    EXPECT_FALSE(state.pending_action);
    EXPECT_TRUE(state.status.starts_with(file.string() + " existe déjà")) << state.status;
    press(state, ch(U'n'));
    EXPECT_FALSE(state.pending_action);
    press(state, key(term::Key::Esc));

    // Clearing the collection: debug mode only shows the command.
    state.focus = Focus::Tables;
    state.debug = true;
    press(state, ch(U't'));
    ASSERT_EQ(state.modal, TuiModal::NoSqlConfirm);
    EXPECT_EQ(state.nosql.confirm->title, "Vider la collection " + db + ".t\"q ?");
    press(state, ch(U'o'));
    EXPECT_EQ(state.status, "Debug : commandes copiées dans l'éditeur (non exécutées)");
    EXPECT_NE(state.query_tabs[state.active_tab].query.find("deleteMany({})"), std::string::npos);
    state.debug = false;
    state.focus = Focus::Tables;
    press(state, ch(U't'));
    press(state, ch(U'y'));
    // The one document deleted is the one inserted again after the failed edit. The count also
    // shows that the debug run had deleted nothing.
    EXPECT_EQ(state.status, "Collection " + db + ".t\"q vidée (1 document(s) supprimé(s))");

    // And back from the folder: Enter on the folder marks the collections with a file; what
    // is imported is what the user ticks.
    state.focus = Focus::Tables;
    press(state, ch(U'I'));
    ASSERT_EQ(state.modal, TuiModal::NoSqlTransfer);
    tr = &*state.nosql.transfer;
    tr->path = folder.string();
    tr->focus = TransferField::Path;
    // Unticks everything first, so that a count of 0 after Enter proves that finding a file does
    // not tick its collection.
    for (auto& item : tr->items) {
        item.checked = false;
    }
    press(state, key(term::Key::Enter));
    // On the path field, Enter looks into the folder and moves to the list. A second Enter, from
    // the list, starts the import if something is ticked.
    EXPECT_EQ(tr->focus, TransferField::Items);
    EXPECT_EQ(std::count_if(tr->items.begin(), tr->items.end(), [](const auto& i) { return i.checked; }), 0);
    const auto with_file =
        std::find_if(tr->items.begin(), tr->items.end(), [](const auto& i) { return i.file_found; });
    ASSERT_NE(with_file, tr->items.end());
    EXPECT_EQ(with_file->collection, "t\"q");
    press(state, key(term::Key::Enter));
    EXPECT_EQ(state.status, "Choisir au moins une collection (Espace)");
    // Space acts on the item at item_index, so the position found above is turned into an index.
    tr->item_index = static_cast<std::size_t>(with_file - tr->items.begin());
    press(state, ch(U' '));
    press(state, key(term::Key::Enter));
    run_pending_transfer(state, [] {});
    EXPECT_EQ(state.status, "1 document(s) importé(s)");
    std::filesystem::remove_all(folder);

    // Errors: the failing statement's position, the earlier grid kept.
    set_console_scope(state, db);
    run_nosql_command(state, "db.getCollection(\"x\").insertOne({n: 1}); db.x.find({$bad: 1}); db.x.find({})",
                      std::nullopt);
    EXPECT_TRUE(state.status.starts_with("Erreur (commande 2/2) : ")) << state.status;
    // Removes the database made for this run, as its name would not be used again by a later
    // process.
    run_nosql_command(state, "db.dropDatabase()", std::nullopt);
    engine::db::close_connection(std::move(*state.connection));
}

}  // namespace
}  // namespace ql::tui
