// Opening, using and closing connections through the engine's front door, against the test
// servers: TLS modes and their failures, manual transaction mode, pools under load, closing,
// cancelling, and the Cloud SQL IAM road with a stand-in gcloud.
#include "engine/db/connector.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../peers/cloud_peer.hpp"
#include "engine/db/child_process.hpp"
#include "engine/db/entra_interactive.hpp"
#include "server_env.hpp"
#include "support.hpp"

namespace ql::engine::db {
namespace {

using namespace std::chrono_literals;
using config::ConnectionConfig;
using config::DbType;
using config::SslMode;
using Clock = std::chrono::steady_clock;

ConnectionConfig config_from_url(DbType type, const std::string& url) {
    auto parts = test::split_url(url);
    EXPECT_TRUE(parts) << parts.error();
    ConnectionConfig config;
    config.name = "core-test";
    config.db_type = type;
    config.host = parts->host;
    config.port = static_cast<std::uint16_t>(parts->port);
    config.username = parts->user;
    config.password = parts->password;
    config.database = parts->path;
    return config;
}

std::string cell(const records::QueryResult& result, std::size_t row = 0, std::size_t column = 0) {
    if (result.rows.size() <= row) {
        return "<no row>";
    }
    return std::string(result.rows[row][column]);
}

// The one-cell answer of `sql`, or the error text.
std::string ask(const DbConnection& connection, std::string_view sql) {
    auto result = execute_query(std::nullopt, connection, sql, {});
    return result ? cell(*result) : "error: " + result.error().text;
}

// A name of this machine, other than localhost, that reaches 127.0.0.1 (none: nothing).
std::optional<std::string> loopback_alias() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || std::string_view(name) == "localhost") {
        return std::nullopt;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0) {
        return std::nullopt;
    }
    const bool loopback =
        reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    ::freeaddrinfo(found);
    return loopback ? std::optional<std::string>(name) : std::nullopt;
}

// A socket listening on a free loopback port (written into `address`), or -1.
int loopback_listener(sockaddr_in& address) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 8) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0) {
            ::close(listener);
        }
        return -1;
    }
    return listener;
}

class ConnectorTest : public ::testing::Test {
protected:
    base::Runtime runtime{0, 16};
};

TEST_F(ConnectorTest, PostgresTlsModes) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_PG_URL");
    QL_REQUIRE_SERVER_ENV(ca, "QL_TEST_CA");
    struct Case {
        std::optional<SslMode> mode;
        bool with_ca;
        std::string encrypted;
    };
    const Case cases[] = {{SslMode::Disable, false, "false"}, {std::nullopt, false, "true"},
                          {SslMode::Prefer, false, "true"},   {SslMode::Require, false, "true"},
                          {SslMode::VerifyCa, true, "true"},  {SslMode::VerifyFull, true, "true"}};
    for (const Case& c : cases) {
        ConnectionConfig config = config_from_url(DbType::Postgres, url);
        config.ssl_mode = c.mode;
        if (c.with_ca) {
            config.ssl_ca = ca;
        }
        auto connection = connect(std::nullopt, config, {}, runtime);
        ASSERT_TRUE(connection) << connection.error().text;
        EXPECT_EQ(ask(*connection, "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"), c.encrypted);
    }
}

TEST_F(ConnectorTest, MySqlTlsModes) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_MYSQL_URL");
    QL_REQUIRE_SERVER_ENV(ca, "QL_TEST_CA");
    struct Case {
        std::optional<SslMode> mode;
        bool with_ca;
        bool encrypted;
    };
    const Case cases[] = {{SslMode::Disable, false, false},
                          {std::nullopt, false, true},
                          {SslMode::Require, false, true},
                          {SslMode::VerifyCa, true, true},
                          {SslMode::VerifyFull, true, true}};
    for (const Case& c : cases) {
        ConnectionConfig config = config_from_url(DbType::MySQL, url);
        config.ssl_mode = c.mode;
        if (c.with_ca) {
            config.ssl_ca = ca;
        }
        auto connection = connect(std::nullopt, config, {}, runtime);
        ASSERT_TRUE(connection) << connection.error().text;
        const std::string cipher = ask(*connection,
                                       "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                                       "WHERE VARIABLE_NAME = 'Ssl_cipher'");
        EXPECT_EQ(!cipher.empty(), c.encrypted) << cipher;
    }
}

