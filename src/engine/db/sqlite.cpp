/*
 * Runs SQL text on SQLite and returns text cells, described columns and a row count. A typed
 * connection string is parsed into a name and open flags: sqlite_connect_options checks it and
 * keeps an in-memory database alive, and SqliteConnection::open parses the same string again for
 * each working connection. The execute calls probe first and then go through run_statements, which
 * prepares, binds and steps one statement after another; execute_kept is a separate path that
 * reuses prepared statements and returns a count. During a call running_stop_ points at the
 * caller's stop token, which the busy handler, the progress handler and failure() read, so it must
 * be cleared before the call returns.
 */
#include "engine/db/sqlite.hpp"

#include "engine/records/float_text.hpp"

#include <sqlite3.h>

#include <array>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <span>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/marks.hpp"
#include "base/text.hpp"
#include "engine/sql/statements.hpp"

namespace ql::engine::db {

namespace {

// Finalizes on every way out of a scope, so an early return with an error leaves no statement open
// on the connection.
struct StatementCloser {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// Waits on a locked database end after about this long, as a plain busy timeout would.
constexpr int BUSY_SHORT_WAITS = 5;        // 1 ms each, for locks that clear at once
// Together 5 x 1 ms + 500 x 10 ms, about 5 s of sleeping before on_busy gives up.
constexpr int BUSY_LONG_WAITS = 500;       // then 10 ms each
// A lower number notices a stop sooner but calls on_progress more often during long queries.
constexpr int PROGRESS_EVERY_OPS = 10000;  // virtual machine steps between stop checks

// Only for texts that come from SQLite itself; errors found by this code are built without the
// prefix.
[[nodiscard]] DbError library_error(std::string_view message) {
    return DbError{fmt::format("error returned from database: {}", message)};
}

// What the text after "?" asks for, as sqlite3_open_v2 flags.
[[nodiscard]] std::expected<int, DbError> open_flags(std::string_view query) {
    // Without a `mode` the file must already exist: the create flag comes only with `rwc`, so a
    // mistyped path fails instead of making a new database.
    int mode = SQLITE_OPEN_READWRITE;
    int cache = 0;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // With no '&' left the rest becomes empty and ends the loop: "mode=ro&cache=shared" yields
        // "mode=ro", then "cache=shared".
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        // Doubled or trailing '&' is tolerated.
        if (pair.empty()) {
            continue;
        }
        // A pair without '=' is all key with an empty value, so a bare "mode" is refused below as
        // an unknown value.
        const auto eq = pair.find('=');
        const std::string_view key = pair.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        if (key == "mode") {
            if (value == "ro") {
                mode = SQLITE_OPEN_READONLY;
            } else if (value == "rw") {
                mode = SQLITE_OPEN_READWRITE;
            } else if (value == "rwc") {
                mode = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
            } else if (value == "memory") {
                mode = SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY;
            } else {
                return std::unexpected(DbError{fmt::format(
                    "unknown value \"{}\" for `mode`: expected `ro`, `rw`, `rwc` or `memory`", value)});
            }
        } else if (key == "cache") {
            if (value == "shared") {
                cache = SQLITE_OPEN_SHAREDCACHE;
            } else if (value == "private") {
                cache = SQLITE_OPEN_PRIVATECACHE;
            } else {
                return std::unexpected(DbError{
                    fmt::format("unknown value \"{}\" for `cache`: expected `shared` or `private`", value)});
            }
        } else {
            // Keys are compared exactly, so "Mode=ro" ends here too: an option that would have no
            // effect is an error, not ignored.
            return std::unexpected(DbError{fmt::format(
                "unknown query parameter `{}` in the SQLite database name: expected `mode` or `cache`",
                key)});
        }
    }
    // A repeated key overwrites the earlier one: "mode=ro&mode=rwc" opens with the flags of `rwc`.
    return mode | cache;
}

// The kind of a column by its declared type: SQLite's own affinity rule, after the type
// names that have a kind of their own.
[[nodiscard]] std::string_view declared_kind(std::string_view declared) {
    // Only ASCII letters are raised, so the result does not depend on the locale.
    std::string upper;
    upper.reserve(declared.size());
    for (const char c : declared) {
        upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    std::string_view base = upper;
    // Drops a length or precision and the blanks before it, so "datetime (6)" compares as
    // "DATETIME". Without a '(' the whole text stays.
    base = base.substr(0, base.find('('));
    while (!base.empty() && (base.back() == ' ' || base.back() == '\t')) {
        base.remove_suffix(1);
    }
    if (base == "BOOLEAN" || base == "BOOL") {
        return "BOOLEAN";
    }
    if (base == "DATE") {
        return "DATE";
    }
    if (base == "TIME") {
        return "TIME";
    }
    if (base == "DATETIME" || base == "TIMESTAMP") {
        return "DATETIME";
    }
    // From here on the whole declaration is searched for parts of words, and the order decides:
    // "INT" comes first, so "FLOATING POINT" is INTEGER, because of the end of "POINT", and not
    // REAL.
    const std::string_view all = upper;
    if (all.find("INT") != std::string_view::npos) {
        return "INTEGER";
    }
    if (all.find("CHAR") != std::string_view::npos || all.find("CLOB") != std::string_view::npos ||
        all.find("TEXT") != std::string_view::npos) {
        return "TEXT";
    }
    if (all.find("BLOB") != std::string_view::npos) {
        return "BLOB";
    }
    if (all.find("REAL") != std::string_view::npos || all.find("FLOA") != std::string_view::npos ||
        all.find("DOUB") != std::string_view::npos) {
        return "REAL";
    }
    // Whatever matched nothing, such as "DECIMAL(10,2)".
    return "NUMERIC";
}

// Uses the same words as declared_kind, so a column reads alike whether its kind comes from the
// declaration or from a value.
[[nodiscard]] std::string_view storage_kind(int storage) {
    switch (storage) {
        case SQLITE_INTEGER:
            return "INTEGER";
        case SQLITE_FLOAT:
            return "REAL";
        case SQLITE_TEXT:
            return "TEXT";
        case SQLITE_BLOB:
            return "BLOB";
        default:
            return "NULL";
    }
}

// The columns of `statement`. A column without a declared type (an expression) takes the
// kind of its value in the current row, or "NULL" when there is no row.
[[nodiscard]] std::vector<records::Column> describe_columns(sqlite3_stmt* statement, bool on_row) {
    const int count = sqlite3_column_count(statement);
    std::vector<records::Column> columns;
    columns.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        records::Column column;
        if (const char* name = sqlite3_column_name(statement, i)) {
            column.name = name;
        }
        const char* declared = sqlite3_column_decltype(statement, i);
        if (declared != nullptr && *declared != '\0') {
            column.type_name = declared_kind(declared);
        } else {
            // The value's type can be read only while a row is current. For `SELECT count(*)` this
            // gives "NULL" before the first step and "INTEGER" on the row.
            column.type_name = storage_kind(on_row ? sqlite3_column_type(statement, i) : SQLITE_NULL);
        }
        columns.push_back(std::move(column));
    }
    return columns;
}

// The result points at a literal or into `scratch`, so it lasts only until `scratch` changes.
[[nodiscard]] std::string_view real_text(double value, std::string& scratch) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    scratch.clear();
    // When the shortest form can't be produced, the fallback replaces the whole of `scratch`,
    // including anything already appended.
    if (!records::append_shortest_float(value, scratch)) {
        scratch = fmt::format("{}", value);
    }
    return scratch;
}

// Two hex digits per byte after "0x": the bytes 0A FF need 2 + 2 * 2 = 6 characters and give
// "0x0AFF". An empty blob gives "0x", which keeps it apart from NULL.
[[nodiscard]] std::string_view blob_text(const unsigned char* bytes, std::size_t size, std::string& scratch) {
    static constexpr std::string_view digits = "0123456789ABCDEF";
    scratch.resize(2 + 2 * size);
    scratch[0] = '0';
    scratch[1] = 'x';
    for (std::size_t i = 0; i < size; ++i) {
        scratch[2 + 2 * i] = digits[bytes[i] >> 4];
        scratch[3 + 2 * i] = digits[bytes[i] & 0x0F];
    }
    return scratch;
}

}  // namespace

