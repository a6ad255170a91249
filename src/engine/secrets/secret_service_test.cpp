// The chunked store against a real Secret Service (run under scripts/with-keyring).
// Without one these tests are skipped, or fail when CI is set.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "base/test_child_process.hpp"
#include "engine/secrets/keyring.hpp"

#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <gio/gio.h>
#include <glib.h>
#include <libsecret/secret.h>

namespace ql::engine::secrets {
namespace {

// The value read, failing the test on an error.
std::optional<std::string> value_of(SecretStore& store, std::string_view account) {
    auto got = store.get(account);
    EXPECT_TRUE(got) << got.error();
    return got.value_or(std::nullopt);
}

[[nodiscard]] bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0' && std::string_view(ci) != "false";
}

using namespace std::string_literals;

// The secret of an item as this build writes it: the account it belongs to, then the value.
std::string marked(std::string_view account, std::string_view value) {
    return "quietLighthouse\0"s + std::string(account) + '\0' + std::string(value);
}

// The attributes our items carry, to write and find items as libsecret sees them.
const SecretSchema& item_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "quietLighthouse.Secret";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return schema;
}

// Writes an item straight through libsecret, secret bytes as given: items of earlier
// builds (the bare value) or odd ones.
void write_item(const std::string& account, std::string_view secret) {
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    const gboolean stored = secret_password_store_binary_sync(
        &item_schema(), SECRET_COLLECTION_DEFAULT, account.c_str(), value, nullptr, &error, "service",
        "quietLighthouse", "account", account.c_str(), static_cast<const char*>(nullptr));
    secret_value_unref(value);
    ASSERT_TRUE(stored) << (error != nullptr ? error->message : "store failed");
}

// The D-Bus paths of the items of an account.
std::vector<std::string> item_paths(const std::string& account) {
    std::vector<std::string> paths;
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    EXPECT_NE(service, nullptr) << (error != nullptr ? error->message : "");
    if (service == nullptr) {
        return paths;
    }
    GHashTable* attributes = secret_attributes_build(&item_schema(), "service", "quietLighthouse", "account",
                                                     account.c_str(), static_cast<const char*>(nullptr));
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    EXPECT_TRUE(secret_service_search_for_dbus_paths_sync(service, &item_schema(), attributes, nullptr,
                                                          &unlocked, &locked, &error));
    for (gchar** path = unlocked; path != nullptr && *path != nullptr; ++path) {
        paths.emplace_back(*path);
    }
    g_strfreev(unlocked);
    g_strfreev(locked);
    g_hash_table_unref(attributes);
    g_object_unref(service);
    return paths;
}

// The method calls this process sends on the session bus libsecret shares, other than to
// the bus itself, as "<member> <object path>", while it lives.
class SentCalls {
public:
    SentCalls() : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        // The filter runs on GDBus's own thread and may outlive its removal: the record is
        // shared and let go by GLib once the filter cannot run any more.
        filter_ = g_dbus_connection_add_filter(
            bus_, &SentCalls::seen, new std::shared_ptr<Record>(record_),
            [](gpointer data) { delete static_cast<std::shared_ptr<Record>*>(data); });
    }
    ~SentCalls() {
        g_dbus_connection_remove_filter(bus_, filter_);
        g_object_unref(bus_);
    }
    SentCalls(const SentCalls&) = delete;
    SentCalls& operator=(const SentCalls&) = delete;

    [[nodiscard]] std::vector<std::string> calls() const {
        const std::lock_guard lock(record_->mutex);
        return record_->calls;
    }

private:
    struct Record {
        std::mutex mutex;
        std::vector<std::string> calls;
    };

    static GDBusMessage* seen(GDBusConnection* /*bus*/, GDBusMessage* message, gboolean incoming,
                              gpointer data) {
        const char* destination = g_dbus_message_get_destination(message);
        if (incoming == FALSE &&
            g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
            (destination == nullptr || std::string_view(destination) != "org.freedesktop.DBus")) {
            const auto& record = *static_cast<std::shared_ptr<Record>*>(data);
            const char* member = g_dbus_message_get_member(message);
            const char* path = g_dbus_message_get_path(message);
            const std::lock_guard lock(record->mutex);
            record->calls.push_back(
                fmt::format("{} {}", member != nullptr ? member : "", path != nullptr ? path : ""));
        }
        return message;
    }

    GDBusConnection* bus_;
    std::shared_ptr<Record> record_ = std::make_shared<Record>();
    guint filter_ = 0;
};