TEST_F(ConnectorTest, CertificateFailuresGetHintsAndBadCaFilesFailFirst) {
    QL_REQUIRE_SERVER_ENV(pg_url, "QL_TEST_PG_URL");
    QL_REQUIRE_SERVER_ENV(my_url, "QL_TEST_MYSQL_URL");
    QL_REQUIRE_SERVER_ENV(ca, "QL_TEST_CA");
    const std::string unknown_ca =
        "Certificat du serveur non reconnu : indique son certificat CA, ou passe le mode SSL à Obligatoire "
        "(chiffré, "
        "sans vérification).\n(";
    for (auto [type, url] : {std::pair{DbType::Postgres, pg_url}, std::pair{DbType::MySQL, my_url}}) {
        ConnectionConfig config = config_from_url(type, url);
        config.ssl_mode = SslMode::VerifyFull;
        config.ssl_ca = test::foreign_ca_file;
        auto wrong_ca = connect(std::nullopt, config, {}, runtime);
        ASSERT_FALSE(wrong_ca);
        EXPECT_TRUE(wrong_ca.error().text.starts_with(unknown_ca)) << wrong_ca.error().text;

        // The certificate names 127.0.0.1 and localhost, not the machine's own name.
        if (const auto alias = loopback_alias()) {
            config.ssl_ca = ca;
            config.host = *alias;
            auto wrong_name = connect(std::nullopt, config, {}, runtime);
            ASSERT_FALSE(wrong_name);
            EXPECT_TRUE(
                wrong_name.error().text.starts_with("Le certificat ne correspond pas à " + *alias + ".\n("))
                << wrong_name.error().text;
        }

        // A file without a certificate is refused before any network activity (nothing listens on port 1).
        const auto key_only =
            std::filesystem::temp_directory_path() / ("ql-core-key-" + std::to_string(::getpid()));
        std::ofstream(key_only)
            << "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n";
        config.ssl_ca = key_only;
        config.port = 1;
        config.ssl_mode = SslMode::VerifyCa;
        auto not_pem = connect(std::nullopt, config, {}, runtime);
        ASSERT_FALSE(not_pem);
        EXPECT_EQ(not_pem.error().text,
                  "Certificat CA illisible : " + key_only.string() + " (pas un certificat PEM)");
        // Require does not read the file: the failure is the network's.
        config.ssl_mode = SslMode::Require;
        auto refused = connect(std::nullopt, config, {}, runtime);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text.find("Certificat CA"), std::string::npos);
        std::filesystem::remove(key_only);
    }
}

