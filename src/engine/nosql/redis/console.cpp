/*
 * Cuts a console script into one statement per line and runs the chosen ones in order, turning
 * each reply into a grid. run_redis_script owns the connection slot, which redis_execute_command
 * fills at the first statement that needs the server and reuses afterwards. KEYS goes through a
 * SCAN loop; another accepted command is sent as written, then typed_value tries to read its reply
 * as a known Redis value, and the generic reply grid is used when that fails. The slot and the
 * scope text are the state carried from one statement to the next, and a successful SELECT updates
 * both.
 */
#include "engine/nosql/redis/console.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <unordered_set>

#include "base/text.hpp"
#include "engine/nosql/redis/bytes_text.hpp"
#include "engine/nosql/redis/cli.hpp"
#include "engine/nosql/redis/commands.hpp"
#include "engine/nosql/redis/grids.hpp"
#include "engine/nosql/redis/replies.hpp"
#include "engine/nosql/redis/values.hpp"
#include "engine/sql/scan_chars.hpp"

namespace ql::engine::nosql::redis {

namespace {

// "+" then decimal digits only; nothing else, no overflow.
std::optional<std::uint64_t> plus_digits(std::string_view text) {
    // The sign is optional and only one is removed, so "++7" fails on its second plus in the loop.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    // Catches "+" alone as well as empty text, which would otherwise come out as 0.
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, because unsigned arithmetic would wrap silently. With value
        // 1844674407370955161, a digit 5 passes and gives UINT64_MAX, while a digit 6 lowers the
        // bound to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

// SCAN takes COUNT as a hint of work per call, so a page may hold more keys, fewer or none.
constexpr std::uint64_t KEYS_PAGE = 1000;

// Answers KEYS with repeated SCAN calls, so the server is not held by one long command and reading
// can stop at the row limit. A failure on any page returns the error and drops the keys gathered
// so far.
std::expected<records::QueryResult, std::string> keys_loop(ConsoleConnection& console,
                                                           const RedisParams& params,
                                                           const std::vector<std::string>& words,
                                                           std::size_t row_limit,
                                                           const std::stop_token& stop) {
    if (words.size() != 2) {
        return std::unexpected(std::string("KEYS : un motif attendu (KEYS motif)"));
    }
    const std::string pattern = base::utf8_lossy(words[1]);
    // Only a blank pattern becomes "*"; otherwise the pattern is sent with its outer spaces, which
    // can be part of a key name.
    const std::string match = sql::scan::trim_white_space(pattern).empty() ? std::string("*") : pattern;
    std::uint64_t cursor = 0;
    std::vector<std::string> keys;
    std::unordered_set<std::string> seen;
    bool truncated = false;
    while (true) {
        auto reply = redis_query(console.connection, params,
                                 build_command({"SCAN", std::to_string(cursor), "MATCH", match, "COUNT",
                                                std::to_string(KEYS_PAGE)}),
                                 stop);
        if (!reply) {
            return std::unexpected(std::move(reply.error()));
        }
        const auto split = split_scan_reply(*reply);
        // Stays empty when the reply is not a cursor with a page, or when the page does not
        // convert; both cases give the same error below.
        std::optional<std::vector<std::string>> page;
        if (split) {
            page = reply_to_items(*split->second);
        }
        if (!split || !page) {
            return std::unexpected(fmt::format("{} : réponse SCAN inattendue", "Redis"));
        }
        for (auto& key : *page) {
            // SCAN may return a key more than once during one iteration. The set takes its own
            // copy first, so the key can then be moved into the list, which keeps the order of
            // arrival.
            if (seen.insert(key).second) {
                keys.push_back(std::move(key));
            }
        }
        cursor = split->first;
        // With a limit of 100, 101 keys are too many, and exactly 100 count as truncated only
        // while the cursor is not 0. In that last case no further page is asked for, so the flag
        // means that more keys may exist.
        if (keys.size() > row_limit || (keys.size() == row_limit && cursor != 0)) {
            truncated = true;
            break;
        }
        // Only cursor 0 ends the iteration. An empty page with another cursor must go round again,
        // or keys still to come would be lost.
        if (cursor == 0) {
            break;
        }
    }
    // The last page is added whole, so the list can pass the limit by part of a page.
    if (keys.size() > row_limit) {
        keys.resize(row_limit);
    }
    std::vector<std::string> shown;
    shown.reserve(keys.size());
    for (const auto& key : keys) {
        shown.push_back(display_bytes(key));
    }
    // Sorting comes after the cut and uses the displayed text: a truncated grid holds the first
    // keys the scan met, not the first in alphabetical order.
    std::ranges::sort(shown);
    records::QueryResult grid;
    grid.columns.push_back(records::Column{"clé (KEYS exécuté avec SCAN)", "string", false, false});
    for (const auto& text : shown) {
        grid.rows.append_row({std::string_view(text)});
    }
    grid.truncated = truncated;
    return grid;
}

// Returns whether anything was removed, which becomes the grid's truncated flag. A size equal to
// the limit is not a cut.
template <typename Items>
bool keep_first(Items& items, std::size_t limit) {
    if (items.size() <= limit) {
        return false;
    }
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(limit), items.end());
    return true;
}

// Cuts a converted value to the row limit before its grid is built.
bool limit_value(RedisValue& value, std::size_t limit) {
    return std::visit(
        [limit](auto& v) {
            using V = std::decay_t<decltype(v)>;
            // The alternatives name their containers differently, so the choice is made at compile
            // time and only the matching branch has to compile for each type. A value outside
            // these five, such as a string, is left alone.
            if constexpr (std::is_same_v<V, ListValue>) {
                return keep_first(v.items, limit);
            } else if constexpr (std::is_same_v<V, SetValue>) {
                return keep_first(v.members, limit);
            } else if constexpr (std::is_same_v<V, ZSetValue>) {
                return keep_first(v.members, limit);
            } else if constexpr (std::is_same_v<V, HashValue>) {
                return keep_first(v.fields, limit);
            } else if constexpr (std::is_same_v<V, StreamValue>) {
                return keep_first(v.entries, limit);
            } else {
                return false;
            }
        },
        value);
}

// Moving items out is only safe once every one is known to convert: a failed conversion
// must leave the reply whole for the generic grid.
std::optional<std::vector<std::string>> take_items(RedisReply& reply) {
    if (reply.kind != resp::Kind::Array && reply.kind != resp::Kind::Set) {
        return std::nullopt;
    }
    for (const RedisReply& item : reply.elements) {
        if (!reply_to_text(item)) {
            return std::nullopt;
        }
    }
    return reply_to_items(std::move(reply));
}

// A reply read as a Redis value, with what its grid needs. first_index is the list position of the
// first row, cursor is set only by the scan commands, and cut records items dropped before
// conversion.
struct Typed {
    RedisValue value;
    RedisType::Kind kind;
    std::uint64_t first_index = 0;
    std::optional<std::uint64_t> cursor = std::nullopt;
    bool cut = false;
};

// Drops the items of a flat list reply past the row limit before they are converted.
bool trim_items(RedisReply& reply, std::size_t limit) {
    // The limit counts raw reply elements, so this suits only replies where one element makes one
    // row.
    if ((reply.kind != resp::Kind::Array && reply.kind != resp::Kind::Set) || reply.elements.size() <= limit) {
        return false;
    }
    reply.elements.erase(reply.elements.begin() + static_cast<std::ptrdiff_t>(limit), reply.elements.end());
    return true;
}

// Recognises a reply by command word, which must arrive in upper case, and by word count. An empty
// result sends the caller to the generic grid with the same reply object. Each accepted form has
// at least two words, and the caller relies on this when it takes words[1] as the key.
std::optional<Typed> typed_value(const std::string& command, const std::vector<std::string>& words,
                                 RedisReply& reply, std::size_t limit) {
    const std::size_t n = words.size();
    using K = RedisType::Kind;
    if (command == "GET" && n == 2) {
        // The kind is tested before the text is moved out, because the caller still displays the
        // reply when nothing is returned.
        if (reply.kind != resp::Kind::Bulk) {
            return std::nullopt;
        }
        return Typed{StringValue{std::move(reply.text)}, K::String};
    }
    if (command == "LRANGE" && n == 4) {
        // The start becomes the index of the first row: LRANGE k 5 9 numbers its rows from 5. A
        // negative start such as -10 does not parse, since the real position is unknown without
        // the list's length, and the generic grid is used.
        const auto start = parse_int_arg(words);
        if (!start) {
            return std::nullopt;
        }
        // After this trim limit_value finds no excess and reports no cut, so the fact has to
        // travel in Typed. With a limit of 100, a reply of 150 items becomes 100 here and cut is
        // true.
        const bool cut = trim_items(reply, limit);
        auto items = take_items(reply);
        if (!items) {
            return std::nullopt;
        }
        return Typed{ListValue{std::move(*items)}, K::List, *start, std::nullopt, cut};
    }
    if (command == "HGETALL" && n == 2) {
        // Not trimmed beforehand: a row here is a pair, while trim_items counts single elements.
        // limit_value cuts the converted pairs instead.
        auto pairs = reply_to_pairs(reply);
        if (!pairs) {
            return std::nullopt;
        }
        return Typed{HashValue{std::move(*pairs)}, K::Hash};
    }
    if (command == "SMEMBERS" && n == 2) {
        const bool cut = trim_items(reply, limit);
        auto items = take_items(reply);
        if (!items) {
            return std::nullopt;
        }
        return Typed{SetValue{std::move(*items)}, K::Set, 0, std::nullopt, cut};
    }
    if ((command == "XRANGE" || command == "XREVRANGE") && n >= 2) {
        auto entries = reply_to_stream_entries(reply);
        if (!entries) {
            return std::nullopt;
        }
        return Typed{StreamValue{std::move(*entries)}, K::Stream};
    }
    // Without WITHSCORES the reply has members but no scores, so it is left to the generic grid.
    if ((command == "ZRANGE" || command == "ZREVRANGE" || command == "ZRANGEBYSCORE" ||
         command == "ZREVRANGEBYSCORE") &&
        n >= 2 && find_word_ci(words, "WITHSCORES")) {
        auto pairs = reply_to_pairs(reply);
        auto scored = pairs ? parse_scored_members(*pairs) : std::nullopt;
        if (!scored) {
            return std::nullopt;
        }
        return Typed{ZSetValue{std::move(*scored)}, K::ZSet};
    }
    // With these options the page lists names alone. Read as pairs, the names a and b would become
    // one field a with the value b.
    const bool names_only = n >= 2 && (find_word_ci(words, "NOVALUES") || find_word_ci(words, "NOSCORES"));
    if ((command == "SSCAN" || ((command == "HSCAN" || command == "ZSCAN") && !names_only)) && n >= 2) {
        const auto split = split_scan_reply(reply);
        if (!split) {
            return std::nullopt;
        }
        if (command == "SSCAN") {
            auto items = reply_to_items(*split->second);
            if (!items) {
                return std::nullopt;
            }
            return Typed{SetValue{std::move(*items)}, K::Set, 0, split->first};
        }
        auto pairs = reply_to_pairs(*split->second);
        if (!pairs) {
            return std::nullopt;
        }
        if (command == "HSCAN") {
            return Typed{HashValue{std::move(*pairs)}, K::Hash, 0, split->first};
        }
        auto scored = parse_scored_members(*pairs);
        if (!scored) {
            return std::nullopt;
        }
        return Typed{ZSetValue{std::move(*scored)}, K::ZSet, 0, split->first};
    }
    return std::nullopt;
}

}  // namespace

// Returns byte offsets into the script, end excluded, of each trimmed line that is neither blank
// nor a comment. For "GET a\r\n  # x\n GET b" the result is (0, 5) and (14, 19). Ranges come out
// in ascending order, which redis_statement_at_cursor relies on.
std::vector<StatementRange> split_redis_lines(std::string_view script) {
    std::vector<StatementRange> ranges;
    std::size_t line_start = 0;
    // line_start equals the size after a final newline; that last empty line adds no range, and
    // the missing newline then ends the loop.
    while (line_start <= script.size()) {
        const void* found = std::memchr(script.data() + line_start, '\n', script.size() - line_start);
        const std::size_t line_end =
            found == nullptr ? script.size() : static_cast<std::size_t>(static_cast<const char*>(found) - script.data());
        std::string_view line = script.substr(line_start, line_end - line_start);
        while (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        const std::string_view left = sql::scan::trim_white_space_start(line);
        const std::string_view trimmed = sql::scan::trim_white_space_end(left);
        if (!trimmed.empty() && !trimmed.starts_with('#') && !trimmed.starts_with("//")) {
            // The white space removed at the front is added back to the line's offset. Carriage
            // returns were taken off the end only, so they do not shift it.
            const std::size_t start = line_start + (line.size() - left.size());
            ranges.emplace_back(start, start + trimmed.size());
        }
        if (found == nullptr) {
            break;
        }
        line_start = line_end + 1;
    }
    return ranges;
}

std::vector<StatementRange> redis_script_statements(std::string_view script,
                                                    std::optional<std::pair<std::size_t, std::size_t>> selection) {
    std::vector<StatementRange> all = split_redis_lines(script);
    if (!selection) {
        return all;
    }
    const auto [from, to] = *selection;
    std::vector<StatementRange> taken;
    for (const auto& range : all) {
        // A real selection takes the lines it overlaps, ends excluded: 5 to 14 touches neither (0,
        // 5) nor (14, 19). An empty selection is a caret and includes both ends, so a caret at 5,
        // just after the last character, still takes (0, 5).
        const bool take = from < to ? (range.first < to && from < range.second)
                                    : (range.first <= from && from <= range.second);
        if (take) {
            taken.push_back(range);
        }
    }
    return taken;
}

bool find_word_ci(const std::vector<std::string>& words, std::string_view option) {
    // Starts after the command and its key, so a key that happens to be named like an option is
    // not taken for one.
    for (std::size_t i = 2; i < words.size(); ++i) {
        if (ascii_equal_ci(words[i], option)) {
            return true;
        }
    }
    return false;
}

// Reads the third word, the one after the key, as an unsigned number; a missing word, a minus sign
// or an overflow gives nothing.
std::optional<std::uint64_t> parse_int_arg(const std::vector<std::string>& words) {
    if (words.size() < 3 || !base::is_valid_utf8(words[2])) {
        return std::nullopt;
    }
    return plus_digits(words[2]);
}

// Runs one statement in a fixed order: tokenise, judge, connect, send, build the grid. Blank or
// refused statements return before the connection step, so they never open one. slot and scope are
// both read and written, and the caller must pass the same ones for the whole run.
std::expected<ConsoleResult, std::string> redis_execute_command(const RedisHandle& handle,
                                                                std::optional<ConsoleConnection>& slot,
                                                                std::string_view statement, std::string& scope,
                                                                std::size_t row_limit, std::stop_token stop) {
    // A limit of 0 is raised to 1, so a grid can still show one row.
    row_limit = std::max<std::size_t>(row_limit, 1);
    auto words = tokenize_cli_line(statement);
    if (!words) {
        return std::unexpected(std::move(words.error()));
    }
    if (words->empty()) {
        return ConsoleResult{};
    }
    const CommandVerdict verdict = redis_command_warning(*words);
    if (const auto* refused = std::get_if<verdict::Refuse>(&verdict)) {
        return std::unexpected(refused->message);
    }
    // The scope text picks the database only when the connection is opened; a blank scope means
    // the handle's default. Later statements reuse the slot and do not read the scope again.
    if (!slot) {
        auto db = parse_db_number(scope, handle.default_db);
        if (!db) {
            return std::unexpected(std::move(db.error()));
        }
        auto params = redis_client_for_db(handle.params, *db);
        if (!params) {
            return std::unexpected(std::move(params.error()));
        }
        // An earlier connection has already found that this server has no TLS, so the TLS attempt
        // is skipped.
        if (handle.plain_only) {
            params->prefer_tls = false;
        }
        ManagedRedisConnection made(std::move(*params));
        // Opened before it goes into the slot: a failure leaves the slot empty, and the next call
        // starts again from the parameters.
        if (auto opened = made.ensure_open(stop); !opened) {
            return std::unexpected(redis_error_message(handle.params, opened.error()));
        }
        slot.emplace(ConsoleConnection{std::move(made), *db});
    }
    ConsoleConnection& console = *slot;
    const auto started = std::chrono::steady_clock::now();
    const auto elapsed_ms = [&started] {
        const auto d = std::chrono::steady_clock::now() - started;
        return static_cast<records::ExecutionMillis>(
            std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };

    ConsoleResult result;
    if (std::holds_alternative<verdict::Keys>(verdict)) {
        auto grid = keys_loop(console, handle.params, *words, row_limit, stop);
        if (!grid) {
            return std::unexpected(std::move(grid.error()));
        }
        result.grid = std::move(*grid);
        result.grid.execution_time_ms = elapsed_ms();
        return result;
    }

    // Items past what the grid can show are read and dropped as they arrive, so a huge reply
    // costs its transfer, not its size in memory. Two items per row cover replies of pairs.
    const std::size_t keep = row_limit > (SIZE_MAX - 2) / 2 ? SIZE_MAX : row_limit * 2 + 2;
    const RedisCommand sent = build_command(*words);
    // The item limit is a setting of the connection itself, so setting it, sending the command and
    // lifting it must share one turn; otherwise another request could run under this limit.
    auto answered = console.connection.in_one_turn(
        stop, [&](resp::Connection& c) -> std::expected<std::vector<RedisReply>, resp::Error> {
            c.set_top_item_limit(keep);
            auto got = c.command(sent, stop);
            // Lifted before the result is tested, so a failed command does not leave the limit
            // behind either.
            c.set_top_item_limit(SIZE_MAX);
            if (!got) {
                return std::unexpected(std::move(got.error()));
            }
            // A vector of exactly one reply, which is why front() can be used below without a size
            // test.
            return std::vector<RedisReply>{std::move(*got)};
        });
    auto reply = redis_reply_result(handle.params, answered ? std::expected<RedisReply, resp::Error>(
                                                                  std::move(answered->front()))
                                                            : std::unexpected(std::move(answered.error())));
    if (!reply) {
        return std::unexpected(std::move(reply.error()));
    }
    const std::string command = command_word_upper(&(*words)[0]);
    // Reached only after the server has accepted the command. SELECT 3 sets console.db to 3, so
    // later edit targets name that database, and scope to "3", which the caller keeps after the
    // run.
    if (command == "SELECT" && words->size() >= 2 && base::is_valid_utf8((*words)[1])) {
        const auto n = plus_digits(sql::scan::trim_white_space((*words)[1]));
        if (n && *n <= 255) {
            console.db = static_cast<std::uint8_t>(*n);
            scope = std::to_string(*n);
        }
    }
    // The grid is built only from the rows it keeps: a huge reply is transferred, never formatted whole.
    if (auto typed = typed_value(command, *words, *reply, row_limit)) {
        // limit_value stands on the left of the || so that it runs whatever typed->cut says.
        const bool cut = limit_value(typed->value, row_limit) || typed->cut;
        result.grid = redis_value_grid(typed->value, typed->first_index);
        result.grid.truncated = cut;
        // The next cursor goes into the first column's header, to be copied into the next scan
        // command. It is shown for 0 too, which means the scan is complete.
        if (typed->cursor && !result.grid.columns.empty()) {
            auto& first = result.grid.columns[0].name;
            first = fmt::format("{} (curseur suivant : {})", first, *typed->cursor);
        }
        const auto* text = std::get_if<StringValue>(&typed->value);
        if (text != nullptr && is_large_value(text->bytes)) {
            // Its cell holds only the beginning: saved, it would cut the value short.
            result.note = fmt::format("Lecture seule : valeur de {} affichée en aperçu", size_text(text->bytes.size()));
        } else {
            // Records the database selected at this moment, because a later SELECT in the same run
            // may change it.
            result.edit_target = RedisEditTarget{(*words)[1], RedisType{typed->kind, {}}, console.db};
        }
    } else {
        // A generic grid gets no edit target, so it stays read-only.
        result.grid = reply_grid(*words, *reply, row_limit);
    }
    // Items dropped while the reply was being read count as a cut too; without this, a shortened
    // reply could pass for a complete one.
    result.grid.truncated = result.grid.truncated || reply->omitted > 0;
    result.grid.rows_affected = 0;
    result.grid.count_unknown = false;
    result.grid.primary_key.clear();
    result.grid.execution_time_ms = elapsed_ms();
    return result;
}

}  // namespace ql::engine::nosql::redis

namespace ql::engine::nosql::redis {

// Returns one result per statement tried. The failing one is included and comes last, so there may
// be fewer results than statements chosen.
std::vector<RedisStatementResult> run_redis_script(const RedisHandle& handle, std::string_view script,
                                                   std::optional<std::pair<std::size_t, std::size_t>> selection,
                                                   std::string& scope, std::size_t row_limit, std::stop_token stop) {
    std::vector<RedisStatementResult> results;
    // Dropped at the end of the run, which closes the run's connection.
    std::optional<ConsoleConnection> slot;
    for (const auto& [start, end] : redis_script_statements(script, selection)) {
        const std::string_view text = script.substr(start, end - start);
        const auto started = std::chrono::steady_clock::now();
        auto answer = redis_execute_command(handle, slot, text, scope, std::max<std::size_t>(row_limit, 1), stop);
        RedisStatementResult result{std::string(text), 0, records::QueryResult{}, std::nullopt, std::nullopt};
        if (answer) {
            result.outcome = std::move(answer->grid);
            result.edit_target = std::move(answer->edit_target);
            result.note = std::move(answer->note);
            // The grid does not tell that values were left out, so the statement's words are read
            // again. HSCAN h 0 NOVALUES gets a note naming the option; at least three words are
            // needed because options start after the key.
            if (auto words = tokenize_cli_line(text); words && words->size() >= 3) {
                for (std::size_t i = 2; i < words->size(); ++i) {
                    const std::string upper = command_word_upper(&(*words)[i]);
                    if (upper == "NOVALUES" || upper == "NOSCORES") {
                        const std::string command = command_word_upper(&(*words)[0]);
                        if (command == "HSCAN" || command == "ZSCAN") {
                            result.note = fmt::format("Lecture seule : {} ne renvoie que les noms", upper);
                        }
                        break;
                    }
                }
            }
        } else {
            result.outcome = std::unexpected(std::move(answer.error()));
        }
        // This time includes opening the connection, unlike the grid's own time, whose clock
        // starts once the slot is filled.
        const auto elapsed = std::chrono::steady_clock::now() - started;
        result.elapsed_ms = static_cast<records::ExecutionMillis>(
            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
        // Read before the result is moved into the list, since its outcome must not be relied on
        // afterwards.
        const bool failed = !result.outcome;
        results.push_back(std::move(result));
        if (failed) {
            break;
        }
    }
    return results;
}

// Gives the statement under the cursor, or else the nearest one ending at or before it. With
// ranges (0, 5) and (14, 19), cursors 5 and 10 both give the first and 14 gives the second. A
// cursor ahead of the first statement gives nothing.
std::optional<StatementRange> redis_statement_at_cursor(std::string_view script, std::size_t cursor) {
    const auto ranges = split_redis_lines(script);
    std::optional<StatementRange> before;
    for (const auto& range : ranges) {
        if (range.first <= cursor && cursor < range.second) {
            return range;
        }
        // Ranges ascend, so each later match overwrites the previous one and the nearest remains.
        if (range.second <= cursor) {
            before = range;
        }
    }
    return before;
}

}  // namespace ql::engine::nosql::redis
