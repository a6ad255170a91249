// Whole keys out of and into the real server: paged export reads, the import transaction
// with its existence check, expiry and the replies inside EXEC.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../peers/resp_peer.hpp"
#include "engine/nosql/redis/redis.hpp"
#include "engine/files/csv.hpp"
#include "redis_server.hpp"

namespace ql::engine::nosql::redis {
namespace {

// Checks that whole keys leave Redis and come back unchanged. Reading goes through
// redis_read_export for one key or redis_export_keys for many, which also renders the text; the
// way back is parse_redis_import with redis_write_keys, or redis_import_text for both steps. One
// bad record is reported with its number and leaves the others to be written, whereas text that
// cannot be read as a whole fails the call. The tests use the real server under a prefix of their
// own, except the last, which scripts a peer to produce a conflict.
TEST(RedisTransfer, ExportReadsWholeValuesAcrossPages) {
    QL_REQUIRE_REDIS(s);
    auto h = handle_for(*s);
    RedisKeys k(h, "qlt:export:");
    std::vector<std::string> push{"RPUSH", k("l")};
    std::vector<std::string> sadd{"SADD", k("s")};
    for (int i = 0; i < 25000; ++i) {
        push.push_back(std::to_string(i));
        sadd.push_back("m" + std::to_string(i));
    }
    (void)run(h, push);
    (void)run(h, sadd);
    // The result has two layers: the outer one says whether the read worked, the inner one is
    // empty when the key does not exist. A missing key is thus no error here, as the last check of
    // this test shows.
    auto list = redis_read_export(h, 0, k("l"));
    ASSERT_TRUE(list) << list.error();
    ASSERT_TRUE(*list);
    const auto& items = std::get<ListValue>(**list).items;
    ASSERT_EQ(items.size(), 25000u);
    EXPECT_EQ(items.front(), "0");
    EXPECT_EQ(items.back(), "24999");
    auto set = redis_read_export(h, 0, k("s"));
    ASSERT_TRUE(set && *set);
    auto members = std::get<SetValue>(**set).members;
    EXPECT_EQ(members.size(), 25000u);
    // A set has no order of its own, so sorting brings equal members together, and unique then
    // finds nothing to drop. With 25000 members and no repeats, each one was read exactly once.
    std::ranges::sort(members);
    EXPECT_EQ(std::ranges::unique(members).begin(), members.end());
    auto missing = redis_read_export(h, 0, k("gone"));
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
}

TEST(RedisTransfer, ImportWritesOneTransactionPerKey) {
    QL_REQUIRE_REDIS(s);
    auto h = handle_for(*s);
    RedisKeys k(h, "qlt:import:");
    BytePairs fields;
    for (int i = 0; i < 2500; ++i) {
        fields.emplace_back("f" + std::to_string(i), std::to_string(i));
    }
    // The last two arguments are the expiry in seconds and whether an existing key may be
    // replaced. The value returned tells whether a key was replaced, so it is false for a new one.
    auto created = redis_write_keys(h, 0, k("h"), HashValue{fields}, 100, false);
    ASSERT_TRUE(created) << created.error();
    EXPECT_FALSE(*created);
    EXPECT_EQ(reply_as_i64(run(h, {"HLEN", k("h")})), 2500);
    // The lower bound leaves up to ten seconds for a slow run; the upper one rules out an expiry
    // longer than asked.
    const auto ttl = reply_as_i64(run(h, {"TTL", k("h")}));
    EXPECT_TRUE(ttl && *ttl > 90 && *ttl <= 100);

    // The key is now taken and replacing is off, so the write has to stop at its existence check.
    // The field count below confirms that the old hash was left whole.
    auto refused = redis_write_keys(h, 0, k("h"), StringValue{"x"}, std::nullopt, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "la clé " + k("h") + " existe déjà");
    EXPECT_EQ(reply_as_i64(run(h, {"HLEN", k("h")})), 2500);
    // The refusal leaves no watch behind on the shared connection.
    auto other = redis_write_keys(h, 0, k("other"), StringValue{"1"}, std::nullopt, false);
    ASSERT_TRUE(other) << other.error();

    // With replacing on, the key may even change its type. The old expiry of 100 s must go with
    // the old value: a TTL of -1 means that the key has none.
    auto replaced = redis_write_keys(h, 0, k("h"), ListValue{{"a", "b"}}, std::nullopt, true);
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_TRUE(*replaced);
    EXPECT_EQ(reply_to_text(run(h, {"TYPE", k("h")})), "list");
    EXPECT_EQ(reply_as_i64(run(h, {"TTL", k("h")})), -1);

    // An empty string is a value that Redis can hold, so it is written, unlike the empty
    // collections that follow.
    EXPECT_TRUE(redis_write_keys(h, 0, k("empty"), StringValue{""}, std::nullopt, false));
    const std::vector<std::pair<RedisValue, std::string>> empties = {
        {ListValue{}, "list"}, {SetValue{}, "set"}, {ZSetValue{}, "zset"}, {HashValue{}, "hash"},
        {StreamValue{}, "stream"}};
    for (const auto& [value, name] : empties) {
        EXPECT_EQ(redis_write_keys(h, 0, k("e"), value, std::nullopt, false).error(),
                  "valeur vide : un(e) " + name + " vide n'existe pas en Redis");
    }
    EXPECT_EQ(redis_write_keys(h, 0, "", StringValue{"x"}, std::nullopt, false).error(), "nom de clé vide");
}

TEST(RedisTransfer, ImportRefusesExpiredRecordsAndReportsCommandErrors) {
    QL_REQUIRE_REDIS(s);
    auto h = handle_for(*s);
    RedisKeys k(h, "qlt:mend:");
    // No ttl means a key without expiry, while 0 or less means that its time had already run out.
    // Writing such a record without expiry would bring back a key that should be gone.
    for (const std::int64_t ttl : {0, -5}) {
        auto written = redis_write_keys(h, 0, k("t"), StringValue{"x"}, ttl, false);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), "ttl " + std::to_string(ttl) + " : la clé a déjà expiré, elle n'est pas écrite");
    }
    EXPECT_EQ(reply_as_i64(run(h, {"EXISTS", k("t")})), 0);
    // The new-key dialog keeps writing such a key without expiry.
    ASSERT_TRUE(redis_write_key(h, 0, k("t"), StringValue{"x"}, 0));
    EXPECT_EQ(reply_as_i64(run(h, {"TTL", k("t")})), -1);

