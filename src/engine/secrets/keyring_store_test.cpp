// Chunking, header parsing, failure paths and the probe, over an in-memory entry layer
// whose calls can be made to fail.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/secrets/keyring.hpp"

namespace ql::engine::secrets {
namespace {

// The value read, failing the test on an error.
std::optional<std::string> value_of(SecretStore& store, std::string_view account) {
    // The error text is evaluated only when the check fails, so error() is not called on a result
    // that holds a value.
    auto got = store.get(account);
    EXPECT_TRUE(got) << got.error();
    // A failed read comes back as an empty optional, just like an absent account; the EXPECT above
    // is what tells the two apart.
    return got.value_or(std::nullopt);
}

// Entry layer kept in a map. `fail_*` make the call for one account name fail with
// the given text; every call is counted.
struct FakeEntries final : KeyringEntries {
    // Raw entries as the store lays them out, count header and "#n" names included, so a test can
    // plant damaged ones directly.
    std::map<std::string, std::string, std::less<>> items;
    // Keys are entry names, not secret names: "acct#2" makes one chunk fail while its base and the
    // other chunks still work.
    std::map<std::string, std::string, std::less<>> fail_get, fail_set, fail_delete;
    // Successful writes in call order; a write refused through fail_set is not recorded.
    std::vector<std::pair<std::string, std::string>> written;
    int calls = 0;
    bool listable = false;  // all_passwords lists the items (as the Secret Service does)
    std::optional<std::string> fail_list;

    std::expected<std::optional<std::string>, std::string> get_password(std::string_view account) override {
        ++calls;
        // Checked before the lookup, so an entry can fail whether or not it exists in items.
        if (auto f = fail_get.find(account); f != fail_get.end()) {
            return std::unexpected(f->second);
        }
        if (auto it = items.find(account); it != items.end()) {
            return it->second;
        }
        return std::nullopt;
    }
    std::expected<void, std::string> set_password(std::string_view account, std::string_view value) override {
        ++calls;
        if (auto f = fail_set.find(account); f != fail_set.end()) {
            return std::unexpected(f->second);
        }
        items.insert_or_assign(std::string(account), std::string(value));
        written.emplace_back(account, value);
        return {};
    }
    std::expected<std::optional<std::map<std::string, std::string, std::less<>>>, std::string> all_passwords()
        override {
        ++calls;
        if (fail_list) {
            return std::unexpected(*fail_list);
        }
        // An empty optional means that listing is unsupported, which differs from an empty map:
        // read_all() then leaves its knowledge of absent accounts unset.
        if (!listable) {
            return std::nullopt;
        }
        return items;
    }
    std::expected<bool, std::string> delete_entry(std::string_view account) override {
        ++calls;
        if (auto f = fail_delete.find(account); f != fail_delete.end()) {
            return std::unexpected(f->second);
        }
        if (auto it = items.find(account); it != items.end()) {
            items.erase(it);
            return true;
        }
        // A missing entry is a result, not an error. The store's deletion loops stop at this
        // false.
        return false;
    }
};

// A store with a tiny chunk size so that multi-chunk values stay readable in tests.
struct ChunkedStore {
    // Not owned: it points into the entries that store owns, and stays valid as long as store
    // does.
    FakeEntries* fake;
    KeyringSecretStore store;