// The view returned may point into SQLite's own memory, into `scratch` or at the NULL mark. It
// therefore holds only until the statement is stepped, reset or finalized, or `scratch` is
// changed, and cells used side by side need a scratch each. A position out of range, or a
// statement with no current row, gives the same mark as a SQL NULL.
std::string_view sqlite_cell_text(sqlite3_stmt* row, int position, std::string& scratch) {
    if (position < 0 || position >= sqlite3_data_count(row)) {
        return base::NULL_MARK;
    }
    switch (sqlite3_column_type(row, position)) {
        case SQLITE_INTEGER: {
            // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the buffer
            // is wide enough.
            char digits[24];
            const auto [end, error] = std::to_chars(digits, digits + sizeof digits, sqlite3_column_int64(row, position));
            scratch.assign(digits, error == std::errc{} ? end : digits);
            return scratch;
        }
        case SQLITE_FLOAT:
            return real_text(sqlite3_column_double(row, position), scratch);
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, position));
            if (text == nullptr) {  // out of memory while reading the value
                return base::NULL_MARK;
            }
            // The length is asked for after sqlite3_column_text, because that call may convert the
            // value to UTF-8 and change its size. Taking the length from SQLite also keeps text
            // that contains NUL bytes whole.
            const std::string_view stored{text,
                                          static_cast<std::size_t>(sqlite3_column_bytes(row, position))};
            // Valid text is passed on without a copy; only text that needs repair goes through
            // `scratch`.
            if (base::is_valid_utf8(stored)) {
                return stored;
            }
            scratch = base::utf8_lossy(stored);
            return scratch;
        }
        case SQLITE_BLOB: {
            const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(row, position));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(row, position));
            // SQLite returns a null pointer for a blob of length zero, so the size is forced to 0
            // and no byte is read.
            return blob_text(bytes, bytes == nullptr ? 0 : size, scratch);
        }
        default:
            return base::NULL_MARK;
    }
}

