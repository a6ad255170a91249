// The chunked store against a real Secret Service (run under scripts/with-keyring).
// Without one these tests are skipped, or fail when CI is set.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/test_child_process.hpp"
#include "engine/secrets/keyring.hpp"

#include <glib.h>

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

}  // namespace
}  // namespace ql::engine::secrets
