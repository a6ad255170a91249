// The TDS client against the scripted TDS peer: logins (password, access token, with and
// without TLS, certificate checks), batches, sp_executesql, server errors, attention,
// time-outs and broken connections. Each peer runs on a free loopback port and logs what
// the client sent, one JSON object a line.
#include "lib/tds/client.hpp"

#include "base/marks.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs a Client against three Python peer processes that the suite starts once and its tests
// share. Each fixture test opens a connection of its own, sends requests, reads the answers as
// tokens, and then checks the peer's log to see what really went over the wire. Since those logs
// grow from test to test, checks look at the newest records or compare counts taken before and
// after, not totals. The scenario and certificates must be on disk before the peers start. The
// last test needs no peer, only a port that refuses connections.
extern char** environ;

namespace ql::tds {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The replies are chosen by the request's text, so the SQL strings in the tests and the entries
// here must change together, as must the login values and those in settings(). A DONE with "more"
// announces further tokens; the one without it ends the answer. "mid error" uses this to put a
// failed statement between two good result sets, and "SELECT people" sends its second row as
// NBCROW so that null decoding is covered too.
constexpr const char* SCENARIO = R"json({
  "server": {"name": "quietpeer", "version": "16.0.1000", "database": "master"},
  "login": {"user": "tester", "password": "Pw-tds-1", "token": "token-abc-1"},
  "queries": [
    {"kind": "batch", "match": "SELECT 1", "reply": [
      {"token": "COLMETADATA", "columns": [{"name": "one", "type": "int", "nullable": false}]},
      {"token": "ROW", "values": [1]},
      {"token": "DONE", "status": ["count"], "curcmd": 193, "count": 1}
    ]},
    {"kind": "batch", "match": "SELECT people", "reply": [
      {"token": "COLMETADATA", "columns": [{"name": "id", "type": "int"}, {"name": "name", "type": "nvarchar", "length": 20}]},
      {"token": "ROW", "values": [1, "Ada"]},
      {"token": "NBCROW", "values": [2, null]},
      {"token": "DONE", "status": ["count"], "curcmd": 193, "count": 2}
    ]},
    {"kind": "batch", "match": "mid error", "reply": [
      {"token": "COLMETADATA", "columns": [{"name": "a", "type": "int"}]},
      {"token": "ROW", "values": [7]},
      {"token": "DONE", "status": ["more", "count"], "curcmd": 193, "count": 1},
      {"token": "ERROR", "number": 2627, "state": 1, "class": 14, "message": "Violation of PRIMARY KEY constraint 'pk'.", "line": 2},
      {"token": "DONE", "status": ["more", "error"], "curcmd": 195},
      {"token": "COLMETADATA", "columns": [{"name": "b", "type": "int"}]},
      {"token": "ROW", "values": [8]},
      {"token": "DONE", "status": ["count"], "curcmd": 193, "count": 1}
    ]},
    {"kind": "batch", "match": "BEGIN TRANSACTION", "reply": [
      {"token": "ENVCHANGE", "type": "begin_tran", "value": "0102030405060708"},
      {"token": "DONE", "status": ["inxact"], "curcmd": 212}
    ]},
    {"kind": "batch", "match": "COMMIT", "reply": [
      {"token": "ENVCHANGE", "type": "commit_tran", "value": "0102030405060708"},
      {"token": "DONE", "status": [], "curcmd": 213}
    ]},
    {"kind": "batch", "match": "slow rows", "reply": [
      {"token": "COLMETADATA", "columns": [{"name": "n", "type": "int"}]},
      {"token": "ROWS", "count": 3000, "values": ["$i"], "delay_ms": 5},
      {"token": "DONE", "status": ["count"], "curcmd": 193, "count": 3000}
    ]},
    {"kind": "batch", "match": "silence", "reply": [
      {"token": "SLEEP", "ms": 5000},
      {"token": "DONE", "status": [], "curcmd": 193}
    ]},
    {"kind": "batch", "match": "drop", "reply": [
      {"token": "COLMETADATA", "columns": [{"name": "n", "type": "int"}]},
      {"token": "ROW", "values": [1]},
      {"token": "DROP"}
    ]},
    {"kind": "batch", "regex": "SELECT '(x+)'", "reply": [
      {"token": "DONE", "status": [], "curcmd": 193}
    ]},
    {"kind": "rpc", "proc": "sp_executesql", "match": "SELECT @P1", "reply": [
      {"token": "COLMETADATA", "columns": [{"name": "v", "type": "nvarchar", "length": 40}]},
      {"token": "ROW", "values": ["Ada"]},
      {"token": "DONEINPROC", "status": ["count", "more"], "curcmd": 193, "count": 1},
      {"token": "RETURNSTATUS", "value": 0},
      {"token": "DONEPROC", "status": [], "curcmd": 224}
    ]},
    {"kind": "rpc", "proc": "sp_executesql", "match": "UPDATE t SET a = 1", "reply": [
      {"token": "DONEINPROC", "status": ["count"], "curcmd": 197, "count": 3},
      {"token": "RETURNSTATUS", "value": 0},
      {"token": "DONEPROC", "status": [], "curcmd": 224}
    ]}
  ]
})json";