namespace {

// SQLITE_OPEN_URI in `flags` marks an in-memory target, whose `path` is a URI; otherwise `path` is
// the file name as typed. sqlite_connect_options relies on this flag to tell the two apart.
struct OpenTarget {
    std::string path;
    int flags = 0;
};

// The name and flags sqlite3_open_v2 gets for a typed connection string. An in-memory
// database is opened by a shared-cache name made from the whole string, so that every
// connection of the string reaches one database instead of a private empty one each.
[[nodiscard]] std::expected<OpenTarget, DbError> open_target(std::string_view typed) {
    // Everything after the first '?' is options, so a file name that contains '?' can't be given.
    const auto question = typed.find('?');
    std::string path{typed.substr(0, question)};
    auto flags =
        open_flags(question == std::string_view::npos ? std::string_view{} : typed.substr(question + 1));
    if (!flags) {
        return std::unexpected(flags.error());
    }
    if (path == ":memory:" || (*flags & SQLITE_OPEN_MEMORY) != 0) {
        std::string name = "file:quietLighthouse-memory-";
        for (const char c : typed) {
            const auto byte = static_cast<unsigned char>(c);
            // Every other byte is percent-encoded, so that '?', '&' or '%' in the typed string
            // can't be read as URI syntax: ":memory:" becomes "%3Amemory%3A". Different strings
            // therefore also get different names.
            if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z')) {
                name.push_back(c);
            } else {
                name += fmt::format("%{:02X}", static_cast<unsigned>(byte));
            }
        }
        name += "?mode=memory&cache=shared";
        // The typed flags have been checked but are replaced here: even with `cache=private` the
        // cache must be shared, or connections would not meet in one database.
        return OpenTarget{std::move(name), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI};
    }
    // An empty name would open a throw-away temporary database where writes silently vanish.
    if (path.empty()) {
        return std::unexpected(DbError{"no SQLite database file given"});
    }
    return OpenTarget{std::move(path), *flags};
}

}  // namespace