    // A score the server refuses fails inside EXEC: the record is a failure, not "created".
    auto bad = redis_write_keys(h, 0, k("z"), ZSetValue{{{"a", std::nan("")}}}, std::nullopt, false);
    // EXEC as a whole succeeds even when a command in it fails, and the error sits among the
    // replies it returns. Each of those has to be examined, or the failed write would pass for a
    // success.
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("Redis : ")) << bad.error();
    // A stream id below the last one is refused by the server when the entry runs.
    auto ids = redis_write_keys(h, 0, k("x"), StreamValue{{{"5-0", {{"a", "1"}}}, {"1-0", {{"b", "2"}}}}},
                                std::nullopt, false);
    ASSERT_FALSE(ids);
    EXPECT_TRUE(ids.error().starts_with("Redis : ")) << ids.error();
}

TEST(RedisTransfer, ExportImportRoundTripIsByteIdentical) {
    QL_REQUIRE_REDIS(s);
    auto h = handle_for(*s);
    RedisKeys k(h, "qlt:trip:");
    (void)run(h, {"SET", k("s"), std::string("\xff\x00v", 3)});
    (void)run(h, {"EXPIRE", k("s"), "1000"});
    (void)run(h, {"RPUSH", k("l"), "a", "b"});
    (void)run(h, {"ZADD", k("z"), "2", "a", "+inf", "b"});
    (void)run(h, {"HSET", k("h"), "f", "v"});
    (void)run(h, {"XADD", k("x"), "1-1", "n", "a b"});
    (void)run(h, {"SADD", k("set"), "only"});
    const auto export_all = [&] {
        std::vector<KeyDump> records;
        // The fixed order of names makes the two exports comparable as text.
        for (const auto name : {"h", "l", "s", "set", "x", "z"}) {
            auto info = redis_key_infos(h, 0, k(name));
            EXPECT_TRUE(info && *info);
            auto value = redis_read_export(h, 0, k(name));
            EXPECT_TRUE(value && *value);
            // The remaining seconds may tick between two reads; the round trip compares values.
            records.push_back(KeyDump{k(name), (*info)->key_type, (*info)->ttl ? std::optional<std::int64_t>(1000)
                                                                                : std::nullopt,
                                      **value});
        }
        return render_redis_export(records, TransferFormat::JsonLines);
    };
    const std::string first = export_all();
    auto parsed = parse_redis_import(first, TransferFormat::JsonLines);
    ASSERT_TRUE(parsed);
    // The import below runs with replacing off, so the originals have to go first or each record
    // would be refused.
    for (const auto name : {"h", "l", "s", "set", "x", "z"}) {
        (void)run(h, {"DEL", k(name)});
    }
    for (const auto& record : *parsed) {
        ASSERT_TRUE(record);
        auto written = redis_write_keys(h, 0, record->key, record->value, record->ttl, false);
        ASSERT_TRUE(written) << written.error();
    }
    // Comparing the rendered text covers types, values and the presence of an expiry at once. The
    // data includes bytes that are not valid UTF-8, a zero byte and an infinite score.
    EXPECT_EQ(export_all(), first);
}