struct BulkRead {
    std::map<std::string, std::string, std::less<>> entries;
    std::vector<std::string> calls;  // as SentCalls records them

    // How many calls went to the object at `path`.
    [[nodiscard]] std::size_t count(std::string_view path) const {
        return static_cast<std::size_t>(std::ranges::count_if(
            calls, [path](std::string_view call) { return call.substr(call.find(' ') + 1) == path; }));
    }

    struct Seen {
        std::optional<std::string> value;
        std::size_t calls;  // to the account's item
    };
    // What the read found for an account that has one item.
    [[nodiscard]] Seen of(const std::string& account) const {
        const auto found = entries.find(account);
        const auto paths = item_paths(account);
        EXPECT_EQ(paths.size(), 1U) << account;
        return {found == entries.end() ? std::nullopt : std::optional(found->second),
                paths.empty() ? 0U : count(paths.front())};
    }
};

// Every entry at once, with the calls that took. Another test's unreadable item, there for
// a moment, makes the bulk read give way to single reads; a few more tries get past it.
std::optional<BulkRead> bulk_read(KeyringEntries& entries) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const SentCalls sent;
        auto all = entries.all_passwords();
        if (!all) {
            ADD_FAILURE() << all.error();
            return std::nullopt;
        }
        if (*all) {
            return BulkRead{std::move(**all), sent.calls()};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the entries were never read at once";
    return std::nullopt;
}

class SecretServiceTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        auto entries = secret_service_entries();
        const auto probe = fmt::format("quietLighthouse-test:{}:reach", ::getpid());
        auto reached = entries->set_password(probe, "x");
        if (reached) {
            if (auto deleted = entries->delete_entry(probe); !deleted) {
                reached = std::unexpected(deleted.error());
            }
        }
        unreachable_ = reached ? std::nullopt : std::optional(reached.error());
    }

    void SetUp() override {
        if (unreachable_) {
            if (in_ci()) {
                FAIL() << "no usable Secret Service: " << *unreachable_;
            }
            GTEST_SKIP() << "no usable Secret Service: " << *unreachable_;
        }
    }

    void TearDown() override {
        for (const auto& a : accounts_) {
            for (std::size_t i = 0; i < 4; ++i) {
                (void)entries_->delete_entry(i == 0 ? a : chunk_account(a, i));
            }
        }
    }

    // A per-process account name, cleaned up after the test.
    std::string account(std::string_view name) {
        accounts_.push_back(fmt::format("quietLighthouse-test:{}:{}", ::getpid(), name));
        return accounts_.back();
    }

    std::optional<std::string> entry(const std::string& name) {
        auto got = entries_->get_password(name);
        EXPECT_TRUE(got) << got.error();
        return got.value_or(std::nullopt);
    }

    std::unique_ptr<KeyringEntries> entries_ = secret_service_entries();  // to look behind the store
    KeyringSecretStore store_{secret_service_entries()};

private:
    static inline std::optional<std::string> unreachable_;
    std::vector<std::string> accounts_;
};

// GLib's records (libsecret's among them) go to debug.log through the filter, never to the
// terminal; a filtered-out level is dropped.
TEST(GlibLogRecords, GoToTheLogNotToStandardError) {
    char folder[] = "/tmp/ql-glib-log-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const auto child = base::testing::run_in_child([&] {
        ::setenv("QUIETLIGHTHOUSE_CONFIG_DIR", folder, 1);
        ::setenv("QUIETLIGHTHOUSE_LOG", "quietLighthouse=warn", 1);
        base::init_logging();
        route_glib_log_records();
        g_log("libsecret", G_LOG_LEVEL_WARNING, "planted warning");
        g_log("libsecret", G_LOG_LEVEL_MESSAGE, "planted message");
        return 0;
    });
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.err, "");
    const std::string log = base::testing::read_whole_file(std::string(folder) + "/debug.log");
    EXPECT_NE(log.find("libsecret: planted warning"), std::string::npos) << log;
    EXPECT_EQ(log.find("planted message"), std::string::npos) << log;
    std::filesystem::remove_all(folder);
}