    explicit ChunkedStore(std::size_t chunk_size = 4)
        : ChunkedStore(std::make_unique<FakeEntries>(), chunk_size) {}

private:
    // Members are initialised in declaration order, so fake must stay declared before store:
    // entries.get() has to run before the move empties the pointer.
    ChunkedStore(std::unique_ptr<FakeEntries> entries, std::size_t chunk_size)
        : fake(entries.get()), store(std::move(entries), chunk_size) {}
};

using Items = std::map<std::string, std::string, std::less<>>;

TEST(ParseChunkHeader, AcceptsOnlyAPositiveDecimalCountBeforeTheFirstColon) {
    struct Case {
        std::string_view input;
        std::optional<std::pair<std::size_t, std::string_view>> expected;
    };
    // The first colon ends the count, so "2:a:b#1" keeps "a:b#1" as chunk 0. One leading plus is
    // dropped: "+3" gives 3, while "++1" still has a sign left and "+" has no digits, so both are
    // refused. 18446744073709551615 is the largest 64-bit count; one more overflows.
    const std::vector<Case> cases = {
        {"1:probe", std::pair{1UZ, "probe"}},
        {"1:", std::pair{1UZ, ""}},
        {"2:a:b#1", std::pair{2UZ, "a:b#1"}},
        {"+3:x", std::pair{3UZ, "x"}},
        {"007:x", std::pair{7UZ, "x"}},
        {"18446744073709551615:x", std::pair{18446744073709551615UZ, "x"}},
        {"18446744073709551616:x", std::nullopt},  // overflow
        {"12", std::nullopt},
        {":x", std::nullopt},
        {"0:x", std::nullopt},
        {"-1:x", std::nullopt},
        {"+:x", std::nullopt},
        {"++1:x", std::nullopt},
        {" 1:x", std::nullopt},
        {"1 :x", std::nullopt},
        {"1a:x", std::nullopt},
        {"\xd9\xa1:x", std::nullopt},  // a non-ASCII digit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto header = parse_chunk_header(c.input);
        // Leaves the test on a mismatch, so the expected pair below is read only when there is
        // one.
        ASSERT_EQ(header.has_value(), c.expected.has_value());
        if (header) {
            EXPECT_EQ(header->count, c.expected->first);
            EXPECT_EQ(header->chunk0, c.expected->second);
        }
    }
}

TEST(SplitChunks, CutsOnCharacterBoundariesWithinTheChunkSize) {
    struct Case {
        std::string_view value;
        std::size_t chunk_size;
        std::vector<std::string_view> expected;
    };
    // An empty value still gives one empty chunk, so there is a base entry to write. With size 4,
    // "abc\xc3\xa9" would be cut at index 4, a continuation byte, so the end steps back to 3 and
    // the two-byte character goes whole into the next chunk. With size 2, stepping back from the
    // four-byte character reaches its start, so the end moves forward to 4 instead.
    const std::vector<Case> cases = {
        {"", 4, {""}},
        {"abcd", 4, {"abcd"}},
        {"abcde", 4, {"abcd", "e"}},
        {"abcdefghi", 4, {"abcd", "efgh", "i"}},
        {"abc\xc3\xa9", 4, {"abc", "\xc3\xa9"}},                            // é would straddle the cut
        {"\xe2\x82\xac\xe2\x82\xac", 4, {"\xe2\x82\xac", "\xe2\x82\xac"}},  // €€
        {"a\xf0\x9f\x98\x80z", 4, {"a", "\xf0\x9f\x98\x80", "z"}},          // a 4-byte character
        {"\xf0\x9f\x98\x80z", 2, {"\xf0\x9f\x98\x80", "z"}},                // wider than a chunk: kept whole
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(split_chunks(c.value, c.chunk_size), c.expected);
    }
}

TEST(KeyringSecretStore, WritesChunksUnderNumberedNamesAndReadsThemBack) {
    ChunkedStore s;
    ASSERT_TRUE(s.store.set("acct", "abcdefghij"));
    // The count includes the chunk held in the base entry: ten bytes at size 4 make "abcd", "efgh"
    // and "ij", hence 3 with two numbered entries.
    EXPECT_EQ(s.fake->items, (Items{{"acct", "3:abcd"}, {"acct#1", "efgh"}, {"acct#2", "ij"}}));
    EXPECT_EQ(value_of(s.store, "acct"), std::optional<std::string>("abcdefghij"));
    EXPECT_EQ(value_of(s.store, "other"), std::optional<std::string>());

    // The base is read again for its count, which tells remove() to go on to "acct#1" and "acct#2"
    // after deleting the base.
    ASSERT_TRUE(s.store.remove("acct"));
    EXPECT_TRUE(s.fake->items.empty());
}

TEST(KeyringSecretStore, GetReportsUnreadableIncompleteAndFailingEntries) {
    ChunkedStore s;
    // Planted behind the store's back, so each get has to go to the entries. "gap" announces three
    // chunks but lacks "gap#1", which stops the read before "gap#2" is reached.
    s.fake->items = {{"no-count", "abc"}, {"zero", "0:abc"},    {"gap", "3:abcd"},
                     {"gap#2", "ij"},     {"broken", "2:abcd"}, {"broken#1", "ef"}};
    // "broken#1" exists but cannot be read, and "base-fails" does not exist at all: both must give
    // the entry layer's text unchanged, not "incomplete" or absent.
    s.fake->fail_get = {{"broken#1", "D-Bus a dit non"}, {"base-fails", "plus de bus"}};

    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"no-count", "secret enregistré illisible"},
        {"zero", "secret enregistré illisible"},
        {"gap", "secret enregistré incomplet"},
        {"broken", "D-Bus a dit non"},
        {"base-fails", "plus de bus"},
    };
    for (const auto& [account, error] : cases) {
        SCOPED_TRACE(account);
        const auto got = s.store.get(account);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), error);
    }
}