TEST(RedisTransfer, ExportAndImportJobs) {
    QL_REQUIRE_REDIS(s);
    auto h = handle_for(*s);
    RedisKeys k(h, "qlt:jobs:");
    (void)run(h, {"SET", k("a"), "1"});
    (void)run(h, {"RPUSH", k("l"), "x"});
    // The missing key is left out without a warning, and the records follow the order asked for:
    // the list first, then the string.
    auto file = redis_export_keys(h, 0, {k("l"), k("gone"), k("a")}, TransferFormat::JsonLines);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->summary.written, 2u);
    EXPECT_TRUE(file->summary.warnings.empty());
    EXPECT_EQ(file->text, "{\"key\":\"" + k("l") + "\",\"type\":\"list\",\"ttl\":null,\"value\":[\"x\"]}\n"
                     "{\"key\":\"" + k("a") + "\",\"type\":\"string\",\"ttl\":null,\"value\":\"1\"}\n");
    (void)run(h, {"DEL", k("l")});
    const std::string text = file->text + "{oops\n{\"key\":\"" + k("t") + "\",\"type\":\"string\",\"ttl\":0,\"value\":\"v\"}\n";
    auto report = redis_import_text(h, 0, text, TransferFormat::JsonLines, false);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->created, 1u);
    EXPECT_EQ(report->replaced, 0u);
    ASSERT_EQ(report->failures.size(), 3u);
    EXPECT_EQ(report->failures[0], (std::pair<std::size_t, std::string>{2, "la clé " + k("a") + " existe déjà"}));
    EXPECT_EQ(report->failures[1].first, 3u);
    EXPECT_EQ(report->failures[2].first, 4u);
    // Both keys exist by now, so with replacing on both count as replaced.
    auto again = redis_import_text(h, 0, file->text, TransferFormat::JsonLines, true);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->replaced, 2u);
    // A JSON text is one document, so an error in it fails the whole call, where a broken JSON
    // Lines record costs only its own line.
    EXPECT_FALSE(redis_import_text(h, 0, "[", TransferFormat::Json, false));
}