// A missing file reads as an empty string, not as an error. The Peer constructor depends on this
// while it polls for a port file that does not exist yet.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// ASSERT_EQ returns from the enclosing function, which is why this helper must return void. The
// return leaves only this helper, so the caller runs on with the failure recorded.
void run_shell(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// One scripted peer process, stopped (by its pid) when the object goes.
class Peer {
public:
    // Starts the process, then polls for the port it writes, up to 200 times 50 ms, or about 10 s.
    // A constructor cannot report a gtest failure to its caller, so both a failed spawn and a
    // silent peer leave port_ at 0, which SetUp() checks.
    Peer(const fs::path& dir, const std::string& name, std::vector<std::string> extra)
        : log_(dir / (name + ".log")) {
        const fs::path port_file = dir / (name + ".port");
        // These strings own the memory that argv points into, so the vector must be complete
        // before the pointers are taken and must stay alive until the spawn call. That is why the
        // extra arguments are appended first.
        std::vector<std::string> args{
            "python3",       std::string(QL_SOURCE_DIR) + "/tests/peers/tds_peer.py",
            "--scenario",    (dir / "scenario.json").string(),
            "--port-file",   port_file.string(),
            "--log",         log_.string(),
            "--max-seconds", "300"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        // posix_spawnp finds the end of the argument list by this null pointer.
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Only standard output is discarded; the peer's standard error still reaches the test's
        // own output, where a Python traceback can be read.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The call returns its error number directly. The pid is unspecified after a failure, so
        // it is set back to -1 to keep the destructor from signalling some unrelated process.
        if (rc != 0) {
            pid_ = -1;
            return;
        }
        for (int i = 0; i < 200 && port_ == 0; ++i) {
            std::this_thread::sleep_for(50ms);
            const std::string text = read_file(port_file);
            // The trailing newline marks a complete write. Without this check a half-written "51"
            // of "51234\n" would be taken for port 51.
            if (!text.empty() && text.back() == '\n') {
                port_ = static_cast<std::uint16_t>(std::stoi(text));
            }
        }
    }
    // Waits for the child after the signal, so no zombie is left and the process has stopped using
    // its files by the time the suite removes the directory. The guard matters: kill() with -1
    // would signal every process the user may signal.
    ~Peer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    // The object owns a process; a copy would signal and wait for the same pid a second time.
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }

    // Records of the log of one kind ("prelogin", "login", "batch", "rpc", "attention").
    [[nodiscard]] std::vector<nlohmann::json> records(const std::string& kind) const {
        // The log is read afresh on each call, so a record written since the last call is seen.
        // The records keep the order of the file, which makes back() the newest one.
        std::vector<nlohmann::json> out;
        std::istringstream lines(read_file(log_));
        for (std::string line; std::getline(lines, line);) {
            // With exceptions switched off, a line that cannot be parsed, such as one the peer is
            // still writing, comes back as a discarded value and is skipped.
            auto record = nlohmann::json::parse(line, nullptr, false);
            if (!record.is_discarded() && record.value("kind", "") == kind) {
                out.push_back(std::move(record));
            }
        }
        return out;
    }

private:
    fs::path log_;
    // -1 means there is no process to stop.
    pid_t pid_ = -1;
    // 0 means the peer has not reported a port.
    std::uint16_t port_ = 0;
};

// Holds what is costly to build, the certificates and the peers, as static members for the whole
// suite. Connections are not shared, so a test that breaks its client does not disturb the next
// one.
class TdsClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id in the name keeps test programs running at the same time out of each
        // other's files.
        dir_ = new fs::path(fs::temp_directory_path() / ("ql-tds-client-" + std::to_string(::getpid())));
        fs::create_directories(*dir_);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before any peer is started on it.
        std::ofstream(*dir_ / "scenario.json") << SCENARIO;
        // A CA and a server certificate for localhost/127.0.0.1, then one for another name.
        run_shell("NAME=tds bash -c '. \"" + std::string(QL_SOURCE_DIR) +
                  "/scripts/test-servers/common.sh\" && make_tls \"" + (*dir_ / "tls").string() + "\"'");
        const auto tls = (*dir_ / "tls").string();
        // This certificate is signed by the same CA but names only elsewhere.invalid. Its chain is
        // therefore valid while its name is wrong, which lets CertificateChecksFollowTheMode tell
        // the chain check from the host check.
        run_shell(
            "cd '" + tls +
            "' && openssl req -newkey rsa:2048 -nodes -subj /CN=elsewhere -keyout other.key -out other.csr "
            "2>/dev/null && printf 'subjectAltName=DNS:elsewhere.invalid\\n' > other.ext && openssl x509 "
            "-req "
            "-in other.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile other.ext -out "
            "other.crt "
            "2>/dev/null");
        tls_peer_ = new Peer(*dir_, "tls", {"--cert", tls + "/server.crt", "--key", tls + "/server.key"});
        // This peer has no certificate and answers the prelogin by saying encryption is not
        // supported.
        plain_peer_ = new Peer(*dir_, "plain", {"--encrypt", "not_sup"});
        other_peer_ = new Peer(*dir_, "other", {"--cert", tls + "/other.crt", "--key", tls + "/other.key"});
    }
    // The order matters: deleting the peers ends their processes, then the directory can go, and
    // dir_ itself is freed last because remove_all() still reads it.
    static void TearDownTestSuite() {
        delete tls_peer_;
        delete plain_peer_;
        delete other_peer_;
        fs::remove_all(*dir_);
        delete dir_;
    }
    // Runs before each test. A fatal failure here skips the test body, so a peer that did not
    // start gives a clear message instead of a puzzling connection error.
    void SetUp() override {
        ASSERT_NE(tls_peer_->port(), 0) << "the TLS peer did not start";
        ASSERT_NE(plain_peer_->port(), 0) << "the plain peer did not start";
        ASSERT_NE(other_peer_->port(), 0) << "the other-name peer did not start";
    }

    // Gives the login the scenario accepts. Encryption and certificate checking stay at the
    // defaults of ClientSettings, so a test about one of those modes sets it on the returned copy.
    static ClientSettings settings(const Peer& peer) {
        ClientSettings s;
        s.host = "127.0.0.1";
        s.port = peer.port();
        s.database = "testdb";
        s.user = "tester";
        s.password = "Pw-tds-1";
        s.connect_timeout = 10s;
        return s;
    }
    static std::string ca_file() { return (*dir_ / "tls" / "ca.crt").string(); }

    // Returns null after recording the failure, so callers must ASSERT_TRUE the pointer before
    // using it. The streamed error() is evaluated only when the expectation fails, so it is never
    // asked of a successful result.
    static std::unique_ptr<Client> open(const ClientSettings& s) {
        auto client = Client::connect(s);
        EXPECT_TRUE(client.has_value()) << client.error().message;
        return client ? std::move(*client) : nullptr;
    }

    // Plain pointers let SetUpTestSuite and TearDownTestSuite decide when the objects live and
    // die; static objects would be destroyed only at program exit.
    static inline fs::path* dir_ = nullptr;
    static inline Peer* tls_peer_ = nullptr;
    static inline Peer* plain_peer_ = nullptr;
    static inline Peer* other_peer_ = nullptr;
};