// A failed write never loses the value that was there: new entries go in first.
TEST(KeyringSecretStore, FailedChunkWriteKeepsTheOldValue) {
    ChunkedStore s;
    ASSERT_TRUE(s.store.set("acct", "old"));
    // The new value needs three entries. "acct#1" is written, then "acct#2" fails before the base
    // is touched.
    s.fake->fail_set = {{"acct#2", "collection verrouillée"}};

    const auto written = s.store.set("acct", "abcdefghij");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "collection verrouillée");
    // The base still says "1:old", so the leftover "acct#1" is ignored. The store forgot its
    // remembered value before writing, which makes this a real read of the entries.
    EXPECT_EQ(value_of(s.store, "acct"), std::optional<std::string>("old"));
}

TEST(KeyringSecretStore, ShorterValueReplacesThenDropsSurplusChunks) {
    ChunkedStore s;
    ASSERT_TRUE(s.store.set("acct", "abcdefghij"));
    // The old base announced 3 entries and the new value needs 1, so indexes 1 and 2 are deleted
    // once "1:new" is in place.
    ASSERT_TRUE(s.store.set("acct", "new"));
    EXPECT_EQ(s.fake->items, (Items{{"acct", "1:new"}}));
    // The base entry is written before any old chunk goes.
    ASSERT_TRUE(s.store.set("acct", "abcdefghij"));
    s.fake->written.clear();
    // "acct#1" can still be deleted; the cleanup fails on "acct#2", after the new base has been
    // written.
    s.fake->fail_delete = {{"acct#2", "accès refusé"}};
    const auto written = s.store.set("acct", "xy");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "accès refusé");
    // An error from set() therefore does not mean that the old value is still there: the base now
    // reads "1:xy", and its count of 1 hides the surviving chunk.
    EXPECT_EQ(value_of(s.store, "acct"), std::optional<std::string>("xy"));
}

TEST(KeyringSecretStore, RemoveCopesWithDamagedEntries) {
    {
        SCOPED_TRACE("an unreadable base is removed alone");
        ChunkedStore s;
        s.fake->items = {{"acct", "2:abcd"}, {"acct#1", "ef"}};
        // With the base unreadable its count is unknown, so remove() falls back to 1 and does not
        // look for "acct#1".
        s.fake->fail_get = {{"acct", "secret illisible (pas en UTF-8)"}};
        ASSERT_TRUE(s.store.remove("acct"));
        EXPECT_EQ(s.fake->items, (Items{{"acct#1", "ef"}}));
    }
    {
        SCOPED_TRACE("a failing chunk deletion is returned");
        ChunkedStore s;
        s.fake->items = {{"acct", "3:abcd"}, {"acct#1", "efgh"}, {"acct#2", "ij"}};
        s.fake->fail_delete = {{"acct#1", "délai dépassé"}};
        const auto removed = s.store.remove("acct");
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error(), "délai dépassé");
        // The base is deleted first, so the account already reads as absent although both chunks
        // are still stored.
        EXPECT_EQ(value_of(s.store, "acct"), std::optional<std::string>());
    }
    {
        SCOPED_TRACE("a huge count stops at the first missing chunk");
        ChunkedStore s;
        s.fake->items = {{"acct", "4000000000:abcd"}, {"acct#1", "efgh"}};
        ASSERT_TRUE(s.store.remove("acct"));
        EXPECT_TRUE(s.fake->items.empty());
        // One read of the base, then deletions of "acct", "acct#1" and the missing "acct#2": four
        // calls, whatever the count claims.
        EXPECT_LE(s.fake->calls, 4);
    }
}