// The batched export reads what the paged reader reads: values past the first page of a
// batch, keys past one batch, keys gone between listing and reading.
TEST(RedisTransfer, BatchedExportReadsWholeValues) {
    QL_REQUIRE_REDIS(s);
    auto h = handle_for(*s);
    RedisKeys k(h, "qlt:batch:");
    std::vector<std::string> push{"RPUSH", k("big:l")};
    std::vector<std::string> sadd{"SADD", k("big:s")};
    std::vector<std::string> hset{"HSET", k("big:h")};
    std::vector<std::string> zadd{"ZADD", k("big:z")};
    for (int i = 0; i < 25000; ++i) {
        push.push_back(std::to_string(i));
        sadd.push_back(fmt::format("m{}", i));
        hset.push_back(fmt::format("f{}", i));
        hset.push_back(std::to_string(i));
        zadd.push_back(std::to_string(i));
        zadd.push_back(fmt::format("z{}", i));
    }
    for (const auto& c : {push, sadd, hset, zadd}) {
        (void)run(h, c);
    }
    for (int i = 0; i < 250; ++i) {
        (void)run(h, {"XADD", k("big:x"), "*", "n", std::to_string(i)});
    }
    // The missing key stands between the large keys and the small ones, so a result out of step
    // with the list of names would show in each record after it.
    std::vector<std::string> keys{k("big:l"), k("big:s"), k("big:h"), k("big:z"), k("big:x"), k("gone")};
    std::vector<std::string> mset{"MSET"};
    for (int i = 0; i < 700; ++i) {
        keys.push_back(k(fmt::format("small:{:03}", i)));
        mset.push_back(keys.back());
        mset.push_back(std::to_string(i));
    }
    (void)run(h, mset);
    (void)run(h, {"EXPIRE", keys.back(), "500"});
    auto exported = redis_export_keys(h, 0, keys, TransferFormat::JsonLines);
    ASSERT_TRUE(exported) << exported.error();
    EXPECT_EQ(exported->summary.written, keys.size() - 1);
    auto records = parse_redis_import(exported->text, TransferFormat::JsonLines);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), keys.size() - 1);
    // This index runs over the records and moves only for keys that exist. After the missing key
    // it stays one behind the position in keys, so small:000, at 6 in keys, is record 5.
    std::size_t at = 0;
    for (const auto& key : keys) {
        if (key == k("gone")) {
            continue;
        }
        const auto& record = (*records)[at++];
        ASSERT_TRUE(record);
        EXPECT_EQ(record->key, key);
        // The one-key read serves as the reference for the batched one: both have to give the same
        // value for each key.
        auto alone = redis_read_export(h, 0, key);
        ASSERT_TRUE(alone && *alone) << key;
        EXPECT_EQ(record->value, **alone) << key;
    }
    EXPECT_EQ(std::get<ListValue>((*records)[0]->value).items.size(), 25000u);
    EXPECT_EQ(std::get<SetValue>((*records)[1]->value).members.size(), 25000u);
    EXPECT_EQ(std::get<HashValue>((*records)[2]->value).fields.size(), 25000u);
    EXPECT_EQ(std::get<StreamValue>((*records)[4]->value).entries.size(), 250u);
    // Only the last key was given an expiry, and record 5 is the first small key, which has none.
    // Both checks together show that expiries stay with their own keys.
    const auto& last = records->back();
    EXPECT_TRUE(last->ttl && *last->ttl > 400 && *last->ttl <= 500);
    EXPECT_FALSE((*records)[5]->ttl);
}