// For a file this only checks the string, and a missing or unreadable file shows up later in
// SqliteConnection::open. For an in-memory database it also opens the first connection.
std::expected<SqliteConnectOptions, DbError> sqlite_connect_options(std::string database) {
    auto target = open_target(database);
    if (!target) {
        return std::unexpected(std::move(target.error()));
    }
    // `target` holds its own copy of the name, so `database` may be moved from here.
    SqliteConnectOptions options{std::move(database), nullptr};
    if ((target->flags & SQLITE_OPEN_URI) != 0) {
        // SQLite drops a shared in-memory database when its last connection closes. This extra
        // connection runs no SQL; it keeps the data alive while no working connection is open.
        sqlite3* keeper = nullptr;
        const int code = sqlite3_open_v2(target->path.c_str(), &keeper, target->flags, nullptr);
        if (code != SQLITE_OK) {
            // A failed open usually still hands back a handle that carries the message and must be
            // closed. The handle is null when SQLite had no memory for it, hence the text by code;
            // closing null does nothing.
            DbError error = library_error(keeper != nullptr ? sqlite3_errmsg(keeper) : sqlite3_errstr(code));
            sqlite3_close_v2(keeper);
            return std::unexpected(std::move(error));
        }
        // Copies of the options share the keeper, and the last one to go closes it.
        options.memory_keeper = std::shared_ptr<const void>(keeper, [](const void* db) {
            sqlite3_close_v2(static_cast<sqlite3*>(const_cast<void*>(db)));
        });
    }
    return options;
}

// The stop token is looked at once, before opening. Later calls bring their own token, and
// running_stop_ is set only while they run.
std::expected<std::unique_ptr<SqliteConnection>, DbError> SqliteConnection::open(
    const SqliteConnectOptions& options, std::stop_token stop) {
    if (stop.stop_requested()) {
        return std::unexpected(DbError{"connection attempt cancelled", FailureKind::Cancelled});
    }
    auto target = open_target(options.database);
    if (!target) {
        return std::unexpected(std::move(target.error()));
    }
    sqlite3* db = nullptr;
    // One thread at a time uses a pooled connection, so SQLite's own mutex is not needed;
    // sqlite3_interrupt is safe from any thread regardless.
    const int code = sqlite3_open_v2(target->path.c_str(), &db, target->flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (code != SQLITE_OK) {
        // The message is copied into the error before the handle that owns it is closed.
        DbError error = library_error(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code));
        sqlite3_close_v2(db);
        return std::unexpected(std::move(error));
    }
    // The object is on the heap because its address goes to both handlers below; it must stay at
    // that address until the destructor closes the handle.
    std::unique_ptr<SqliteConnection> connection{new SqliteConnection(db)};
    // Codes now carry detail in their upper bits, which is why failure() masks with 0xFF before
    // comparing.
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_handler(db, &SqliteConnection::on_busy, connection.get());
    sqlite3_progress_handler(db, PROGRESS_EVERY_OPS, &SqliteConnection::on_progress, connection.get());
    return connection;
}

// Kept statements are finalized first: sqlite3_close_v2 would otherwise leave the database open
// until the last of them is gone.
SqliteConnection::~SqliteConnection() {
    for (const auto& [text, statement] : kept_) {
        sqlite3_finalize(statement);
    }
    sqlite3_close_v2(db_);
}

// `attempts` starts at 0 for each lock waited on: 0 to 4 sleep 1 ms, 5 to 504 sleep 10 ms, and 505
// gives up. Returning 0 makes the blocked call fail with a busy code.
int SqliteConnection::on_busy(void* self, int attempts) noexcept {
    const auto* connection = static_cast<const SqliteConnection*>(self);
    // sqlite3_interrupt does not wake this sleep, so the token is checked before each one and a
    // stop waits about 10 ms at most. The busy code that follows is turned into a cancellation by
    // failure().
    if (connection->running_stop_ != nullptr && connection->running_stop_->stop_requested()) {
        return 0;
    }
    if (attempts >= BUSY_SHORT_WAITS + BUSY_LONG_WAITS) {
        return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(attempts < BUSY_SHORT_WAITS ? 1 : 10));
    return 1;
}