// After one read of every entry, gets, unchanged values and absent accounts cost no call;
// entries that could not be put together are still read alone and give their error.
TEST(KeyringSecretStore, ReadAllAnswersLaterCallsFromWhatItRead) {
    ChunkedStore s;
    // "a" and "long" can be put together. "gap" lacks its chunk 1 and "odd" has no colon, so these
    // two are listed as existing but their values are not remembered.
    s.fake->items = {{"a", "1:x"},      {"long", "3:abcd"}, {"long#1", "efgh"}, {"long#2", "ij"},
                     {"gap", "3:abcd"}, {"gap#2", "ij"},    {"odd", "no count"}};
    s.fake->listable = true;
    ASSERT_TRUE(s.store.read_all());
    EXPECT_EQ(s.fake->calls, 1);

    EXPECT_EQ(value_of(s.store, "a"), std::optional<std::string>("x"));
    EXPECT_EQ(value_of(s.store, "long"), std::optional<std::string>("abcdefghij"));
    EXPECT_EQ(value_of(s.store, "missing"), std::optional<std::string>());
    ASSERT_TRUE(s.store.remove("missing"));
    // "missing" was not in the listing, so both the get and the remove are answered without asking
    // the entries.
    EXPECT_EQ(s.fake->calls, 1);

    // A new account: only its own entry is written, nothing is looked up or removed first.
    ASSERT_TRUE(s.store.set("new", "abc"));
    // The listing proved the account empty, so set() skips reading an old base; a three-byte value
    // fits one chunk and costs a single write.
    EXPECT_EQ(s.fake->calls, 2);
    EXPECT_EQ(value_of(s.store, "new"), std::optional<std::string>("abc"));
    // A replaced value: its old chunks go, and what is read back is the new value.
    ASSERT_TRUE(s.store.set("long", "xyz"));
    EXPECT_EQ(value_of(s.store, "long"), std::optional<std::string>("xyz"));
    // The remembered value does not carry the old chunk count, so set() reads the base again to
    // learn that two chunks must go.
    EXPECT_FALSE(s.fake->items.contains("long#1"));

    const int before = s.fake->calls;
    const auto gap = s.store.get("gap");
    ASSERT_FALSE(gap);
    EXPECT_EQ(gap.error(), "secret enregistré incomplet");
    const auto odd = s.store.get("odd");
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error(), "secret enregistré illisible");
    // Errors are not remembered, so each of these gets asks the entries again.
    EXPECT_GT(s.fake->calls, before);

    // A write that fails leaves the account to be read for real, and the old value stays.
    s.fake->fail_set = {{"a", "collection verrouillée"}};
    ASSERT_FALSE(s.store.set("a", "changed"));
    const int after_failure = s.fake->calls;
    EXPECT_EQ(value_of(s.store, "a"), std::optional<std::string>("x"));
    // The failed set() dropped the remembered "x", so this get needs a call of its own.
    EXPECT_GT(s.fake->calls, after_failure);
}