// Every token of an answer, or its error.
std::expected<std::vector<Token>, TdsError> read_all(Response& response) {
    std::vector<Token> out;
    while (true) {
        // next() has three outcomes: an error, an empty optional at the end of the answer, or a
        // token. Hence the two levels of dereferencing below. On an error the tokens read so far
        // are dropped.
        auto token = response.next();
        if (!token) {
            return std::unexpected(token.error());
        }
        if (!*token) {
            return out;
        }
        out.push_back(std::move(**token));
    }
}

// Keeps only the rows and joins those of all result sets into one list: "mid error", with a row 7
// before the error and a row 8 after it, gives {{"7"}, {"8"}}. The cells are copied into strings,
// so the result does not depend on the tokens.
std::vector<std::vector<std::string>> rows_of(const std::vector<Token>& tokens) {
    std::vector<std::vector<std::string>> out;
    for (const auto& t : tokens) {
        if (const auto* row = std::get_if<Row>(&t)) {
            std::vector<std::string> cells;
            for (std::size_t i = 0; i < row->size(); ++i) {
                cells.emplace_back(row->cell(i));
            }
            out.push_back(std::move(cells));
        }
    }
    return out;
}

// A batch read to its end; fails the test on any error.
std::vector<Token> run(Client& client, std::string_view sql) {
    auto response = client.batch(sql);
    EXPECT_TRUE(response.has_value()) << response.error().message;
    if (!response) {
        return {};
    }
    // An ERROR sent by the server does not fail this read; it arrives in the list as a
    // ServerMessage, which the "mid error" test relies on. What fails here is a read that could
    // not be completed.
    auto tokens = read_all(*response);
    EXPECT_TRUE(tokens.has_value()) << tokens.error().message;
    return tokens ? *tokens : std::vector<Token>{};
}