// A CA file that is a folder, a FIFO or far too big is refused before anything connects, by
// every engine that takes one: a FIFO never blocks the connect (nothing listens on port 1).
TEST_F(ConnectorTest, CaFilesThatAreNoRegularFileFailBeforeConnecting) {
    const auto dir = std::filesystem::temp_directory_path() / ("ql-ca-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "folder");
    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto huge = dir / "huge.pem";
    std::ofstream(huge) << "-----BEGIN CERTIFICATE-----\n";
    std::filesystem::resize_file(huge, std::uintmax_t{17} << 20);
    struct Case {
        DbType type;
        SslMode mode;
        std::optional<std::filesystem::path> ca;
        std::string error;
        std::optional<std::string> uri = std::nullopt;  // a MongoDB string naming the CA file itself
    };
    const std::string folder = (dir / "folder").string();
    const std::vector<Case> cases = {
        {DbType::Redis, SslMode::VerifyCa, dir / "folder",
         "Redis : certificat CA illisible (" + folder + ") : Is a directory"},
        {DbType::Redis, SslMode::VerifyFull, fifo,
         "Redis : certificat CA illisible (" + fifo.string() + ") : pas un fichier ordinaire"},
        {DbType::Redis, SslMode::VerifyCa, huge,
         "Redis : certificat CA illisible (" + huge.string() + ") : fichier trop grand"},
        {DbType::MongoDB, SslMode::VerifyFull, dir / "folder",
         "Certificat CA illisible : " + folder + " (Is a directory)"},
        {DbType::MongoDB, SslMode::Require, fifo,
         "Certificat CA illisible : " + fifo.string() + " (pas un fichier ordinaire)"},
        {DbType::MongoDB, SslMode::VerifyCa, huge,
         "Certificat CA illisible : " + huge.string() + " (fichier trop grand)"},
        {DbType::Postgres, SslMode::VerifyCa, fifo,
         "Certificat CA illisible : " + fifo.string() + " (pas un fichier ordinaire)"},
        {DbType::MongoDB, SslMode::VerifyFull, std::nullopt,
         "Certificat CA illisible : " + fifo.string() + " (pas un fichier ordinaire)",
         "mongodb://127.0.0.1:1/?tls=true&tlsCAFile=" + fifo.string()},
        {DbType::MongoDB, SslMode::Require, dir / "unused.pem",
         "Certificat CA illisible : " + folder + " (Is a directory)",
         "mongodb://127.0.0.1:1/?tls=true&tlsCAFile=" + folder},
    };
    for (const auto& c : cases) {
        ConnectionConfig config;
        config.name = "ca";
        config.db_type = c.type;
        config.host = "127.0.0.1";
        config.port = 1;
        config.ssl_mode = c.mode;
        config.ssl_ca = c.ca;
        config.uri = c.uri;
        auto attempt = std::async(std::launch::async, [&] { return connect(std::nullopt, config, {}, runtime); });
        if (attempt.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << c.error << ": the connect is stuck on the CA file";
            // A writer that comes and goes ends the blocked read, so the test can go on.
            const int writer = ::open(fifo.c_str(), O_WRONLY);
            ::close(writer);
        }
        auto opened = attempt.get();
        ASSERT_FALSE(opened) << c.error;
        EXPECT_EQ(opened.error().text, c.error);
    }
    std::filesystem::remove_all(dir);
}

// A child started while a MariaDB session is open (the cloud tools, the browser) gets its
// three standard streams and nothing else: Connector/C opens its socket without
// close-on-exec, and a child holding it would hold a live, signed-in session.
// The shell lists its own descriptors through a separate ls, one "<fd> -> <target>" a line.
const std::string LIST_FDS = "ls -l /proc/$$/fd/";

std::vector<std::string> sockets_in(const std::string& listing) {
    std::vector<std::string> found;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("-> socket:") != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

// Sockets this process holds that a plain exec would hand on.
int inheritable_sockets() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        const int fd = std::atoi(entry.path().filename().c_str());
        if (!ec && target.starts_with("socket:") && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) {
            ++count;
        }
    }
    return count;
}

TEST_F(ConnectorTest, ChildrenNeverHoldAnOpenMariaDbSession) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_MYSQL_URL");
    const ConnectionConfig config = config_from_url(DbType::MySQL, url);
    auto session = connect(std::nullopt, config, {}, runtime);
    ASSERT_TRUE(session) << session.error().text;
    ASSERT_TRUE(execute_query(std::nullopt, *session, "SELECT 1", {}));
    // What a child would get without the closing: the session's socket is open to exec.
    ASSERT_GT(inheritable_sockets(), 0) << "the MariaDB session's socket is close-on-exec already";

    // The cloud tools' road (az, gcloud).
    const ChildRun tool = run_child({"/bin/sh", "-c", LIST_FDS + "; true"}, {}, 30s);
    ASSERT_EQ(tool.spawn_error, 0);
    EXPECT_NE(tool.out.find(" 1 -> pipe:"), std::string::npos) << tool.out;
    EXPECT_EQ(sockets_in(tool.out), std::vector<std::string>{}) << tool.out;

    // The browser of the sign-in (xdg-open, detached).
    const std::filesystem::path dir = test::fresh_dir("children");
    const std::filesystem::path listing = dir / "listing";
    test::write_stub(dir, "xdg-open",
                     LIST_FDS + " > '" + listing.string() + ".tmp'; mv '" + listing.string() + ".tmp' '" +
                         listing.string() + "'\n");
    {
        const test::PathGuard path(dir);
        open_browser("https://login.example/");
        for (int i = 0; i < 600 && !std::filesystem::exists(listing); ++i) {
            std::this_thread::sleep_for(50ms);
        }
    }
    std::ifstream in(listing);
    std::stringstream browser;
    browser << in.rdbuf();
    EXPECT_NE(browser.str().find(" 0 -> /dev/null"), std::string::npos) << browser.str();
    EXPECT_EQ(sockets_in(browser.str()), std::vector<std::string>{}) << browser.str();

    close_connection(std::move(*session));
    std::filesystem::remove_all(dir);
}