// What the file has no place for is said: a stream's consumer groups, a stream emptied by
// XDEL (left out, since the import refuses empty values); the file reads back whole.
TEST(RedisTransfer, ExportSaysWhatTheFileCannotCarry) {
    QL_REQUIRE_REDIS(s);
    auto h = handle_for(*s);
    RedisKeys k(h, "qlt:groups:");
    (void)run(h, {"XADD", k("orders"), "1-1", "item", "a"});
    (void)run(h, {"XGROUP", "CREATE", k("orders"), "billing", "0"});
    (void)run(h, {"XGROUP", "CREATE", k("orders"), "shipping", "$"});
    (void)run(h, {"XADD", k("drained"), "1-1", "item", "b"});
    (void)run(h, {"XDEL", k("drained"), "1-1"});
    (void)run(h, {"SET", k("plain"), "v"});
    // The warnings concern the keys and not the format, so they have to be the same in all three.
    // The stream with groups is still exported without them, while the drained one leaves a
    // warning and no record, hence two written out of three.
    for (const auto format : {TransferFormat::Json, TransferFormat::JsonLines, TransferFormat::Csv}) {
        auto exported = redis_export_keys(h, 0, {k("orders"), k("drained"), k("plain")}, format);
        ASSERT_TRUE(exported) << exported.error();
        EXPECT_EQ(exported->summary.written, 2u);
        EXPECT_EQ(exported->summary.warnings,
                  (std::vector<std::string>{
                      "le flux " + k("orders") +
                          " perd ses 2 groupe(s) de consommateurs : le fichier n'a pas de place pour eux",
                      "le flux " + k("drained") + " est vide : il n'est pas exporté (un flux vide ne se réimporte pas)"}));
        auto records = parse_redis_import(exported->text, format);
        ASSERT_TRUE(records) << records.error();
        ASSERT_EQ(records->size(), 2u);
        EXPECT_TRUE((*records)[0] && (*records)[1]);
    }
}

// A CSV cell past the reader's limit: the export says so, and the import reports that
// record alone and writes the others.
TEST(RedisTransfer, OversizedCsvRecordIsReportedAlone) {
    QL_REQUIRE_REDIS(s);
    auto h = handle_for(*s);
    RedisKeys k(h, "qlt:csvbig:");
    // The value alone is 1 KiB above what the reader accepts for a whole record, whatever the
    // other cells add.
    const std::string big(files::CSV_MAX_RECORD_BYTES + 1024, 'x');
    (void)run(h, {"SET", k("a"), "1"});
    (void)run(h, {"SET", k("big"), big});
    (void)run(h, {"SET", k("c"), "3"});
    auto exported = redis_export_keys(h, 0, {k("a"), k("big"), k("c")}, TransferFormat::Csv);
    ASSERT_TRUE(exported) << exported.error();
    EXPECT_EQ(exported->summary.written, 3u);
    EXPECT_EQ(exported->summary.warnings,
              std::vector<std::string>{"la clé " + k("big") +
                                       " fait plus de 64 Mio en CSV : sa ligne ne pourra pas être relue (JSON Lines "
                                       "la garde)"});
    // Without this the import, which may not replace, would refuse a and c because they exist.
    for (const auto name : {"a", "big", "c"}) {
        (void)run(h, {"DEL", k(name)});
    }
    auto report = redis_import_text(h, 0, exported->text, TransferFormat::Csv, false);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->created, 2u);
    ASSERT_EQ(report->failures.size(), 1u);
    EXPECT_EQ(report->failures[0],
              (std::pair<std::size_t, std::string>{2, "ligne 3 : enregistrement de plus de 64 Mio, non lu"}));
    // This record comes after the oversized one, so the reader has to find the end of that one and
    // resume at the right place.
    EXPECT_EQ(run(h, {"GET", k("c")}).text, "3");
    EXPECT_EQ(reply_as_i64(run(h, {"EXISTS", k("big")})), 0);
}