TEST_F(TdsClientTest, PasswordLoginOverFullTlsThenABatch) {
    auto client = open(settings(*tls_peer_));
    ASSERT_TRUE(client);
    EXPECT_EQ(client->session().database, "testdb");
    EXPECT_EQ(client->session().server_program, "Microsoft SQL Server");
    EXPECT_EQ(client->session().major, 16);
    EXPECT_EQ(client->session().packet_size, 4096u);

    const auto tokens = run(*client, "SELECT people");
    EXPECT_EQ(rows_of(tokens),
              (std::vector<std::vector<std::string>>{{"1", "Ada"}, {"2", std::string(base::NULL_MARK)}}));
    ASSERT_FALSE(tokens.empty());
    ASSERT_TRUE(std::holds_alternative<ColMetadata>(tokens.front()));
    EXPECT_EQ(std::get<ColMetadata>(tokens.front()).columns[1].name, "name");
    const auto& done = std::get<Done>(tokens.back());
    EXPECT_EQ(done.row_count, 2u);
    EXPECT_FALSE(client->is_broken());

    // The newest record belongs to this test's connection, because the tests of the suite run one
    // after another in one process.
    const auto prelogin = tls_peer_->records("prelogin").back();
    EXPECT_EQ(prelogin["client_encryption"], "on");
    EXPECT_EQ(prelogin["tls"], "full");
    const auto login = tls_peer_->records("login").back();
    EXPECT_EQ(login["user"], "tester");
    EXPECT_EQ(login["password_ok"], true);
    EXPECT_EQ(login["app"], "quietLighthouse");
    EXPECT_EQ(login["database"], "testdb");
    EXPECT_EQ(login["server"], "127.0.0.1");
    EXPECT_EQ(login["tds_version"], "0x74000004");
}

TEST_F(TdsClientTest, LoginOnlyEncryptionThenClearRequests) {
    auto s = settings(*tls_peer_);
    // In TDS, "off" on both sides still encrypts the login packet and only then goes back to clear
    // text, hence "login" rather than "none" in the peer's log.
    s.encryption = EncryptMode::Off;
    auto client = open(s);
    ASSERT_TRUE(client);
    EXPECT_EQ(rows_of(run(*client, "SELECT 1")), (std::vector<std::vector<std::string>>{{"1"}}));
    const auto prelogin = tls_peer_->records("prelogin").back();
    EXPECT_EQ(prelogin["client_encryption"], "off");
    EXPECT_EQ(prelogin["tls"], "login");
    EXPECT_EQ(tls_peer_->records("login").back()["password_ok"], true);
}