// Backs up sqlite3_interrupt: a stop that lands between two statements, when no statement
// is running, would otherwise be forgotten by the next one.
int SqliteConnection::on_progress(void* self) noexcept {
    // A nonzero result makes the running statement fail with SQLITE_INTERRUPT. The pointer is null
    // outside a stoppable call, for instance in is_healthy.
    const auto* connection = static_cast<const SqliteConnection*>(self);
    return connection->running_stop_ != nullptr && connection->running_stop_->stop_requested() ? 1 : 0;
}

// Once a stop is requested any code counts as a cancellation, such as the busy code left by
// on_busy. Callers also pass SQLITE_INTERRUPT when no SQLite call has failed, so that text comes
// from the code and not from the connection's last message. Each cancellation clears clean_.
DbError SqliteConnection::failure(int code) {
    if ((code & 0xFF) == SQLITE_INTERRUPT || (running_stop_ != nullptr && running_stop_->stop_requested())) {
        clean_ = false;
        return DbError{library_error(sqlite3_errstr(SQLITE_INTERRUPT)).text, FailureKind::Cancelled};
    }
    // The connection holds only its latest message, so this must run before another SQLite call
    // replaces it. In the callers the returned error is built before their guards reset or
    // finalize the statement.
    return library_error(sqlite3_errmsg(db_));
}

// Autocommit is off from a BEGIN until its COMMIT or ROLLBACK.
bool SqliteConnection::in_transaction() const noexcept {
    return sqlite3_get_autocommit(db_) == 0;
}

// Reports a plain yes or no without going through failure(), so clean_ keeps its value.
bool SqliteConnection::is_healthy() {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT 1", -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return false;
    }
    const Statement statement{raw};
    return sqlite3_step(statement.get()) == SQLITE_ROW;
}

// A single step is enough: a row and an empty result both pass, and the content is not read.
std::expected<void, DbError> SqliteConnection::run_probe() {
    sqlite3_stmt* raw = nullptr;
    const int prepared = sqlite3_prepare_v2(db_, SQLITE_PROBE_SQL.data(),
                                            static_cast<int>(SQLITE_PROBE_SQL.size()), &raw, nullptr);
    const Statement statement{raw};
    if (prepared != SQLITE_OK) {
        return std::unexpected(failure(prepared));
    }
    const int stepped = sqlite3_step(statement.get());
    if (stepped != SQLITE_ROW && stepped != SQLITE_DONE) {
        return std::unexpected(failure(stepped));
    }
    return {};
}

// Leaving the function destroys the callback, which waits for an interrupt already under way on
// another thread, so it can't hit a later use of the connection. A token stopped beforehand is
// tested explicitly, because an interrupt sent while no statement runs has no lasting effect.
std::expected<void, DbError> SqliteConnection::probe(const std::stop_token& stop) {
    const std::stop_callback interrupt{stop, [db = db_] { sqlite3_interrupt(db); }};
    running_stop_ = &stop;
    auto probed = stop.stop_requested() ? std::unexpected(failure(SQLITE_INTERRUPT)) : run_probe();
    running_stop_ = nullptr;
    return probed;
}

std::expected<records::QueryResult, DbError> SqliteConnection::execute(std::string_view sql,
                                                                       std::optional<std::uint64_t> limit,
                                                                       std::stop_token stop) {
    if (auto probed = probe(stop); !probed) {
        return std::unexpected(std::move(probed.error()));
    }
    // Without parameters the text may hold several statements, and no values are bound: SQLite
    // reads a placeholder in it as NULL.
    return run_statements(sql, std::nullopt, limit, stop);
}

std::expected<records::QueryResult, DbError> SqliteConnection::execute_params(
    std::string_view sql, std::span<const std::optional<std::string>> params,
    std::optional<std::uint64_t> limit, std::stop_token stop) {
    if (auto probed = probe(stop); !probed) {
        return std::unexpected(std::move(probed.error()));
    }
    // An empty list still counts as parameters: the text must then be a single statement, and bind
    // refuses it if it has placeholders.
    return run_statements(sql, params, limit, stop);
}