// A loopback listener that accepts the PostgreSQL TLS request and then hangs up, at the
// handshake and on the plain attempt alike: the Prefer mode tries both and reports both.
TEST_F(ConnectorTest, PreferTriesWithoutTlsOnceAndReportsBothFailures) {
    sockaddr_in address{};
    const int listener = loopback_listener(address);
    ASSERT_GE(listener, 0);
    std::atomic<int> accepted{0};
    std::jthread server([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd ready{listener, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) {
                continue;
            }
            const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) {
                continue;
            }
            ++accepted;
            unsigned char request[8] = {};
            if (::recv(peer, request, sizeof request, MSG_WAITALL) == 8 && request[4] == 0x04 &&
                request[5] == 0xD2) {
                [[maybe_unused]] auto sent = ::send(peer, "S", 1, MSG_NOSIGNAL);  // "go ahead with TLS"
                unsigned char hello[64];
                [[maybe_unused]] auto got = ::recv(peer, hello, sizeof hello, 0);
            }
            ::close(peer);
        }
    });
    ConnectionConfig config;
    config.db_type = DbType::Postgres;
    config.host = "127.0.0.1";
    config.port = ntohs(address.sin_port);
    config.username = "nobody";
    config.password = "x";
    auto failed = connect(std::nullopt, config, {}, runtime);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text.starts_with("TLS : ")) << failed.error().text;
    EXPECT_NE(failed.error().text.find(" ; sans chiffrement : "), std::string::npos) << failed.error().text;

    config.ssl_mode = SslMode::Require;  // no second attempt
    const int before = accepted;
    auto required = connect(std::nullopt, config, {}, runtime);
    ASSERT_FALSE(required);
    EXPECT_FALSE(required.error().text.starts_with("TLS : ")) << required.error().text;
    server.request_stop();
    server.join();
    ::close(listener);
    EXPECT_GE(before, 2);
}

// Refusals by the server are no TLS failures, whatever they mention: certuser may only log
// in over TLS with a client certificate, so the encrypted attempt is refused for the
// missing certificate and the plain one by pg_hba.conf. One attempt, and no hint that TLS
// failed. A MySQL server that stays silent times out once, without a TLS hint.
TEST_F(ConnectorTest, PreferRetriesOnlyTlsFailuresAndHintsWhatHappened) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_PG_URL");
    auto config = config_from_url(DbType::Postgres, url);
    config.username = "certuser";
    config.password.reset();
    config.ssl_mode = SslMode::Prefer;
    auto refused = connect(std::nullopt, config, {}, runtime);
    ASSERT_FALSE(refused);
    const std::string& text = refused.error().text;
    EXPECT_FALSE(text.starts_with("TLS : ")) << text;
    EXPECT_EQ(text.find("Le serveur exige"), std::string::npos) << text;
    EXPECT_NE(text.find("client certificate"), std::string::npos) << text;

    sockaddr_in address{};
    const int listener = loopback_listener(address);
    ASSERT_GE(listener, 0);
    ConnectionConfig silent;
    silent.db_type = DbType::MySQL;
    silent.host = "127.0.0.1";
    silent.port = ntohs(address.sin_port);
    silent.username = "nobody";
    // A stop ends the attempt before the connect time-out: only the one attempt is made.
    std::stop_source stop;
    std::jthread stopper([&stop] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    auto quiet = connect(std::nullopt, silent, stop.get_token(), runtime);
    ::close(listener);
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error().kind, FailureKind::Cancelled) << quiet.error().text;
    EXPECT_FALSE(quiet.error().text.starts_with("TLS : ")) << quiet.error().text;
}

TEST_F(ConnectorTest, WrongSettingsFailWhenConnecting) {
    QL_REQUIRE_SERVER_ENV(pg_url, "QL_TEST_PG_URL");
    QL_REQUIRE_SERVER_ENV(my_url, "QL_TEST_MYSQL_URL");
    for (auto [type, url] : {std::pair{DbType::Postgres, pg_url}, std::pair{DbType::MySQL, my_url}}) {
        ConnectionConfig config = config_from_url(type, url);
        config.password = "not-the-password";
        auto bad_password = connect(std::nullopt, config, {}, runtime);
        ASSERT_FALSE(bad_password);
        const std::string lower = [&] {
            std::string text = bad_password.error().text;
            for (char& c : text)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return text;
        }();
        EXPECT_TRUE(lower.find("authentication failed") != std::string::npos ||
                    lower.find("access denied") != std::string::npos)
            << bad_password.error().text;

        config = config_from_url(type, url);
        config.port = 1;  // nothing listens there: refused, and not retried without TLS
        const auto start = Clock::now();
        auto refused = connect(std::nullopt, config, {}, runtime);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text.find("TLS :"), std::string::npos) << refused.error().text;
        EXPECT_LT(Clock::now() - start, 5s);

        config = config_from_url(type, url);
        config.host = "no-such-host.invalid";
        EXPECT_FALSE(connect(std::nullopt, config, {}, runtime));
    }
}