TEST_F(SecretServiceTest, StoresValuesAroundTheChunkBoundaryAsNumberedEntries) {
    struct Case {
        std::string name;
        std::string value;
        std::string base;
        std::optional<std::string> chunk1;
    };
    const std::string a2047(2047, 'a');
    const std::string a2048(2048, 'a');
    const std::vector<Case> cases = {
        {"fits", a2048, "1:" + a2048, std::nullopt},
        {"one-byte-over", a2048 + "b", "2:" + a2048, "b"},
        {"character-across-the-cut", a2047 + "\xc3\xa9", "2:" + a2047, "\xc3\xa9"},
        {"empty", "", "1:", std::nullopt},
        {"colons-and-hashes", "12:ab#1:c#", "1:12:ab#1:c#", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto acct = account(c.name);
        const auto written = store_.set(acct, c.value);
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(entry(acct), c.base);
        EXPECT_EQ(entry(chunk_account(acct, 1)), c.chunk1);
        EXPECT_EQ(entry(chunk_account(acct, 2)), std::nullopt);
        EXPECT_EQ(value_of(store_, acct), std::optional(c.value));
    }
}

TEST_F(SecretServiceTest, LongValueOverALongerOneLeavesNoOldChunks) {
    const auto acct = account("long-over-longer");
    ASSERT_TRUE(store_.set(acct, std::string(5000, 'x')));
    ASSERT_EQ(entry(chunk_account(acct, 2)), std::optional(std::string(904, 'x')));

    const std::string shorter = std::string(2100, 'y');
    ASSERT_TRUE(store_.set(acct, shorter));
    EXPECT_EQ(entry(chunk_account(acct, 2)), std::nullopt);
    EXPECT_EQ(value_of(store_, acct), std::optional(shorter));

    ASSERT_TRUE(store_.remove(acct));
    EXPECT_EQ(entry(acct), std::nullopt);
    EXPECT_EQ(entry(chunk_account(acct, 1)), std::nullopt);
    EXPECT_EQ(value_of(store_, acct), std::optional<std::string>());
}

TEST_F(SecretServiceTest, RemovingANeverSetAccountTouchesNothing) {
    const auto acct = account("never-set");
    ASSERT_TRUE(entries_->set_password(chunk_account(acct, 1), "stray"));
    const auto removed = store_.remove(acct);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(entry(chunk_account(acct, 1)), "stray");
}

TEST_F(SecretServiceTest, UnreadableBaseEntryFailsGetAndIsReplacedAlone) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"\xff\xfe not UTF-8", "secret illisible (pas en UTF-8)"},
        {"no count here", "secret enregistré illisible"},
    };
    for (const auto& [base, error] : cases) {
        SCOPED_TRACE(error);
        const auto acct = account(error == cases.front().second ? "bad-bytes" : "bad-header");
        ASSERT_TRUE(entries_->set_password(acct, base));
        ASSERT_TRUE(entries_->set_password(chunk_account(acct, 1), "old chunk"));

        const auto got = store_.get(acct);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), error);

        ASSERT_TRUE(store_.set(acct, "new"));
        EXPECT_EQ(value_of(store_, acct), std::optional<std::string>("new"));
        EXPECT_EQ(entry(chunk_account(acct, 1)), "old chunk");
    }
}

// Items in this build's form: one search and one read of all secrets tell every account
// and value; no item is asked for its attributes. Values are bytes: NULs, non-ASCII, and
// even a value that looks like a marked secret itself come back as written.
TEST_F(SecretServiceTest, BulkReadTakesEachAccountFromItsSecretAlone) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "pw"},
        {"empty", ""},
        {"nul-bytes", "a\0b\0\0c"s},
        {"non-ascii", "pässwörd ✓ 密码"},
        {"looks-marked", marked("someone-else", "x")},
        {"non-ascii-name-é", "v"},
    };
    std::map<std::string, std::string> written;
    for (const auto& [name, value] : cases) {
        const auto acct = account(name);
        const auto stored = entries_->set_password(acct, value);
        ASSERT_TRUE(stored) << stored.error();
        written.emplace(acct, value);
    }

    const auto all = bulk_read(*entries_);
    ASSERT_TRUE(all);
    for (const auto& [acct, value] : written) {
        SCOPED_TRACE(acct);
        const auto seen = all->of(acct);
        EXPECT_EQ(seen.value, value);
        EXPECT_EQ(seen.calls, 0U) << fmt::format("{}", fmt::join(all->calls, "\n"));
    }
    // Besides the items of earlier builds that other tests leave here a moment, asked
    // alone, the service's set-up and a search and one read of every secret per snapshot
    // (other tests changing the keyring meanwhile spoil one now and then).
    EXPECT_LE(all->count("/org/freedesktop/secrets"), 8U) << fmt::format("{}", fmt::join(all->calls, "\n"));

    for (const auto& [acct, value] : written) {
        SCOPED_TRACE(acct);
        EXPECT_EQ(entry(acct), value);
    }
}