std::expected<records::QueryResult, DbError> SqliteConnection::execute_streaming(
    std::string_view sql, std::optional<std::span<const std::optional<std::string>>> params,
    const records::RowStream& stream, std::stop_token stop) {
    if (auto probed = probe(stop); !probed) {
        return std::unexpected(std::move(probed.error()));
    }
    // No row limit applies here; the receiver ends the run by returning false from on_row.
    return run_statements(sql, params, std::nullopt, stop, &stream);
}

// Skips the probe that the execute calls make first.
std::expected<records::QueryResult, DbError> SqliteConnection::run_sqlite_query(
    std::string_view sql, std::optional<std::uint64_t> limit, std::stop_token stop) {
    return run_statements(sql, std::nullopt, limit, stop);
}

// Runs one statement and returns how many rows it changed, keeping it prepared for the next call
// with exactly the same text. Rows it yields are stepped over and dropped.
std::expected<std::uint64_t, DbError> SqliteConnection::execute_kept(
    std::string_view sql, std::span<const std::optional<std::string>> params, std::stop_token stop) {
    if (sql.size() >= static_cast<std::size_t>(INT_MAX) || sql.find('\0') != std::string_view::npos) {
        return std::unexpected(DbError{"SQL text not fit for SQLite"});
    }
    const std::stop_callback interrupt{stop, [db = db_] { sqlite3_interrupt(db); }};
    running_stop_ = &stop;
    // Clears running_stop_ on each return below; it points at this call's own parameter, which is
    // gone afterwards.
    struct Unset {
        const std::stop_token*& slot;
        ~Unset() { slot = nullptr; }
    } const unset{running_stop_};
    if (stop.stop_requested()) {
        return std::unexpected(failure(SQLITE_INTERRUPT));
    }
    Statement statement;
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->first == sql) {
            // The statement moves out of kept_ and its entry is erased, so it has one owner at a
            // time. Keep puts it back when the call ends.
            statement.reset(it->second);
            kept_.erase(it);
            break;
        }
    }
    if (!statement) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        const int prepared =
            sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw, &tail);
        statement.reset(raw);
        if (prepared != SQLITE_OK) {
            return std::unexpected(failure(prepared));
        }
        // `tail` points just past the first statement, and only blanks and semicolons may follow
        // it. A text that fails here is finalized and never enters kept_, because Keep does not
        // exist yet.
        const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
        if (!statement || rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
            return std::unexpected(DbError{"a SQL text with parameters must hold a single statement"});
        }
    }
    sqlite3_stmt* const current = statement.get();
    // Whatever happens below, the statement goes back ready for its next use.
    struct Keep {
        SqliteConnection& connection;
        Statement& statement;
        std::string_view sql;
        // Declared after `statement`, so it runs while that still owns the handle. The reset ends
        // the execution and releases its locks, and clearing the bindings keeps old values out of
        // the next use.
        ~Keep() {
            sqlite3_reset(statement.get());
            sqlite3_clear_bindings(statement.get());
            constexpr std::size_t KEPT_STATEMENTS = 4;
            // The newest is at the front, so the back is the one unused for longest. With A to D
            // kept, a new E drops A; reusing B drops nothing, as taking B out had left three.
            if (connection.kept_.size() == KEPT_STATEMENTS) {
                sqlite3_finalize(connection.kept_.back().second);
                connection.kept_.pop_back();
            }
            connection.kept_.emplace(connection.kept_.begin(), std::string(sql), statement.release());
        }
    } const keep{*this, statement, sql};
    if (auto bound = bind(current, params); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    for (;;) {
        const int stepped = sqlite3_step(current);
        if (stepped == SQLITE_DONE) {
            break;
        }
        if (stepped != SQLITE_ROW) {
            return std::unexpected(failure(stepped));
        }
    }
    // A read-only statement leaves SQLite's change counter at the count of some earlier write, so
    // it reports 0 without asking.
    return sqlite3_stmt_readonly(current) != 0 ? 0 : static_cast<std::uint64_t>(sqlite3_changes64(db_));
}