TEST_F(TdsClientTest, ServerWithoutTls) {
    // Only an explicit "off" lets a password go without TLS; a token never does.
    auto s = settings(*plain_peer_);
    s.encryption = EncryptMode::Off;
    auto client = open(s);
    ASSERT_TRUE(client);
    EXPECT_EQ(rows_of(run(*client, "SELECT 1")), (std::vector<std::vector<std::string>>{{"1"}}));
    EXPECT_EQ(plain_peer_->records("prelogin").back()["tls"], "none");

    // Both modes must give up instead of falling back to clear text, and the error must come from
    // the client's own check of the server's prelogin answer.
    for (const auto mode : {EncryptMode::On, EncryptMode::Required}) {
        s.encryption = mode;
        auto refused = Client::connect(s);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, TdsError::Kind::Tls);
        EXPECT_EQ(refused.error().message, "Le serveur ne propose pas de connexion chiffrée");
    }
    // Counted just before the token attempt. An unchanged count afterwards shows that the client
    // stopped before the login packet, and not merely that the server turned it down.
    const auto logins = plain_peer_->records("login").size();
    // With this mode the password login above succeeded, so the refusal that follows can only be
    // due to the token.
    s.encryption = EncryptMode::Off;
    s.access_token = "token-abc-1";
    EXPECT_FALSE(Client::connect(s).has_value());
    EXPECT_EQ(plain_peer_->records("login").size(), logins) << "a token went out in clear";
}

TEST_F(TdsClientTest, AccessTokenLogin) {
    auto s = settings(*tls_peer_);
    // With user and password empty, the token is the only credential left, and the peer's log must
    // show an empty user.
    s.user.clear();
    s.password.clear();
    s.access_token = "token-abc-1";
    s.encryption = EncryptMode::Off;  // a token forces full encryption anyway
    auto client = open(s);
    ASSERT_TRUE(client);
    EXPECT_EQ(rows_of(run(*client, "SELECT 1")), (std::vector<std::vector<std::string>>{{"1"}}));
    const auto prelogin = tls_peer_->records("prelogin").back();
    EXPECT_EQ(prelogin["fedauth_required"], 1);
    EXPECT_EQ(prelogin["tls"], "full");
    const auto login = tls_peer_->records("login").back();
    EXPECT_EQ(login["token_ok"], true);
    EXPECT_EQ(login["fedauth"]["library"], 1);
    EXPECT_EQ(login["fedauth"]["echo"], 1);
    EXPECT_EQ(login["user"], "");

    // Only the token changes. Kind::Server shows that the TLS set-up still worked and that the
    // refusal is the server's own, with its login failure number 18456.
    s.access_token = "token-wrong";
    auto refused = Client::connect(s);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, TdsError::Kind::Server);
    EXPECT_EQ(refused.error().number, 18456);
}

TEST_F(TdsClientTest, WrongPasswordIsTheServersError18456) {
    auto s = settings(*tls_peer_);
    s.password = "wrong";
    auto refused = Client::connect(s);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, TdsError::Kind::Server);
    EXPECT_EQ(refused.error().number, 18456);
    EXPECT_EQ(refused.error().severity, 14);
    // The server's text is kept as sent, between the client's French prefix and the error number.
    EXPECT_EQ(refused.error().message,
              "Connexion refusée par le serveur : Login failed for user 'tester'. (erreur 18456)");
}

TEST_F(TdsClientTest, CertificateChecksFollowTheMode) {
    const std::string refused = "Certificat du serveur refusé : ";
    // Each case changes the peer, the host name, the check or the CA file. The test CA is not
    // among the system's roots, so a chain check without ca_file must fail. The certificate for
    // another name fails only when the host is checked: Chain accepts it, and None accepts it even
    // without a CA.
    const struct {
        const char* name;
        const Peer* peer;
        const char* host;
        TlsVerify verify;
        bool with_ca;
        bool ok;
    } cases[] = {
        {"full check, host name", tls_peer_, "localhost", TlsVerify::ChainAndHost, true, true},
        {"full check, address", tls_peer_, "127.0.0.1", TlsVerify::ChainAndHost, true, true},
        {"chain against the system's roots", tls_peer_, "localhost", TlsVerify::Chain, false, false},
        {"full check, certificate of another name", other_peer_, "localhost", TlsVerify::ChainAndHost, true,
         false},
        {"chain only, certificate of another name", other_peer_, "localhost", TlsVerify::Chain, true, true},
        {"no check, certificate of another name", other_peer_, "localhost", TlsVerify::None, false, true},
    };
    for (const auto& c : cases) {
        auto s = settings(*c.peer);
        // Replaces the address from settings(), since this is the name the certificate is compared
        // with.
        s.host = c.host;
        s.verify = c.verify;
        s.ca_file = c.with_ca ? ca_file() : "";
        auto client = Client::connect(s);
        EXPECT_EQ(client.has_value(), c.ok) << c.name << (client ? "" : ": " + client.error().message);
        // error() may be read only when there is no value. A case that connected against
        // expectation has already been reported just above.
        if (!c.ok && !client) {
            EXPECT_EQ(client.error().kind, TdsError::Kind::Tls) << c.name;
            // rfind with position 0 is a test for a prefix. The reason that follows is left open,
            // as its wording depends on the cause.
            EXPECT_EQ(client.error().message.rfind(refused, 0), 0u)
                << c.name << ": " << client.error().message;
        }
    }
}