// Items written by earlier builds hold the bare value: both reads still find them (the bulk
// read asks those items, and only those, for their account), the store puts their chunks
// together, and they are removed like the others.
TEST_F(SecretServiceTest, ItemsHoldingTheBareValueAreStillReadAndRemoved) {
    const auto old_plain = account("old-plain");
    const auto old_bytes = account("old-bytes");
    const auto old_long = account("old-long");
    const auto current = account("current");
    write_item(old_plain, "bare ü");
    write_item(old_bytes, "n\0ul"s);
    write_item(old_long, "2:first half, ");
    write_item(chunk_account(old_long, 1), "second half");
    ASSERT_TRUE(entries_->set_password(current, "new form"));

    EXPECT_EQ(entry(old_plain), "bare ü");
    EXPECT_EQ(entry(old_bytes), "n\0ul"s);

    const auto all = bulk_read(*entries_);
    ASSERT_TRUE(all);
    const std::map<std::string, std::string> expected = {
        {old_plain, "bare ü"},        {old_bytes, "n\0ul"s},
        {old_long, "2:first half, "}, {chunk_account(old_long, 1), "second half"},
        {current, "new form"},
    };
    for (const auto& [acct, value] : expected) {
        SCOPED_TRACE(acct);
        const auto seen = all->of(acct);
        EXPECT_EQ(seen.value, value);
        if (acct == current) {
            EXPECT_EQ(seen.calls, 0U);
        } else {
            EXPECT_GE(seen.calls, 1U);
        }
    }

    KeyringSecretStore alone(secret_service_entries());
    EXPECT_EQ(value_of(alone, old_long), "first half, second half");
    KeyringSecretStore bulk(secret_service_entries());
    ASSERT_TRUE(bulk.read_all());
    EXPECT_EQ(value_of(bulk, old_long), "first half, second half");

    ASSERT_TRUE(bulk.remove(old_long));
    EXPECT_EQ(entry(old_long), std::nullopt);
    EXPECT_EQ(entry(chunk_account(old_long, 1)), std::nullopt);
    for (const auto& acct : {old_plain, current}) {
        const auto removed = entries_->delete_entry(acct);
        ASSERT_TRUE(removed) << removed.error();
        EXPECT_TRUE(*removed);
        EXPECT_EQ(entry(acct), std::nullopt);
    }
}

// An item found under one account whose secret names another was not written for this
// account; its value is not handed out as this account's.
TEST_F(SecretServiceTest, ItemNamingAnotherAccountIsNotThisAccounts) {
    const auto asked = account("asked");
    const auto named = account("named");
    write_item(asked, marked(named, "the other server's password"));

    EXPECT_EQ(entry(asked), std::nullopt);
    const auto all = bulk_read(*entries_);
    ASSERT_TRUE(all);
    EXPECT_FALSE(all->entries.contains(asked));

    ASSERT_TRUE(store_.set(asked, "its own"));
    EXPECT_EQ(entry(asked), "1:its own");
}

// Values longer than a chunk, with NULs and characters of several bytes, read back whole
// by a new store, alone or after the bulk read.
TEST_F(SecretServiceTest, LongValuesRoundTripThroughBothReads) {
    std::string value;
    while (value.size() < 5000) {
        value += "é\0Ω-"s;
    }
    const auto acct = account("long-bytes");
    ASSERT_TRUE(store_.set(acct, value));
    ASSERT_NE(entry(chunk_account(acct, 2)), std::nullopt);

    KeyringSecretStore alone(secret_service_entries());
    EXPECT_EQ(value_of(alone, acct), value);
    KeyringSecretStore bulk(secret_service_entries());
    ASSERT_TRUE(bulk.read_all());
    EXPECT_EQ(value_of(bulk, acct), value);
}

}  // namespace
}  // namespace ql::engine::secrets