TEST_F(ConnectorTest, SqliteOpensExistingFilesOnly) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("ql-core-sqlite-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ConnectionConfig config;
    config.db_type = DbType::SQLite;
    config.database = (dir / "missing.db").string();
    auto missing = connect(std::nullopt, config, {}, runtime);
    ASSERT_FALSE(missing);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));

    config.database = ":memory:";
    const ConnectCounter counter;
    auto memory = connect(counter, config, {}, runtime);
    ASSERT_TRUE(memory) << memory.error().text;
    EXPECT_EQ(counter.value(), 1u);
    EXPECT_EQ(ask(*memory, "CREATE TABLE t(x); INSERT INTO t VALUES (41); SELECT x + 1 FROM t"), "42");
    EXPECT_EQ(ask(*memory, "SELECT count(*) FROM t"), "1")
        << "the one dedicated connection keeps its database";
    EXPECT_EQ(counter.value(), 1u);
    std::filesystem::remove_all(dir);
}

TEST_F(ConnectorTest, ManualTransactionModeCountsPhysicalConnections) {
    QL_REQUIRE_SERVER_ENV(pg_url, "QL_TEST_PG_URL");
    QL_REQUIRE_SERVER_ENV(my_url, "QL_TEST_MYSQL_URL");
    for (auto [type, url] : {std::pair{DbType::Postgres, pg_url}, std::pair{DbType::MySQL, my_url}}) {
        const ConnectCounter counter;
        auto connection = connect(counter, config_from_url(type, url), {}, runtime);
        ASSERT_TRUE(connection) << connection.error().text;
        EXPECT_EQ(counter.value(), 1u);
        const std::string first_session =
            ask(*connection, type == DbType::Postgres ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()");
        EXPECT_EQ(
            ask(*connection, type == DbType::Postgres ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()"),
            first_session);
        EXPECT_EQ(counter.value(), 1u) << "reuse opens nothing";

        // A cancelled statement leaves its connection dirty: it is replaced, and counted.
        std::stop_source stop;
        std::jthread stopper([&] {
            std::this_thread::sleep_for(100ms);
            stop.request_stop();
        });
        auto cancelled = execute_query(std::nullopt, *connection,
                                       type == DbType::Postgres ? "SELECT pg_sleep(30)" : "SELECT SLEEP(30)",
                                       stop.get_token());
        ASSERT_FALSE(cancelled);
        EXPECT_EQ(cancelled.error().kind, FailureKind::Cancelled);
        EXPECT_EQ(ask(*connection, "SELECT 1"), "1");
        EXPECT_EQ(counter.value(), 2u);
    }
    ConnectionConfig redis;
    redis.db_type = DbType::Redis;
    EXPECT_EQ(connect(ConnectCounter{}, redis, {}, runtime).error().text,
              "Mode transaction manuel indisponible pour Redis");
    redis.db_type = DbType::MongoDB;
    EXPECT_EQ(connect(ConnectCounter{}, redis, {}, runtime).error().text,
              "Mode transaction manuel indisponible pour MongoDB");
}

TEST_F(ConnectorTest, EnginesWithoutClientAreRefusedCleanly) {
    const DbConnection mongo(DbConnection::Mongo{});
    EXPECT_EQ(mongo.db_type(), DbType::MongoDB);
    EXPECT_EQ(execute_query(std::nullopt, mongo, "SELECT 1", {}).error().text,
              "Opération SQL indisponible pour MongoDB");
    EXPECT_EQ(execute_query(1, DbConnection(DbConnection::Redis{}), "SELECT 1", {}).error().text,
              "Opération SQL indisponible pour Redis");
}

TEST_F(ConnectorTest, PoolUnderLoadCloseAndLastShare) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_PG_URL");
    auto opened = connect(std::nullopt, config_from_url(DbType::Postgres, url), {}, runtime);
    ASSERT_TRUE(opened) << opened.error().text;
    const DbConnection connection = *opened;

    // Ten statements at once fit the pool; each measures its own time, waits included.
    std::vector<std::future<std::expected<records::QueryResult, DbError>>> running;
    for (int i = 0; i < 10; ++i) {
        running.push_back(std::async(std::launch::async, [&] {
            return execute_query(std::nullopt, connection, "SELECT pg_sleep(2), 'done'", {});
        }));
    }
    // Close only once the server runs every statement (opening ten connections can be slow
    // on a busy machine), so none of them meets the closed pool.
    auto probe = connect(std::nullopt, config_from_url(DbType::Postgres, url), {}, runtime);
    ASSERT_TRUE(probe) << probe.error().text;
    const auto deadline = Clock::now() + 20s;
    std::string sleeping;
    while (Clock::now() < deadline) {
        auto seen = execute_query(std::nullopt, *probe,
                                  "SELECT count(*) FROM pg_stat_activity WHERE query = "
                                  "'SELECT pg_sleep(2), ''done'''",
                                  {});
        ASSERT_TRUE(seen) << seen.error().text;
        sleeping = cell(*seen, 0, 0);
        if (sleeping == "10") {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(sleeping, "10");
    close_connection(std::move(*probe));
    const auto close_start = Clock::now();
    std::thread closer([copy = connection]() mutable { close_connection(std::move(copy)); });
    closer.join();
    EXPECT_GE(Clock::now() - close_start, 200ms) << "close returned while statements still held connections";
    for (auto& r : running) {
        auto result = r.get();
        ASSERT_TRUE(result) << result.error().text;
        EXPECT_EQ(cell(*result, 0, 1), "done");
        EXPECT_GE(result->execution_time_ms, 1000u);
    }
    auto after = execute_query(std::nullopt, connection, "SELECT 1", {});
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().text, POOL_CLOSED_TEXT);

    // Dropping the last share closes the pool at once, even while the pool itself lives on.
    auto again = connect(std::nullopt, config_from_url(DbType::Postgres, url), {}, runtime);
    ASSERT_TRUE(again);
    const auto pool = std::get<DbConnection::Postgres>(again->payload()).pool;
    auto copy = *again;
    again = std::unexpected(DbError("dropped"));
    EXPECT_FALSE(pool->is_closed()) << "a copy still shares it";
    copy = DbConnection(DbConnection::Redis{});
    EXPECT_TRUE(pool->is_closed());
    EXPECT_EQ(pool->size(), 0u);
}

// Cloud SQL IAM against PostgreSQL: a stand-in gcloud prints the token kept in a file, and
// a role whose password is that token plays the IAM user.
class IamTest : public ConnectorTest {
protected:
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("ql-core-iam-" + std::to_string(::getpid()));
    std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    std::optional<DbConnection> admin;
    std::string pg_url;
    // One role per test process: ctest runs the tests of this fixture side by side.
    const std::string role = "core_iam" + std::to_string(::getpid()) + "@proj.iam";

    void SetUp() override {
        QL_REQUIRE_SERVER_ENV(admin_url, "QL_TEST_PG_ADMIN_URL");
        QL_REQUIRE_SERVER_ENV(url, "QL_TEST_PG_URL");
        pg_url = url;
        std::filesystem::create_directories(dir);
        {
            std::ofstream out(dir / "gcloud");
            out << "#!/bin/sh\nPATH=/usr/bin:/bin\necho \"$@\" >> \"$(dirname \"$0\")/calls\"\n"
                   "cat \"$(dirname \"$0\")/token\"\n";
        }
        ::chmod((dir / "gcloud").c_str(), 0755);
        ::setenv("PATH", dir.string().c_str(), 1);
        auto opened = connect(std::nullopt, config_from_url(DbType::Postgres, admin_url), {}, runtime);
        ASSERT_TRUE(opened) << opened.error().text;
        admin = *opened;
        (void)ask(*admin, "DROP ROLE IF EXISTS \"" + role + "\"");
        ASSERT_EQ(ask(*admin, "CREATE ROLE \"" + role + "\" LOGIN PASSWORD 'unset'"), "<no row>");
    }
    void TearDown() override {
        ::setenv("PATH", saved_path.c_str(), 1);
        if (admin) {
            (void)ask(*admin, "DROP ROLE IF EXISTS \"" + role + "\"");
        }
        std::filesystem::remove_all(dir);
    }
    // A token shaped like a JWT whose expiry lies `left` from now.
    static std::string jwt(std::chrono::seconds left, std::string_view tag) {
        const std::string payload = fmt::format("{{\"exp\":{}}}", std::time(nullptr) + left.count());
        std::string b64;
        static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        std::uint32_t bits = 0;
        int count = 0;
        for (unsigned char c : payload) {
            bits = (bits << 8) | c;
            count += 8;
            while (count >= 6) {
                count -= 6;
                b64.push_back(ALPHABET[(bits >> count) & 63]);
            }
        }
        if (count > 0) {
            b64.push_back(ALPHABET[(bits << (6 - count)) & 63]);
        }
        return "eyJhbGciOiJub25lIn0." + b64 + "." + std::string(tag);
    }
    void issue(const std::string& token) {
        std::ofstream(dir / "token") << token << "\n";
        ASSERT_EQ(ask(*admin, "ALTER ROLE \"" + role + "\" PASSWORD '" + token + "'"), "<no row>");
    }
    [[nodiscard]] int gcloud_calls() {
        std::ifstream in(dir / "calls");
        int lines = 0;
        for (std::string line; std::getline(in, line);) {
            ++lines;
        }
        return lines;
    }
    ConnectionConfig iam_config(const std::string& account) {
        ConnectionConfig config = config_from_url(DbType::Postgres, pg_url);
        config.username = account;
        config.password = "ignored with IAM";
        config.db_auth = config::DbAuth::GcpIam;
        config.ssl_mode = SslMode::Disable;  // IAM raises it to Require
        return config;
    }
};

TEST_F(IamTest, TokenIsThePasswordAndIsRenewedUntilTheConnectionGoes) {
    issue(jwt(300s, "first"));
    const RenewalSchedule quick{
        .margin = 299'500ms, .min_wait = 100ms, .retry_base = 100ms, .retry_max = 200ms};
    auto connection =
        connect(std::nullopt, iam_config(" " + role + ".gserviceaccount.com "), {}, runtime, quick);
    ASSERT_TRUE(connection) << connection.error().text;
    EXPECT_EQ(ask(*connection, "SELECT current_user"), role);
    EXPECT_EQ(ask(*connection, "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"), "true");

    // After the renewal only new connections log in with the new token; the open one stays.
    issue(jwt(300s, "second"));
    const int before = gcloud_calls();
    const auto deadline = Clock::now() + 5s;
    while (gcloud_calls() < before + 1 && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(gcloud_calls(), before);
    std::this_thread::sleep_for(100ms);
    auto a =
        std::async(std::launch::async, [&] { return ask(*connection, "SELECT pg_sleep(0.3)::text || 'a'"); });
    auto b =
        std::async(std::launch::async, [&] { return ask(*connection, "SELECT pg_sleep(0.3)::text || 'b'"); });
    EXPECT_EQ(a.get(), "a");
    EXPECT_EQ(b.get(), "b");

    // Dropping the connection ends the renewals.
    connection = std::unexpected(DbError("dropped"));
    std::this_thread::sleep_for(300ms);
    const int at_drop = gcloud_calls();
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(gcloud_calls(), at_drop);
}

TEST_F(IamTest, RefusedTokenNamesTheExpectedUser) {
    issue("opaque-token-1");
    std::ofstream(dir / "token") << "not-the-password\n";
    auto refused = connect(std::nullopt, iam_config(role + ".gserviceaccount.com"), {}, runtime);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(
        refused.error().text.starts_with("L'utilisateur IAM doit exister sur l'instance (`gcloud sql users "
                                         "create … --type=cloud_iam_user`) et avoir "
                                         "des droits (GRANT) ; nom attendu : " + role + "\n("))
        << refused.error().text;

    auto bad_account = connect(std::nullopt, iam_config("nobody"), {}, runtime);
    ASSERT_FALSE(bad_account);
    EXPECT_TRUE(bad_account.error().text.starts_with("Le compte Google doit être une adresse e-mail"));
}

}  // namespace
}  // namespace ql::engine::db