TEST_F(TdsClientTest, TransactionDescriptorFollowsEnvChanges) {
    auto client = open(settings(*tls_peer_));
    ASSERT_TRUE(client);
    run(*client, "BEGIN TRANSACTION");
    // The eight bytes 01 to 08 of the ENVCHANGE are read as a little-endian number, so the first
    // byte ends up lowest.
    EXPECT_EQ(client->transaction_descriptor(), 0x0807060504030201u);
    run(*client, "SELECT 1");
    run(*client, "COMMIT");
    EXPECT_EQ(client->transaction_descriptor(), 0u);
    run(*client, "SELECT 1");
    const auto batches = tls_peer_->records("batch");
    ASSERT_GE(batches.size(), 4u);
    // Counting back from the end finds this test's four batches behind those of earlier tests.
    // BEGIN itself still goes out with zeros, the SELECT and the COMMIT carry the descriptor, and
    // the SELECT after the commit carries zeros again.
    const auto n = batches.size();
    EXPECT_EQ(batches[n - 4]["transaction"], "0000000000000000");
    EXPECT_EQ(batches[n - 3]["transaction"], "0102030405060708");
    EXPECT_EQ(batches[n - 2]["transaction"], "0102030405060708");
    EXPECT_EQ(batches[n - 1]["transaction"], "0000000000000000");
}

TEST_F(TdsClientTest, LongBatchSpansPacketsOfTheNegotiatedSize) {
    auto client = open(settings(*tls_peer_));
    ASSERT_TRUE(client);
    // The statement has 9009 characters, which is 18018 bytes in UTF-16. At 4096 bytes a packet
    // that needs at least five packets, and the peer must put them together into exactly the same
    // text.
    const std::string sql = "SELECT '" + std::string(9000, 'x') + "'";
    run(*client, sql);
    EXPECT_EQ(tls_peer_->records("batch").back()["text"], sql);
}