std::expected<void, DbError> SqliteConnection::bind(sqlite3_stmt* statement,
                                                    std::span<const std::optional<std::string>> params) {
    // This is the highest placeholder number, not how many were written: a lone `?5` wants five
    // values.
    const auto wanted = static_cast<std::size_t>(sqlite3_bind_parameter_count(statement));
    if (params.size() != wanted) {
        return std::unexpected(
            DbError{fmt::format("the statement has {} parameter placeholder(s) but {} value(s) were given",
                                wanted, params.size())});
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
        // SQLite numbers placeholders from 1. Values are bound as text, and an absent one as NULL;
        // a numeric column converts the text by its affinity.
        const int position = static_cast<int>(i) + 1;
        const auto& param = params[i];
        // SQLITE_TRANSIENT: SQLite keeps its own copy, whatever becomes of the caller's.
        const int bound = param ? sqlite3_bind_text64(statement, position, param->data(), param->size(),
                                                      SQLITE_TRANSIENT, SQLITE_UTF8)
                                : sqlite3_bind_null(statement, position);
        if (bound != SQLITE_OK) {
            return std::unexpected(failure(bound));
        }
    }
    return {};
}

// Runs the statements in order on one connection. Rows are taken from the first statement that
// yields one; later statements still run, but their rows are dropped. An error ends the run at
// that statement and does not undo the ones before it.
std::expected<records::QueryResult, DbError> SqliteConnection::run_statements(
    std::string_view sql, Params params, std::optional<std::uint64_t> limit, const std::stop_token& stop,
    const records::RowStream* stream) {
    // sqlite3_prepare_v3 takes the length as an int.
    if (sql.size() >= static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(DbError{"SQL text too long for SQLite"});
    }
    // SQLite reads no further than a NUL byte: what follows it would be dropped silently.
    if (sql.find('\0') != std::string_view::npos) {
        return std::unexpected(DbError{"SQL text contains a NUL byte"});
    }
    // Values belong to one statement: spread over several, a miscount would shift every
    // value after it into the wrong place, and the first statements would already have run.
    if (params && sql::split_statements(sql, config::DbType::SQLite).size() > 1) {
        return std::unexpected(DbError{"a SQL text with parameters must hold a single statement"});
    }
    const std::stop_callback interrupt{stop, [db = db_] { sqlite3_interrupt(db); }};
    running_stop_ = &stop;
    struct Unset {
        const std::stop_token*& slot;
        ~Unset() { slot = nullptr; }
    } const unset{running_stop_};

    records::QueryResult result;
    // Lets a query without rows still show its column names.
    std::vector<records::Column> first_described;  // of the first statement with a result set
    std::uint64_t kept = 0;
    std::uint64_t changed = 0;
    bool rows_complete = false;
    // Worked out at most once, and only when the limit is passed, because splitting scans the
    // whole text.
    std::optional<bool> single_statement;
    // One buffer per column, as the views in `cells` may point into them until the row has been
    // handed over.
    std::vector<std::string> scratch;
    std::vector<std::string_view> cells;

    const char* next = sql.data();
    const char* const end = sql.data() + sql.size();
    bool stopped_early = false;
    bool bound_statement = false;
    while (next < end && !stopped_early) {
        if (stop.stop_requested()) {
            return std::unexpected(failure(SQLITE_INTERRUPT));
        }
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        const int prepared = sqlite3_prepare_v3(db_, next, static_cast<int>(end - next), 0, &raw, &tail);
        const Statement statement{raw};
        if (prepared != SQLITE_OK) {
            return std::unexpected(failure(prepared));
        }
        if (tail == nullptr || tail <= next) {  // no progress: nothing more SQLite can read
            break;
        }
        next = tail;
        // A null statement with success is normal, for example after the last semicolon.
        if (!statement) {  // only blanks or comments
            continue;
        }
        sqlite3_stmt* const current = statement.get();
        if (params) {
            if (auto bound = bind(current, *params); !bound) {
                return std::unexpected(std::move(bound.error()));
            }
            bound_statement = true;
        }
        const int width = sqlite3_column_count(current);
        // Described before any step, so an expression column has the kind "NULL" here.
        if (width > 0 && first_described.empty()) {
            first_described = describe_columns(current, false);
        }
        // Whether the statement changed rows is read from the change counters rather than
        // from its first word, so WITH … INSERT counts and a CREATE after an INSERT does not
        // report the INSERT's count again.
        const bool writes = sqlite3_stmt_readonly(current) == 0;
        const sqlite3_int64 total_before = sqlite3_total_changes64(db_);
        for (;;) {
            const int stepped = sqlite3_step(current);
            if (stepped == SQLITE_DONE) {
                break;
            }
            if (stepped != SQLITE_ROW) {
                return std::unexpected(failure(stepped));
            }
            if (stop.stop_requested()) {
                return std::unexpected(failure(SQLITE_INTERRUPT));
            }
            // Stepping goes on even though the rows are dropped, so that the statement finishes
            // and its changes count.
            if (rows_complete) {
                continue;
            }
            // The row past the limit is fetched only to learn that it exists: with a limit of 100,
            // exactly 100 rows end in SQLITE_DONE and are not truncated, while a 101st sets the
            // mark. A limit of 0 keeps no row and leaves the columns to first_described.
            if (limit && kept >= *limit) {
                result.truncated = true;
                if (!single_statement) {
                    single_statement = sql::split_statements(sql, config::DbType::SQLite).size() < 2;
                }
                // A lone statement can be abandoned here. With more to come, as in `SELECT ...;
                // DELETE ...`, it is stepped to its end so that the next ones run.
                if (*single_statement) {
                    stopped_early = true;
                    break;
                }
                continue;
            }
            if (kept == 0) {
                // Described again on the first row, where expression columns have a value to take
                // their kind from. The buffers are sized here, before any view points into them.
                result.columns = describe_columns(current, true);
                scratch.resize(static_cast<std::size_t>(width));
                cells.resize(static_cast<std::size_t>(width));
                if (stream != nullptr && stream->on_columns) {
                    stream->on_columns(result.columns);
                }
            }
            for (int i = 0; i < width; ++i) {
                // These views end with the next step, so append_row or on_row must take what it
                // needs within this turn of the loop.
                cells[static_cast<std::size_t>(i)] =
                    sqlite_cell_text(current, i, scratch[static_cast<std::size_t>(i)]);
            }
            ++kept;
            if (stream == nullptr) {
                result.rows.append_row(std::span<const std::string_view>(cells));
            } else if (!stream->on_row(cells)) {
                // The caller wants no more: the rest of the statement never runs.
                result.truncated = true;
                // The refused row was already handed over and stays counted in `kept`. Later
                // statements in the text do not run either.
                stopped_early = true;
                break;
            }
        }
        if (stopped_early) {
            break;
        }
        // The total tells whether anything changed, but it includes rows changed by triggers, so
        // the amount comes from the other counter. An UPDATE of 2 rows whose trigger inserts 2
        // more raises the total by 4 and `changed` by 2.
        if (writes && sqlite3_total_changes64(db_) != total_before) {
            changed += static_cast<std::uint64_t>(sqlite3_changes64(db_));
        }
        if (kept > 0) {
            rows_complete = true;
        }
    }

    // Reached when the text holds only blanks or comments: bind, which compares the counts, was
    // never called.
    if (params && !params->empty() && !bound_statement) {
        return std::unexpected(DbError{fmt::format(
            "the statement has 0 parameter placeholder(s) but {} value(s) were given", params->size())});
    }
    if (stream != nullptr) {
        // The receiver gets its columns once even when no row came; the list is empty if no
        // statement had a result set.
        if (kept == 0) {
            result.columns = std::move(first_described);
            if (stream->on_columns) {
                stream->on_columns(result.columns);
            }
        }
        // Rows delivered win over rows changed: an INSERT of 3 followed by a SELECT of 5 reports
        // 5.
        result.rows_affected = kept > 0 ? kept : changed;
    } else if (kept > 0) {
        result.rows_affected = kept;
        // A result may be kept for long (grids, history): give back the growth slack.
        result.rows.trim_spare_capacity();
    } else {
        result.columns = std::move(first_described);
        result.rows_affected = changed;
    }
    return result;
}

}  // namespace ql::engine::db
