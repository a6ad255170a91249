/*
 * Checks the account rules, the parsing of gcloud's output, the expiry and delay arithmetic, and
 * the renewal loop. The pure functions are tested with tables of inputs and fixed instants.
 * gcloud_login_token runs a real child process, a shell script written to a temporary directory
 * that becomes the whole PATH, with a cache belonging to the fixture instead of the process-wide
 * one. The renewal loop is driven first by a fake clock and a scripted fetcher, then in real time
 * to measure how soon it ends after the pool closes.
 */
#include "engine/db/gcp_iam.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <atomic>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace ql::engine::db {
namespace {

using namespace std::chrono_literals;
using config::DbType;
using Clock = std::chrono::steady_clock;

TEST(GcpIamAccountTest, ValidationRulesInOrder) {
    struct Case {
        DbType engine;
        std::string account;
        std::optional<std::string> message;
    };
    // Some rows break more than one rule to pin down the order: SQLServer with an empty account
    // must report the engine, and a blank account must be reported as missing, not as lacking an
    // "@". The last row shows that outer blanks are accepted while an inner one is not.
    const Case cases[] = {
        {DbType::SQLite, "me@example.com",
         "L'IAM Google Cloud n'est disponible que pour PostgreSQL et MySQL."},
        {DbType::SQLServer, "", "L'IAM Google Cloud n'est disponible que pour PostgreSQL et MySQL."},
        {DbType::Postgres, " \t", "Indique ton compte Google"},
        {DbType::MySQL, "robot",
         "Le compte Google doit être une adresse e-mail (prenom.nom@example.com ou compte "
         "de service)."},
        {DbType::Postgres, "me @example.com", "Le compte Google contient des caractères non autorisés."},
        {DbType::Postgres, "mé@example.com", "Le compte Google contient des caractères non autorisés."},
        {DbType::Postgres, "o'neil@example.com", "Le compte Google contient des caractères non autorisés."},
        {DbType::Postgres, "  first.last+db_1-x@example.com  ", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(validate_gcp_iam_account(c.engine, c.account), c.message) << c.account;
    }
    // The engine is left at its default, which has to be one that IAM accepts for this expectation
    // to hold.
    config::ConnectionConfig config;
    config.username = "  me@example.com ";
    EXPECT_EQ(gcp_iam_account(config), "me@example.com");
    // An absent username must give the same message as a blank one.
    config.username.reset();
    EXPECT_EQ(gcp_iam_account(config), std::unexpected(std::string("Indique ton compte Google")));
}

TEST(GcpIamAccountTest, DatabaseUserAndLoginUser) {
    EXPECT_EQ(gcp_iam_database_user(DbType::Postgres, " bot@proj.iam.GSERVICEACCOUNT.COM "), "bot@proj.iam");
    EXPECT_EQ(gcp_iam_database_user(DbType::Postgres, "me@example.com"), "me@example.com");
    // The suffix alone has no "@", so it is not taken for a service account and does not shrink to
    // an empty name.
    EXPECT_EQ(gcp_iam_database_user(DbType::Postgres, ".gserviceaccount.com"), ".gserviceaccount.com");
    EXPECT_EQ(gcp_iam_database_user(DbType::MySQL, "bot@proj.iam.gserviceaccount.com"), "bot");
    EXPECT_EQ(gcp_iam_database_user(DbType::MySQL, "plain"), "plain");

    // One config is changed step by step: no username, a username, another engine, and last the
    // IAM setting, which alone turns the address into the short MySQL user.
    config::ConnectionConfig config;
    EXPECT_EQ(sql_login_user(config), "postgres");
    config.username = "me@example.com";
    EXPECT_EQ(sql_login_user(config), "me@example.com");
    config.db_type = DbType::MySQL;
    EXPECT_EQ(sql_login_user(config), "me@example.com") << "no IAM: the name as stored";
    config.db_auth = config::DbAuth::GcpIam;
    EXPECT_EQ(sql_login_user(config), "me");
}

TEST(GcloudOutputTest, TokenIsTheFirstNonBlankLineOfPrintableAscii) {
    // Covers blank lines with both line endings, blanks around the token, and a second line that
    // has to be ignored.
    EXPECT_EQ(token_from_gcloud_output("\n  \r\n  ya29.abc-DEF_~!  \r\nsecond\n"), "ya29.abc-DEF_~!");
    const std::expected<std::string, std::string> unreadable =
        std::unexpected(std::string("gcloud n'a pas renvoyé de jeton lisible."));
    // "next" would pass as a token by itself, so this proves that the search ends at the first
    // non-blank line.
    EXPECT_EQ(token_from_gcloud_output("two words\nnext\n"), unreadable);
    EXPECT_EQ(token_from_gcloud_output("jéton\n"), unreadable);
    // A byte that is not valid UTF-8 must lead to the ordinary error, not to a token holding a
    // replacement character.
    EXPECT_EQ(token_from_gcloud_output("\xff\n"), unreadable);
    EXPECT_EQ(token_from_gcloud_output(" \n\n"), unreadable);
}

TEST(GcloudOutputTest, FailuresAreClassifiedOnStandardError) {
    struct Case {
        std::string error_output;
        std::optional<int> exit_code;
        std::string message;
    };
    // The first rows use odd letter case on purpose, since classification ignores it. The later
    // ones go through the fallback text: prefix removal, an unclosed mark, nothing left to show,
    // and the cut at 300 characters.
    const std::string not_found = "gcloud introuvable : installe le SDK Google Cloud ou ajoute-le au PATH";
    const std::string signed_out =
        "Session Google Cloud absente ou expirée. Lance `gcloud auth login` (compte me@example.com).";
    // One character over the limit, to go with the row of exactly 300 that must come back without
    // an ellipsis. The "éé" row tells a count of characters from a count of bytes.
    const std::string long_sentence(301, 'a');
    const Case cases[] = {
        {"sh: 1: GCLOUD: COMMAND NOT FOUND", 127, not_found},
        {"'gcloud' is not recognized as an internal command", 1, not_found},
        {"ERROR: (gcloud.sql) Invalid choice: 'generate-login-token'.", 2,
         "Cette version de gcloud ne sait pas générer de jeton : mets à jour le SDK Google Cloud (`gcloud "
         "components "
         "update`)."},
        {"ERROR: (gcloud.sql.generate-login-token) Please run gcloud AUTH LOGIN to obtain new credentials.",
         1, signed_out},
        {"You do not currently have an active account selected.", 1, signed_out},
        {"\n  \nERROR:  (gcloud.sql.generate-login-token)   Quota exceeded for project.\nmore\n", 1,
         "gcloud n'a pas fourni de jeton : Quota exceeded for project."},
        {"(gcloud without a closing mark", 1,
         "gcloud n'a pas fourni de jeton : (gcloud without a closing mark"},
        {"", 2, "gcloud n'a pas fourni de jeton : code de sortie 2"},
        {"ERROR: (gcloud.sql.generate-login-token)", 3, "gcloud n'a pas fourni de jeton : code de sortie 3"},
        {"   \n", std::nullopt, "gcloud n'a pas fourni de jeton : interrompu"},
        {long_sentence, 1, "gcloud n'a pas fourni de jeton : " + std::string(300, 'a') + "…"},
        {std::string(300, 'b'), 1, "gcloud n'a pas fourni de jeton : " + std::string(300, 'b')},
        {std::string(299, 'c') + "éé", 1, "gcloud n'a pas fourni de jeton : " + std::string(299, 'c') + "é…"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gcloud_failure_text(c.error_output, c.exit_code, "me@example.com"), c.message)
            << c.error_output;
    }
}

TEST(GcloudOutputTest, ExpiryComesFromTheJwtExpClaim) {
    const auto now = Clock::now();
    const std::int64_t unix_now = 1'700'000'000;
    // Only the middle part varies: the expiry code decodes neither the header nor the signature,
    // so fixed text will do for both.
    const auto jwt = [](std::string_view payload_b64) {
        return "eyJhbGciOiJSUzI1NiJ9." + std::string(payload_b64) + ".sig";
    };
    // {"exp":1700000600} and {"exp":1600000000}, base64url without padding
    EXPECT_EQ(login_token_expiry(jwt("eyJleHAiOjE3MDAwMDA2MDB9"), now, unix_now), now + 600s);
    // The same payload with padding must give the same instant, because trailing "=" signs are
    // stripped before decoding.
    EXPECT_EQ(login_token_expiry(jwt("eyJleHAiOjE3MDAwMDA2MDB9=="), now, unix_now), now + 600s);
    EXPECT_EQ(login_token_expiry(jwt("eyJleHAiOjE2MDAwMDAwMDB9"), now, unix_now), now) << "already past";
    const auto fallback = now + 3300s;
    // From here each input fails at a different step: too few dots, too many dots, no exp claim, a
    // negative value, a fraction, a string, bad base64, and text that is not JSON. All must end at
    // the fallback.
    EXPECT_EQ(login_token_expiry("ya29.opaque", now, unix_now), fallback);
    EXPECT_EQ(login_token_expiry("a.b.c.d", now, unix_now), fallback);
    EXPECT_EQ(login_token_expiry(jwt("eyJub3QiOjF9"), now, unix_now), fallback);     // {"not":1}
    EXPECT_EQ(login_token_expiry(jwt("eyJleHAiOi0xfQ"), now, unix_now), fallback);   // {"exp":-1}
    EXPECT_EQ(login_token_expiry(jwt("eyJleHAiOjEuNX0"), now, unix_now), fallback);  // {"exp":1.5}
    EXPECT_EQ(login_token_expiry(jwt("eyJleHAiOiIxIn0"), now, unix_now), fallback);  // {"exp":"1"}
    EXPECT_EQ(login_token_expiry(jwt("not*base64"), now, unix_now), fallback);
    EXPECT_EQ(login_token_expiry(jwt("bm90IGpzb24"), now, unix_now), fallback);  // "not json"
}

// The two entries sit on either side of the limit: 301 s left is a hit, exactly 300 s is a miss.
TEST(GcloudTokenCacheTest, EntryIsReusedOnlyWithMoreThan300SecondsLeft) {
    GcloudTokenCache cache;
    const auto now = Clock::now();
    cache.store("a@x.com", LoginToken{"t1", now + 301s});
    cache.store("b@x.com", LoginToken{"t2", now + 300s});
    ASSERT_TRUE(cache.lookup("a@x.com", now));
    EXPECT_EQ(cache.lookup("a@x.com", now)->token, "t1");
    EXPECT_FALSE(cache.lookup("b@x.com", now));
    EXPECT_FALSE(cache.lookup("c@x.com", now));
    // A second store for the same account must replace the token, not keep the older one.
    cache.store("a@x.com", LoginToken{"t3", now + 1h});
    EXPECT_EQ(cache.lookup("a@x.com", now)->token, "t3");
}

TEST(RenewalScheduleTest, DelaysFollowTheScheduleAndSaturate) {
    const RenewalSchedule schedule;
    const auto now = Clock::now();
    // With the default margin of 300 s, 600 s of life leaves 300 s to wait. The next two cases,
    // less life than the margin and an expiry in the past, both land on the 30 s minimum.
    EXPECT_EQ(renewal_delay(schedule, now + 600s, now), 300s);
    EXPECT_EQ(renewal_delay(schedule, now + 200s, now), 30s);
    EXPECT_EQ(renewal_delay(schedule, now - 10s, now), 30s);
    EXPECT_EQ(renewal_delay(schedule, now + 3300s, now), 3000s);

    // The fifth delay would be 480 s without the cap, so the last two entries show retry_max
    // taking over.
    const std::chrono::milliseconds expected[] = {30s, 60s, 120s, 240s, 300s, 300s};
    for (std::uint32_t n = 1; n <= 6; ++n) {
        EXPECT_EQ(retry_delay(schedule, n), expected[n - 1]) << n;
    }
    // Lifting the cap exposes the raw product. At 33 failures the factor has reached its ceiling
    // of 4294967295 and the product still fits in 64 bits.
    RenewalSchedule unbounded;
    unbounded.retry_max = std::chrono::milliseconds::max();
    EXPECT_EQ(retry_delay(unbounded, 33), 30s * 4294967295LL);
    // 2^62 ms times that factor exceeds 64 bits, which drives the overflow branch.
    unbounded.retry_base = std::chrono::milliseconds(std::int64_t{1} << 62);
    EXPECT_EQ(retry_delay(unbounded, 40), std::chrono::milliseconds::max()) << "saturates";
}

// gcloud_login_token against a stand-in gcloud script put first on the search path.
class GcloudStubTest : public ::testing::Test {
protected:
    // The process id in the name keeps test processes running at the same time out of each other's
    // directory.
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("ql-core-gcloud-" + std::to_string(::getpid()));
    // Read while the fixture is constructed, thus before SetUp changes PATH. A missing variable is
    // stored as an empty string because getenv then returns null.
    std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // GoogleTest builds a new fixture for each test, so no token carries over from one test to
    // another.
    GcloudTokenCache cache;

    void SetUp() override {
        std::filesystem::create_directories(dir);
        // Only the stub: a real gcloud installed on the machine must never answer.
        ::setenv("PATH", dir.string().c_str(), 1);
    }
    // PATH belongs to the whole process, so it has to be put back or later tests would search a
    // deleted directory.
    void TearDown() override {
        ::setenv("PATH", saved_path.c_str(), 1);
        std::filesystem::remove_all(dir);
    }
    // Opening the stream truncates the file, so a test can call this again to change how gcloud
    // behaves.
    void stub(const std::string& body) {
        const auto path = dir / "gcloud";
        {
            // The inner block closes the stream before the script is run. Otherwise the text might
            // still sit in the buffer, and Linux refuses to execute a file that is open for
            // writing.
            std::ofstream out(path);
            // The script sets its own PATH because the one it inherits holds only the stub
            // directory, where dirname, touch and sleep would not be found.
            out << "#!/bin/sh\nPATH=/usr/bin:/bin\n" << body << "\n";
        }
        ::chmod(path.c_str(), 0755);
    }
    // A file that does not exist reads as an empty string, so callers see a failed comparison
    // rather than an exception.
    std::string read(const std::string& name) {
        std::ifstream in(dir / name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(GcloudStubTest, RunsGcloudWithoutShellAndCachesTheToken) {
    // The script records its arguments, exits with 9 if standard input offers a line, and prints a
    // blank line before a padded token. One run thus checks the command line, the empty input and
    // the trimming.
    stub(
        "echo \"$@\" >> \"$(dirname \"$0\")/args\"\n"
        "if read line; then echo stdin-not-empty >&2; exit 9; fi\n"
        "printf '\\n  stub-token-1  \\n'");
    auto first = gcloud_login_token("me@example.com", {}, cache, 5s);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->token, "stub-token-1");
    // The stub token has no dots, so it gets the default life of 3300 s; the lower bound leaves
    // room for a slow run.
    EXPECT_GT(first->expiry, Clock::now() + 3000s);
    auto second = gcloud_login_token("me@example.com", {}, cache, 5s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->token, "stub-token-1");
    // The script appends to this file, so a second run would have left a second line.
    EXPECT_EQ(read("args"), "sql generate-login-token --account=me@example.com --quiet\n")
        << "the cache served the second";
}

TEST_F(GcloudStubTest, FailuresAreReportedAndNeverCached) {
    // Nothing is written to standard error here, so the exit code has to serve as the detail.
    stub("exit 2");
    EXPECT_EQ(gcloud_login_token("me@example.com", {}, cache, 5s),
              std::unexpected(std::string("gcloud n'a pas fourni de jeton : code de sortie 2")));
    stub(
        "echo 'ERROR: (gcloud.sql.generate-login-token) You do not currently have an active account "
        "selected.' >&2; exit 1");
    EXPECT_EQ(
        gcloud_login_token("me@example.com", {}, cache, 5s),
        std::unexpected(std::string(
            "Session Google Cloud absente ou expirée. Lance `gcloud auth login` (compte me@example.com).")));
    // This run exits with 0, so the error has to come from reading the output and not from the
    // exit status.
    stub("echo 'two words'");
    EXPECT_EQ(gcloud_login_token("me@example.com", {}, cache, 5s),
              std::unexpected(std::string("gcloud n'a pas renvoyé de jeton lisible.")));
    // Looked up after three failed runs with the same account, none of which may have left an
    // entry.
    EXPECT_FALSE(cache.lookup("me@example.com", Clock::now()));

    // Never started for an account with forbidden characters.
    stub("touch \"$(dirname \"$0\")/ran\"; echo tok");
    // The stub would leave a file named "ran" and return a usable token, so both the error and the
    // missing file show that the check comes before the launch.
    EXPECT_EQ(gcloud_login_token("me;rm@example.com", {}, cache, 5s),
              std::unexpected(std::string("Le compte Google contient des caractères non autorisés.")));
    EXPECT_FALSE(std::filesystem::exists(dir / "ran"));

    // With the script gone, PATH holds no gcloud at all and the launch itself fails, unlike the
    // earlier cases where a process ran and reported an error.
    std::filesystem::remove(dir / "gcloud");
    EXPECT_EQ(gcloud_login_token("me@example.com", {}, cache, 5s),
              std::unexpected(
                  std::string("gcloud introuvable : installe le SDK Google Cloud ou ajoute-le au PATH")));
}

TEST_F(GcloudStubTest, TimeLimitAndStopKillTheProcess) {
    // exec replaces the shell with sleep under the same process id, so the recorded number is that
    // of the process to be killed and no child of the shell is left behind.
    stub("echo $$ > \"$(dirname \"$0\")/pid\"; exec sleep 30");
    auto start = Clock::now();
    auto slow = gcloud_login_token("me@example.com", {}, cache, 1s);
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_EQ(slow, std::unexpected(std::string("gcloud n'a pas répondu en 1 s.")));
    const std::string pid = read("pid");
    ASSERT_FALSE(pid.empty());
    // The last character is the line feed written by echo and is dropped. A killed process that
    // has not been waited for keeps its /proc entry, so a missing entry proves both steps.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + pid.substr(0, pid.size() - 1))) << "killed and reaped";

    // Declared before the thread so that it outlives it: the jthread joins in its destructor,
    // which runs first.
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    start = Clock::now();
    // The limit of 10 s is far above the bound checked below, so only the stop request can explain
    // an early return.
    auto stopped = gcloud_login_token("me@example.com", stop.get_token(), cache, 10s);
    EXPECT_FALSE(stopped);
    EXPECT_LT(Clock::now() - start, 1s);
}

}  // namespace
}  // namespace ql::engine::db

namespace ql::engine::db {
namespace {

// The renewal template copies its options and assigns password; this is all it asks of the type.
struct FakeOptions {
    std::string password;
};
// What the renewal task needs of a pool: its closing and its connect options.
struct FakePool {
    std::stop_source closed;
    // In the real-time test the loop runs on a thread of its own, so writes to the list are
    // guarded.
    std::mutex mutex;
    std::vector<std::string> passwords;
    [[nodiscard]] std::stop_token closed_token() const { return closed.get_token(); }
    // Keeps the history instead of the latest value, so a test can check which tokens were
    // installed and in what order.
    void set_connect_options(FakeOptions options) {
        std::lock_guard lock(mutex);
        passwords.push_back(std::move(options.password));
    }
};

TEST(IamRenewalTask, RunsOnScheduleUnderAFakeClock) {
    using namespace std::chrono_literals;
    auto pool = std::make_shared<FakePool>();
    auto virtual_now = std::chrono::steady_clock::time_point{} + 1000h;
    std::vector<std::chrono::milliseconds> waits;
    RenewalClock clock;
    clock.now = [&] { return virtual_now; };
    // Notes the requested delay and moves the fake time forward by it, so hours of schedule pass
    // without real waiting. It returns false after a stop, as the loop expects of a sleep.
    clock.sleep = [&](std::stop_token stop, std::chrono::milliseconds d) {
        waits.push_back(d);
        virtual_now += d;
        return !stop.stop_requested();
    };
    // Success, five failures, success, one failure, then the pool closes during a fetch.
    const std::vector<bool> script{true, false, false, false, false, false, true, false};
    std::size_t fetches = 0;
    using Fn = std::function<std::expected<LoginToken, std::string>(std::string_view, std::stop_token)>;
    IamTokenFetcher fetcher = std::make_shared<const Fn>([&](std::string_view, std::stop_token) {
        const std::size_t n = fetches++;
        // The ninth fetch closes the pool and still returns a good token. The loop must test for
        // the stop after the fetch and drop that token.
        if (n >= script.size()) {
            pool->closed.request_stop();
            return std::expected<LoginToken, std::string>(LoginToken{"late", virtual_now + 3300s});
        }
        if (script[n]) {
            return std::expected<LoginToken, std::string>(LoginToken{"t" + std::to_string(n), virtual_now + 3300s});
        }
        return std::expected<LoginToken, std::string>(std::unexpected("gcloud n'a pas fourni de jeton : x"));
    });
    // Runs on the test's own thread and returns only because the fetcher closes the pool, so the
    // captured variables need no locking.
    iam_token_renewal_task(pool, FakeOptions{"first"}, "a@example.com", fetcher, virtual_now + 600s,
                           RenewalSchedule{}, {}, clock);
    // The first wait is 600 s less the margin of 300 s, and each success gives 3300 - 300 = 3000
    // s. Five failures climb from 30 s to the cap of 300 s. The last 30 s shows that the success
    // before it reset the failure count.
    const std::vector<std::chrono::milliseconds> expected{300s, 3000s, 30s, 60s, 120s, 240s, 300s, 3000s, 30s};
    EXPECT_EQ(waits, expected);
    EXPECT_EQ(pool->passwords, (std::vector<std::string>{"t0", "t6"}));  // the late token is never installed
}

TEST(IamRenewalTask, StopsWithin100MsOfTheCloseEvenDuringAFetch) {
    using namespace std::chrono_literals;
    // The first pass closes the pool during the wait between renewals, the second while a fetch is
    // running.
    for (const bool during_fetch : {false, true}) {
        auto pool = std::make_shared<FakePool>();
        std::atomic<bool> fetching{false};
        using Fn = std::function<std::expected<LoginToken, std::string>(std::string_view, std::stop_token)>;
        IamTokenFetcher fetcher = std::make_shared<const Fn>([&](std::string_view, std::stop_token stop) {
            fetching = true;
            // Passing on the stop token is what ends this sleep early; a fetcher that ignored it
            // would hold the loop for the full minute.
            base::sleep_for(stop, 60s);  // a gcloud that takes its time; the stop ends it
            return std::expected<LoginToken, std::string>(std::unexpected("interrompu"));
        });
        RenewalSchedule schedule;
        // The expiry passed below is the current time, so renewal_delay comes out as min_wait: 1
        // ms leads straight into a fetch, 60 s keeps the loop in its wait.
        schedule.min_wait = during_fetch ? 1ms : 60s;
        std::atomic<bool> ended{false};
        std::jthread task([&] {
            iam_token_renewal_task(pool, FakeOptions{"first"}, "a@example.com", fetcher,
                                   std::chrono::steady_clock::now(), schedule, {});
            ended = true;
        });
        // Makes sure the second pass is inside the fetcher before the pool is closed. The first
        // pass has no such signal and relies on the pause that follows.
        while (during_fetch && !fetching) {
            std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(20ms);
        const auto closed_at = std::chrono::steady_clock::now();
        pool->closed.request_stop();
        // Joining before the clock is read makes the measured time cover the whole end of the
        // loop, not just the moment it noticed the stop.
        task.join();
        EXPECT_TRUE(ended.load());
        EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 100ms) << (during_fetch ? "fetch" : "wait");
        // No pass has a successful fetch, so the pool's options must not have been touched.
        EXPECT_TRUE(pool->passwords.empty());
    }
}

}  // namespace
}  // namespace ql::engine::db