TEST_F(TdsClientTest, RpcWithTypedParameters) {
    auto client = open(settings(*tls_peer_));
    ASSERT_TRUE(client);
    // The values are picked for their edges: text outside ASCII, a null without a type of its own,
    // a negative number, 2^53 + 1, which a detour through a double would round, and a decimal
    // whose final zero must survive.
    const RpcParam params[] = {RpcParam::of_text("Ada « ’ »"), RpcParam::null(), RpcParam::of_int(-7),
                               RpcParam::of_bigint(9007199254740993), RpcParam::of_decimal("-12.50")};
    auto response = client->rpc_executesql("SELECT @P1", params);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    auto tokens = read_all(*response);
    ASSERT_TRUE(tokens.has_value()) << tokens.error().message;
    EXPECT_EQ(rows_of(*tokens), (std::vector<std::vector<std::string>>{{"Ada"}}));
    ASSERT_TRUE(std::holds_alternative<Done>(tokens->back()));
    EXPECT_EQ(std::get<Done>(tokens->back()).kind, Done::Kind::DoneProc);

    const auto rpc = tls_peer_->records("rpc").back();
    EXPECT_EQ(rpc["proc"], "sp_executesql");
    EXPECT_EQ(rpc["proc_id"], 10);
    const auto& p = rpc["params"];
    // Seven is the statement, the declaration list and the five values.
    ASSERT_EQ(p.size(), 7u);
    EXPECT_EQ(p[0]["type"], "nvarchar(max)");
    EXPECT_EQ(p[0]["value"], "SELECT @P1");
    // The declared types are derived from the values: "-12.50" has four digits, two of them after
    // the point, so it becomes decimal(4,2), and the null is declared as nvarchar(4000).
    EXPECT_EQ(p[1]["value"], "@P1 nvarchar(max),@P2 nvarchar(4000),@P3 int,@P4 bigint,@P5 decimal(4,2)");
    const std::vector<std::pair<std::string, nlohmann::json>> expected{{"nvarchar(max)", "Ada « ’ »"},
                                                                       {"nvarchar(4000)", nullptr},
                                                                       {"int", -7},
                                                                       {"bigint", 9007199254740993},
                                                                       {"decimal(4,2)", "-12.50"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Two offsets are at work: the values start at index 2, after the statement and the
        // declarations, while their names count from 1, so p[2] is "@P1".
        EXPECT_EQ(p[i + 2]["name"], "@P" + std::to_string(i + 1));
        EXPECT_EQ(p[i + 2]["type"], expected[i].first) << i;
        EXPECT_EQ(p[i + 2]["value"], expected[i].second) << i;
    }

    // Without parameters: the statement alone, and each statement's count comes back.
    auto update = client->rpc_executesql("UPDATE t SET a = 1", {});
    ASSERT_TRUE(update.has_value());
    tokens = read_all(*update);
    ASSERT_TRUE(tokens.has_value());
    // The statement's own count comes in the DONEINPROC, the first token here; the closing
    // DONEPROC carries none.
    EXPECT_EQ(std::get<Done>(tokens->front()).row_count, 3u);
    EXPECT_EQ(tls_peer_->records("rpc").back()["params"].size(), 1u);
}

TEST_F(TdsClientTest, ServerErrorMidBatchLeavesTheConnectionUsable) {
    auto client = open(settings(*tls_peer_));
    ASSERT_TRUE(client);
    const auto tokens = run(*client, "mid error");
    EXPECT_EQ(rows_of(tokens), (std::vector<std::vector<std::string>>{{"7"}, {"8"}}));
    const ServerMessage* error = nullptr;
    for (const auto& t : tokens) {
        // ServerMessage has an is_error flag, so the type alone does not show that a message is an
        // error.
        if (const auto* m = std::get_if<ServerMessage>(&t); m != nullptr && m->is_error) {
            error = m;
        }
    }
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->number, 2627);
    EXPECT_EQ(error->line, 2);
    EXPECT_FALSE(client->is_broken());

    // drain() gives the first server error and leaves the client ready.
    auto response = client->batch("mid error");
    ASSERT_TRUE(response.has_value());
    // The rest of the answer must be consumed even though an error is returned; otherwise the
    // SELECT below could not run on this connection.
    auto drained = response->drain();
    ASSERT_FALSE(drained.has_value());
    EXPECT_EQ(drained.error().kind, TdsError::Kind::Server);
    EXPECT_EQ(drained.error().number, 2627);
    EXPECT_EQ(rows_of(run(*client, "SELECT 1")), (std::vector<std::vector<std::string>>{{"1"}}));
    EXPECT_FALSE(client->is_broken());
}

TEST_F(TdsClientTest, StopSendsAnAttentionDuringALongResult) {
    auto client = open(settings(*tls_peer_));
    ASSERT_TRUE(client);
    std::stop_source stop;
    auto response = client->batch("slow rows", stop.get_token());
    ASSERT_TRUE(response.has_value());
    std::size_t rows = 0;
    std::optional<TdsError> error;
    const auto started = std::chrono::steady_clock::now();
    while (true) {
        auto token = response->next();
        if (!token) {
            error = token.error();
            break;
        }
        ASSERT_TRUE(token->has_value()) << "the answer ended without the cancel";
        // Only rows are counted, because && skips the increment for other tokens. Comparing with
        // == makes the stop happen once, at the twentieth row.
        if (std::holds_alternative<Row>(**token) && ++rows == 20) {
            // From another thread, as a task's abort would.
            std::thread([&stop] { stop.request_stop(); }).join();
        }
    }
    // The loop is left by break only after error has been set, so the optional holds a value here.
    EXPECT_EQ(error->kind, TdsError::Kind::Cancelled) << error->message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The exact number is not fixed, since rows already under way may still be delivered after the
    // stop.
    EXPECT_LT(rows, 3000u);
    EXPECT_TRUE(response->finished());
    EXPECT_FALSE(client->is_broken());
    ASSERT_FALSE(tls_peer_->records("attention").empty());
    EXPECT_EQ(tls_peer_->records("attention").back()["during"], "reply");
    // The acknowledgement was consumed: the next answer is the next request's.
    EXPECT_EQ(rows_of(run(*client, "SELECT 1")), (std::vector<std::vector<std::string>>{{"1"}}));
}