// Import files nested far deeper than any record: each bad record is reported with a short
// quote of itself, the others are written, and nothing crashes.
TEST(RedisTransfer, DeeplyNestedImportRecordsAreReportedShortly) {
    QL_REQUIRE_REDIS(s);
    auto h = handle_for(*s);
    RedisKeys k(h, "qlt:deep:");
    // A parser that calls itself for each level could run out of stack on 100000 of them.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string good = "{\"key\":\"" + k("ok") + "\",\"type\":\"string\",\"ttl\":null,\"value\":\"v\"}";
    // The record is complete in its outer fields; only the list's element is wrong, an array where
    // a string belongs. The error therefore has to come from converting the value, at the very
    // point where the nesting begins.
    const std::string bad = "{\"key\":\"" + k("bad") + "\",\"type\":\"list\",\"ttl\":null,\"value\":[" + deep + "]}";
    struct Case {
        TransferFormat format;
        std::string text;
    };
    // The bad record stands first in each format, so the good one is written only if reading goes
    // on after the failure.
    const Case cases[] = {
        {TransferFormat::Json, "[" + bad + "," + good + "]"},
        {TransferFormat::JsonLines, bad + "\n" + good + "\n"},
        {TransferFormat::Csv, "key,type,ttl,value\n" + k("bad") + ",list,,\"[" + deep + "]\"\n" + k("ok") + ",string,,v\n"},
    };
    for (const Case& c : cases) {
        (void)run(h, {"DEL", k("ok")});
        auto report = redis_import_text(h, 0, c.text, c.format, false);
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(report->created, 1u);
        ASSERT_EQ(report->failures.size(), 1u);
        const std::string& message = report->failures[0].second;
        EXPECT_TRUE(message.starts_with("chaîne attendue, trouvé [[[[")) << message.substr(0, 200);
        // The record holds 200000 brackets, so a message that quoted it whole would be useless to
        // read; the quote must be cut and end with an ellipsis.
        EXPECT_LT(message.size(), 200u);
        EXPECT_TRUE(message.ends_with("…"));
        EXPECT_EQ(run(h, {"GET", k("ok")}).text, "v");
    }
    // A file that is one deep value: a record that is no record, or no array of records.
    auto array = redis_import_text(h, 0, deep, TransferFormat::Json, false);
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->failures, (std::vector<std::pair<std::size_t, std::string>>{{1, "champ « key » manquant"}}));
    // Objects nested 100000 deep around the number 1. The outermost value is no array, so there
    // are no records to number and the call fails as a whole.
    std::string object;
    for (int i = 0; i < 100000; ++i) {
        object += "{\"a\":";
    }
    object += "1" + std::string(100000, '}');
    auto whole = redis_import_text(h, 0, object, TransferFormat::Json, false);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error(), "JSON : tableau d'objets {key, type, ttl, value} attendu");
    // The quotes form empty strings with no commas between them, which is not valid JSON; the
    // error must stay short even though the text is not.
    auto broken = redis_import_text(h, 0, "[" + std::string(100000, '"') , TransferFormat::Json, false);
    ASSERT_FALSE(broken);
    EXPECT_LT(broken.error().size(), 400u);
}

// A key created by another client between the check and the write makes EXEC answer nil:
// a real server gives that only under a race, so a scripted one answers it.
TEST(RedisTransfer, WatchedKeyChangedMeanwhileIsAConflict) {
    std::vector<std::string> seen;
    std::mutex seen_mutex;
    test::RespPeer peer([&](const std::vector<std::string>& c) -> std::optional<std::string> {
        std::lock_guard lock(seen_mutex);
        seen.push_back(c.front());
        // The peer plays out the race: EXISTS says that the key is free, SET is queued, and EXEC
        // answers with a nil array, which is how Redis reports that a watched key has changed.
        if (c.front() == "EXISTS") {
            return ":0\r\n";
        }
        if (c.front() == "EXEC") {
            return "*-1\r\n";
        }
        return c.front() == "SET" ? "+QUEUED\r\n" : "+OK\r\n";
    });
    auto h = handle_on(peer.port());
    auto written = redis_write_keys(h, 0, "k", StringValue{"v"}, std::nullopt, false);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "la clé k a été modifiée par un autre client pendant l'écriture : rien n'a été écrit");
    std::lock_guard lock(seen_mutex);
    // Commands sent before WATCH, while the connection is set up, are cut off. WATCH has to come
    // before EXISTS: a key created between a check and a later watch would go unnoticed and be
    // overwritten. Nothing follows EXEC, so the conflict is reported without a second try.
    const std::vector<std::string> order(std::ranges::find(seen, "WATCH"), seen.end());
    EXPECT_EQ(order, (std::vector<std::string>{"WATCH", "EXISTS", "MULTI", "SET", "EXEC"}));
}

}  // namespace
}  // namespace ql::engine::nosql::redis