// Without a listing (or when it fails), every get asks the keyring as before.
TEST(KeyringSecretStore, GetsAskAloneWhenEntriesCannotBeListed) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "listing fails" : "listing unsupported");
        ChunkedStore s;
        s.fake->items = {{"a", "1:x"}};
        if (fails) {
            s.fake->fail_list = "plus de bus";
        }
        // An unsupported listing counts as success with nothing learned; a listing that fails
        // returns its error.
        EXPECT_EQ(static_cast<bool>(s.store.read_all()), !fails);
        EXPECT_EQ(value_of(s.store, "b"), std::optional<std::string>());
        s.fake->items["b"] = "1:late";
        EXPECT_EQ(value_of(s.store, "a"), std::optional<std::string>("x"));
        // One call for the listing attempt, one for "b" and one for "a": without a listing,
        // absence has to be asked for too.
        EXPECT_EQ(s.fake->calls, 3);
    }
}

TEST(InitSecretStore, KeepsTheKeyringOnlyWhenTheProbeRoundTrips) {
    {
        SCOPED_TRACE("healthy keyring");
        auto entries = std::make_unique<FakeEntries>();
        // Taken before the move; the chosen store owns the entries, so the pointer is good while
        // chosen lives.
        auto* fake = entries.get();
        const auto chosen = init_secret_store(std::move(entries));
        EXPECT_TRUE(chosen.persistent);
        ASSERT_NE(dynamic_cast<KeyringSecretStore*>(chosen.store.get()), nullptr);
        EXPECT_EQ(dynamic_cast<KeyringSecretStore*>(chosen.store.get())->chunk_size(), 2048U);
        // The probe's five bytes fit one chunk of 2048, so a single base entry is written with
        // count 1.
        EXPECT_EQ(fake->written,
                  (std::vector<std::pair<std::string, std::string>>{{"quietLighthouse:probe", "1:probe"}}));
        EXPECT_TRUE(fake->items.empty());  // the probe entry is gone again
    }
    const std::vector<std::pair<std::string_view, std::string_view>> failing = {
        {"set", "pas de trousseau"}, {"delete", "suppression refusée"}};
    for (const auto& [step, error] : failing) {
        SCOPED_TRACE(step);
        auto entries = std::make_unique<FakeEntries>();
        // Both maps have the same type, so the reference picks the one to fill. It has to be used
        // before entries is moved away.
        auto& fails = step == "set" ? entries->fail_set : entries->fail_delete;
        fails.emplace("quietLighthouse:probe", std::string(error));
        const auto chosen = init_secret_store(std::move(entries));
        EXPECT_FALSE(chosen.persistent);
        ASSERT_NE(dynamic_cast<MemorySecretStore*>(chosen.store.get()), nullptr);
        // In the delete case the probe did reach the entries; finding nothing here shows that the
        // fallback starts empty.
        EXPECT_EQ(value_of(*chosen.store, "quietLighthouse:probe"), std::optional<std::string>());
    }
}

TEST(MemorySecretStore, StoresReplacesAndRemovesFromManyThreads) {
    MemorySecretStore store;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The loop variable is captured by value because it changes while the threads run; the
        // store can be captured by reference since all threads are joined before it goes.
        threads.emplace_back([&store, t] {
            const auto account = "acct" + std::to_string(t);
            for (int i = 0; i < 200; ++i) {
                ASSERT_TRUE(store.set(account, std::to_string(i)));
                // No other thread writes this account, so the value just set must come back
                // exactly. "shared" is written by all eight threads and cannot be checked this
                // way.
                ASSERT_EQ(value_of(store, account), std::optional<std::string>(std::to_string(i)));
                ASSERT_TRUE(store.set("shared", account));
            }
            ASSERT_TRUE(store.remove(account));
            ASSERT_TRUE(store.remove(account));  // removing what is gone succeeds
        });
    }
    for (auto& t : threads) {
        // Joined before the checks below, so they see the final state; destroying a joinable
        // thread would end the program.
        t.join();
    }
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(value_of(store, "acct" + std::to_string(t)), std::optional<std::string>());
    }
    const auto shared = store.get("shared");
    ASSERT_TRUE(shared && *shared);
    // Which thread wrote last is not determined, so only the common prefix can be expected.
    EXPECT_TRUE(shared->value().starts_with("acct"));
}

}  // namespace
}  // namespace ql::engine::secrets