TEST_F(TdsClientTest, StopBeforeSendingSendsNothing) {
    auto client = open(settings(*tls_peer_));
    ASSERT_TRUE(client);
    const auto before = tls_peer_->records("batch").size();
    std::stop_source stop;
    stop.request_stop();
    auto response = client->batch("SELECT 1", stop.get_token());
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, TdsError::Kind::Cancelled);
    EXPECT_FALSE(client->is_broken());
    EXPECT_EQ(rows_of(run(*client, "SELECT 1")), (std::vector<std::vector<std::string>>{{"1"}}));
    // Exactly one more batch was logged, the second one, so the cancelled request never reached
    // the peer.
    EXPECT_EQ(tls_peer_->records("batch").size(), before + 1);
}

TEST_F(TdsClientTest, ReadTimeoutCancelsAndKeepsTheConnection) {
    auto s = settings(*tls_peer_);
    // The peer stays silent for 5000 ms on "silence", so a limit of 300 ms runs out long before
    // any answer.
    s.read_timeout = 300ms;
    auto client = open(s);
    ASSERT_TRUE(client);
    auto response = client->batch("silence");
    // Sending succeeds; the time-out shows only when the answer is read.
    ASSERT_TRUE(response.has_value());
    const auto started = std::chrono::steady_clock::now();
    auto tokens = read_all(*response);
    ASSERT_FALSE(tokens.has_value());
    EXPECT_EQ(tokens.error().kind, TdsError::Kind::Timeout) << tokens.error().message;
    // Three seconds is less than the peer's scripted pause, so passing means the client did not
    // wait for it to end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_FALSE(client->is_broken());
    EXPECT_EQ(rows_of(run(*client, "SELECT 1")), (std::vector<std::vector<std::string>>{{"1"}}));
}

TEST_F(TdsClientTest, DroppedConnectionBreaksTheClient) {
    auto client = open(settings(*tls_peer_));
    ASSERT_TRUE(client);
    auto response = client->batch("drop");
    ASSERT_TRUE(response.has_value());
    auto tokens = read_all(*response);
    ASSERT_FALSE(tokens.has_value());
    // The exact kind is left open; what counts is that a lost connection is not reported as an
    // error sent by the server.
    EXPECT_NE(tokens.error().kind, TdsError::Kind::Server);
    EXPECT_TRUE(client->is_broken());
    // A broken client does not reconnect by itself: the next request fails at once with an Io
    // error.
    auto next = client->batch("SELECT 1");
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().kind, TdsError::Kind::Io);
}

TEST_F(TdsClientTest, UnfinishedAnswerBreaksTheClient) {
    auto client = open(settings(*tls_peer_));
    ASSERT_TRUE(client);
    {
        // The inner scope destroys this response with most of its tokens unread, before
        // is_broken() is checked below.
        auto response = client->batch("SELECT people");
        ASSERT_TRUE(response.has_value());
        auto first = response->next();
        ASSERT_TRUE(first.has_value() && first->has_value());
        auto second = client->batch("SELECT 1");
        ASSERT_FALSE(second.has_value()) << "a second request while the first answer is unread";
    }
    EXPECT_TRUE(client->is_broken());
}

TEST(TdsClientConnect, RefusedPortIsAnIoError) {
    // A port nobody listens on: bind one, note it, close it.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // The port stays 0 from the zeroed structure, which asks the kernel for a free one;
    // getsockname() then tells which it chose.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname() reads this as the buffer's size and writes back the length of the address, so
    // it must be set beforehand.
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ::close(s);
    ClientSettings settings;
    settings.host = "127.0.0.1";
    settings.port = ntohs(addr.sin_port);
    auto client = Client::connect(settings);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().kind, TdsError::Kind::Io);
    // Only the beginning is compared, because the rest of the message may differ with the system's
    // own wording.
    EXPECT_EQ(client.error().message.rfind(
                  "Connexion à 127.0.0.1:" + std::to_string(settings.port) + " impossible", 0),
              0u)
        << client.error().message;
}

}  // namespace
}  // namespace ql::tds
