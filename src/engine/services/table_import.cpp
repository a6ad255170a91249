// CSV table imports. The file is read through once to check it and count its rows, then
// again to send them: rows go to the server as many at a time as it can take while each
// row keeps the outcome it would have had sent alone, in file order.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cstring>
#include <unordered_set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/marks.hpp"
#include "base/text.hpp"
#include "engine/db/postgres.hpp"
#include "engine/files/csv.hpp"
#include "engine/services/export_import.hpp"
#include "engine/sql/quoting.hpp"

namespace ql::engine::services {

using config::DbType;

namespace {

constexpr std::string_view CANCELLED = "Import annulé";
constexpr std::string_view NOT_UTF8 = "stream did not contain valid UTF-8";

[[nodiscard]] std::expected<std::size_t, std::string> read_at(int fd, char* buffer, std::size_t size,
                                                              off_t offset) {
    for (;;) {
        const ssize_t got = ::pread(fd, buffer, size, offset);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            return std::unexpected(std::string(std::strerror(errno)));
        }
    }
}

// A count or row number the server sent as text; 0 when it is none.
[[nodiscard]] std::uint64_t number_of(std::string_view text) {
    std::uint64_t value = 0;
    (void)std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

[[nodiscard]] bool all_utf8(std::span<const std::string> fields) {
    return std::all_of(fields.begin(), fields.end(), [](const std::string& field) { return base::is_valid_utf8(field); });
}

}  // namespace

std::expected<ImportFile, ImportFile::Error> ImportFile::open(const std::filesystem::path& path, bool utf8) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(Error{Failure::Read, std::strerror(errno)});
    }
    ImportFile file(fd, 0);
    // The reader gives the source's errors as its own: the source says which they were.
    std::optional<std::string> unreadable;
    off_t offset = 0;
    files::CsvReader reader(
        [&](char* buffer, std::size_t size) -> std::expected<std::size_t, std::string> {
            auto got = read_at(fd, buffer, size, offset);
            if (!got) {
                unreadable = got.error();
                return std::unexpected(std::move(got.error()));
            }
            offset += static_cast<off_t>(*got);
            return got;
        },
        false);
    const auto failure = [&](std::string error) {
        return unreadable ? Error{Failure::Read, *unreadable} : Error{Failure::Parse, std::move(error)};
    };
    auto header = reader.read_header();
    if (!header) {
        return std::unexpected(failure(std::move(header.error())));
    }
    if (utf8 && !all_utf8(*header)) {
        return std::unexpected(Error{Failure::Read, std::string(NOT_UTF8)});
    }
    std::vector<std::string> row;
    for (;;) {
        auto more = reader.next_row(row);
        if (!more) {
            return std::unexpected(failure(std::move(more.error())));
        }
        if (!*more) {
            break;
        }
        if (utf8 && !all_utf8(row)) {
            return std::unexpected(Error{Failure::Read, std::string(NOT_UTF8)});
        }
        ++file.rows_;
    }
    return file;
}

ImportFile::ImportFile(ImportFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), rows_(other.rows_) {}

ImportFile::~ImportFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

files::CsvSource ImportFile::source() const {
    return [fd = fd_, offset = off_t{0}](char* buffer, std::size_t size) mutable
           -> std::expected<std::size_t, std::string> {
        auto got = read_at(fd, buffer, size, offset);
        if (!got) {
            return std::unexpected(fmt::format("Failed to read file: {}", got.error()));
        }
        offset += static_cast<off_t>(*got);
        return got;
    };
}

std::string import_file_error_text(const ImportFile::Error& error) {
    return error.kind == ImportFile::Failure::Read ? fmt::format("Failed to read file: {}", error.text)
                                                   : files::csv_parse_error_text(error.text);
}

namespace {

// Runs one item through `run` (sql, params) → affected-row count or error text.
template <typename Run>
std::expected<bool, std::string> run_item(const ImportItem& item, Run&& run) {
    if (item.update) {
        auto updated = run(*item.update);
        if (!updated) {
            return std::unexpected(std::move(updated.error()));
        }
        if (*updated != 0) {
            return true;
        }
    }
    auto inserted = run(item.insert);
    if (!inserted) {
        return std::unexpected(std::move(inserted.error()));
    }
    return false;
}

// One connection held for a whole import, so rows cost no pool round trips.
class LentConnection {
public:
    static std::expected<LentConnection, std::string> acquire(const db::DbConnection& connection,
                                                              const std::stop_token& stop) {
        LentConnection lent(connection);
        std::optional<std::string> failure;
        std::visit(
            [&](const auto& held) {
                if constexpr (requires { held.pool; }) {
                    auto got = held.pool->acquire(stop);
                    if (!got) {
                        failure = db::error_text(got.error());
                    } else {
                        lent.held_ = std::move(*got);
                    }
                }
            },
            connection.payload());
        if (failure) {
            return std::unexpected(std::move(*failure));
        }
        return lent;
    }

    // A statement's affected-row count. SQLite keeps the few texts an import repeats
    // prepared.
    std::expected<std::uint64_t, std::string> run(const BoundStatement& statement, const std::stop_token& stop) {
        if (auto* lite = std::get_if<db::PooledConnection<db::SqliteConnection>>(&held_)) {
            auto changed = (*lite)->execute_kept(statement.sql, statement.params, stop);
            if (!changed) {
                return std::unexpected(db::error_text(changed.error()));
            }
            return *changed;
        }
        auto outcome = run_result(statement, stop);
        if (!outcome) {
            return std::unexpected(std::move(outcome.error()));
        }
        return outcome->rows_affected;
    }

    std::expected<records::QueryResult, std::string> run_result(const BoundStatement& statement,
                                                                const std::stop_token& stop) {
        auto outcome = std::visit(
            [&](auto& held) -> std::expected<records::QueryResult, db::DbError> {
                if constexpr (std::is_same_v<std::decay_t<decltype(held)>, std::monostate>) {
                    return db::execute_query_params(std::nullopt, connection_, statement.sql, statement.params,
                                                    stop);
                } else {
                    return held->execute_params(statement.sql, statement.params, std::nullopt, stop);
                }
            },
            held_);
        if (!outcome) {
            return std::unexpected(db::error_text(outcome.error()));
        }
        return std::move(*outcome);
    }

    // A statement without parameters, as plain SQL text.
    std::expected<records::QueryResult, std::string> run_text(const std::string& sql,
                                                              const std::stop_token& stop) {
        auto outcome = std::visit(
            [&](auto& held) -> std::expected<records::QueryResult, db::DbError> {
                if constexpr (std::is_same_v<std::decay_t<decltype(held)>, std::monostate>) {
                    return db::execute_query(std::nullopt, connection_, sql, stop);
                } else {
                    return held->execute(sql, std::nullopt, stop);
                }
            },
            held_);
        if (!outcome) {
            return std::unexpected(db::error_text(outcome.error()));
        }
        return std::move(*outcome);
    }

    [[nodiscard]] db::PgConnection* postgres() noexcept {
        auto* held = std::get_if<db::PooledConnection<db::PgConnection>>(&held_);
        return held != nullptr ? &**held : nullptr;
    }
    [[nodiscard]] bool is_mysql() const noexcept {
        return std::holds_alternative<db::PooledConnection<db::MySqlConnection>>(held_);
    }
    [[nodiscard]] bool is_sqlite() const noexcept {
        return std::holds_alternative<db::PooledConnection<db::SqliteConnection>>(held_);
    }
    // Whether the session is inside a transaction (only asked of the pooled engines).
    [[nodiscard]] bool in_transaction() const noexcept {
        return std::visit(
            [](const auto& held) {
                if constexpr (std::is_same_v<std::decay_t<decltype(held)>, std::monostate>) {
                    return false;
                } else {
                    return held->in_transaction();
                }
            },
            held_);
    }
    // False once the link broke or a call was cut short: nothing more may run on it.
    [[nodiscard]] bool is_clean() const noexcept {
        return std::visit(
            [](const auto& held) {
                if constexpr (std::is_same_v<std::decay_t<decltype(held)>, std::monostate>) {
                    return true;
                } else {
                    return held->is_clean();
                }
            },
            held_);
    }

private:
    explicit LentConnection(const db::DbConnection& connection) : connection_(connection) {}

    db::DbConnection connection_;
    std::variant<std::monostate, db::PooledConnection<db::PgConnection>,
                 db::PooledConnection<db::MySqlConnection>, db::PooledConnection<db::SqliteConnection>>
        held_;
};

// The table's columns, from a query that reads no row.
[[nodiscard]] std::expected<std::vector<records::Column>, std::string> table_columns_of(
    LentConnection& lent, std::string_view table_reference, const std::stop_token& stop) {
    auto described = lent.run_result(
        BoundStatement{fmt::format("SELECT * FROM {} WHERE 1 = 0", table_reference), {}}, stop);
    if (!described) {
        return std::unexpected(std::move(described.error()));
    }
    return std::move(described->columns);
}

// The values at `columns` of a row in COPY's text format: tab between values, NULL as \N,
// the separators and the backslash escaped, a line feed at the end. `number`, when given,
// goes first.
void append_copy_row(std::string& out, const ImportValues& values, std::span<const std::size_t> columns,
                     std::optional<std::size_t> number = std::nullopt) {
    if (number) {
        fmt::format_to(std::back_inserter(out), "{}\t", *number);
    }
    bool first = true;
    for (const std::size_t column : columns) {
        if (!first) {
            out.push_back('\t');
        }
        first = false;
        const auto& value = values[column];
        if (!value) {
            out.append("\\N");
            continue;
        }
        std::string_view rest = *value;
        for (;;) {
            const std::size_t plain = rest.find_first_of("\\\n\r\t");
            out.append(rest.substr(0, plain));
            if (plain == std::string_view::npos) {
                break;
            }
            const char c = rest[plain];
            out.push_back('\\');
            out.push_back(c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : '\\');
            rest.remove_prefix(plain + 1);
        }
    }
    out.push_back('\n');
}

// A PostgreSQL array text of names, each quoted whole.
[[nodiscard]] std::string pg_text_array(std::span<const std::string> names) {
    std::string out = "{";
    for (const std::string& name : names) {
        out.append(out.size() > 1 ? ",\"" : "\"");
        for (const char c : name) {
            if (c == '"' || c == '\\') {
                out.push_back('\\');
            }
            out.push_back(c);
        }
        out.push_back('"');
    }
    out.push_back('}');
    return out;
}

// Where the keyed rows of a set wait on the server between statements. Its name is one an
// import target is refused to bear (it would stand in for the target).
constexpr std::string_view KEYED_ROWS_TABLE = "ql_import_keyed_rows";

// MariaDB names the row of a multi-row statement at which it failed (from 10.7 on).
constexpr std::string_view FAILED_ROW_SQL = "GET DIAGNOSTICS CONDITION 1 @ql_import_row = ROW_NUMBER";

struct WaitingRow {
    ImportValues values;
    std::uint64_t line = 0;
};

// Reads the file's rows on a thread of its own, a few thousand rows ahead of the import,
// so that reading and the server's work on the rows before go on at once.
class RowFeed {
public:
    RowFeed(files::CsvReader& reader, const ImportPlan& plan) : reader_(reader), plan_(plan) {
        thread_ = std::jthread([this](const std::stop_token& stop) { read(stop); });
    }
    RowFeed(const RowFeed&) = delete;
    RowFeed& operator=(const RowFeed&) = delete;
    ~RowFeed() {
        thread_.request_stop();
        ready_.notify_all();
    }

    // The next rows, in file order; none at the end of the file.
    [[nodiscard]] std::expected<std::vector<WaitingRow>, std::string> next() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !batches_.empty() || ended_; });
        if (batches_.empty()) {
            if (failure_) {
                return std::unexpected(*failure_);
            }
            return std::vector<WaitingRow>{};
        }
        std::vector<WaitingRow> batch = std::move(batches_.front());
        batches_.pop_front();
        ready_.notify_all();
        return batch;
    }

private:
    static constexpr std::size_t ROWS_A_BATCH = 1000;
    static constexpr std::size_t BATCHES_AHEAD = 4;

    void read(const std::stop_token& stop) {
        std::vector<std::string> row;
        std::vector<WaitingRow> batch;
        std::optional<std::string> failure;
        while (!stop.stop_requested()) {
            auto more = reader_.next_row(row);
            if (!more) {
                failure = more.error().starts_with("Failed to read file: ")
                              ? std::move(more.error())
                              : files::csv_parse_error_text(more.error());
                break;
            }
            if (!*more) {
                break;
            }
            batch.push_back(WaitingRow{plan_.values(row), reader_.record_line()});
            if (batch.size() == ROWS_A_BATCH) {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, stop, [&] { return batches_.size() < BATCHES_AHEAD; });
                batches_.push_back(std::move(batch));
                batch.clear();
                ready_.notify_all();
            }
        }
        std::lock_guard lock(mutex_);
        if (!batch.empty()) {
            batches_.push_back(std::move(batch));
        }
        failure_ = std::move(failure);
        ended_ = true;
        ready_.notify_all();
    }

    files::CsvReader& reader_;
    const ImportPlan& plan_;
    std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<std::vector<WaitingRow>> batches_;
    std::optional<std::string> failure_;
    bool ended_ = false;
    std::jthread thread_;  // last: stopped and joined before the rest goes
};

// The rows of an import and their outcomes.
class ImportRun {
public:
    ImportRun(LentConnection& lent, const ImportPlan& plan, std::span<const std::string> header,
              const ImportOptions& options, const std::stop_token& stop)
        : lent_(lent), plan_(plan), header_(header), options_(options), stop_(stop) {
        for (std::size_t i = 0; i < plan_.width(); ++i) {
            all_columns_.push_back(i);
        }
    }

    // Finds which roads the table takes. Fails only when the connection does.
    std::expected<void, std::string> prepare() {
        if (lent_.is_sqlite()) {
            in_one_transaction_ = true;
            return {};
        }
        if (lent_.postgres() != nullptr) {
            together_ = true;
            // COPY takes the rows as INSERTs would, but fires no statement trigger and
            // applies no rule: where the table has either, every row goes as its own INSERT
            // (sent without waiting for each answer).
            if (!plan_.copy_in_sql().empty()) {
                const BoundStatement probe{db::postgres_statement_effects_query(db::PgRowEvent::Insert),
                                           {std::string(plan_.table_reference())}};
                auto found = lent_.run_result(probe, stop_);
                copy_ = found && found->rows.size() == 1 && found->rows[0][0] == "0";
            }
            return prepare_keyed_postgres();
        }
        if (lent_.is_mysql()) {
            return prepare_mysql();
        }
        return {};
    }

    // Takes one row: run at once, or kept to go with others. False when the caller wants
    // no more rows.
    std::expected<bool, std::string> add(WaitingRow waiting) {
        ++summary.total;
        const bool keyed = plan_.updates(waiting.values);
        if (in_one_transaction_) {
            return run_in_transaction(std::move(waiting));
        }
        const bool waits = (keyed ? keyed_ready_ : (together_ || batches_ || locked_batches_)) &&
                           !must_go_alone(waiting.values);
        // A set holds rows of one kind, keyed rows of distinct keys: a key met twice must
        // see the first row's outcome. Keys are told apart by a hash of their texts (two
        // keys that share one only end a set early).
        std::size_t key_hash = 0;
        if (waits && keyed) {
            for (const std::size_t i : plan_.key_columns()) {
                key_hash = key_hash * 1'000'003U ^ std::hash<std::string_view>{}(*waiting.values[i]);
            }
        }
        const bool full = waiting_.size() >= ROWS_TOGETHER || waiting_bytes_ >= BYTES_TOGETHER;
        if (!waiting_.empty() &&
            (!waits || keyed != waiting_keyed_ || full || (keyed && waiting_keys_.contains(key_hash)))) {
            auto go_on = flush();
            if (!go_on || !*go_on) {
                return go_on;
            }
        }
        if (!waits) {
            const bool go_on = run_one(waiting);
            report();
            return go_on;
        }
        waiting_keyed_ = keyed;
        for (const auto& value : waiting.values) {
            waiting_bytes_ += value ? value->size() + 1 : 1;
        }
        if (keyed) {
            waiting_keys_.insert(key_hash);
        }
        waiting_.push_back(std::move(waiting));
        return true;
    }

    // Runs what waits. False when the caller wanted no more rows.
    std::expected<bool, std::string> finish() {
        if (in_one_transaction_) {
            return commit();
        }
        return flush();
    }

    // Leaves the connection as the import found it, whatever happened: a transaction ended
    // with what is done kept, the keyed rows' table gone.
    void close() {
        if (in_one_transaction_ && lent_.in_transaction()) {
            (void)commit();
        }
        if (keyed_table_ && lent_.is_clean()) {
            (void)lent_.run_text(fmt::format("DROP TABLE IF EXISTS pg_temp.{}", KEYED_ROWS_TABLE), {});
        }
    }

    ImportSummary summary;

private:
    // Rows and bytes of values that go together at most: a set's statements and the
    // memory it holds stay bounded whatever the file.
    static constexpr std::size_t ROWS_TOGETHER = 10'000;
    static constexpr std::size_t BYTES_TOGETHER = std::size_t{8} << 20U;

    // Outside strict mode MariaDB stores a NULL meant for a NOT NULL column as the type's
    // zero when the row shares its INSERT with others, and refuses it when the row is
    // alone: such a row goes alone.
    [[nodiscard]] bool must_go_alone(const ImportValues& values) const {
        return std::any_of(not_null_.begin(), not_null_.end(), [&](std::size_t i) { return !values[i]; });
    }

    void report() {
        if (options_.progress) {
            options_.progress(done_, summary);
        }
    }

    void succeeded(bool updated) {
        ++done_;
        ++(updated ? summary.updated : summary.inserted);
    }

    // Records a row's error; false when the caller wants no more rows.
    bool failed(std::uint64_t line, const std::string& error) {
        ++done_;
        ++summary.failed;
        if (options_.keep_errors && summary.errors.size() < ImportSummary::MAX_KEPT_ERRORS) {
            summary.errors.push_back(fmt::format("Row {}: {}", line, error));
        }
        return !options_.on_error || options_.on_error(line, error);
    }

    [[nodiscard]] std::expected<std::uint64_t, std::string> run(const BoundStatement& statement) {
        return lent_.run(statement, stop_);
    }

    // The row as its own statements.
    bool run_one(const WaitingRow& row) {
        auto done = run_item(plan_.item_of(row.values), [&](const BoundStatement& s) { return run(s); });
        if (done) {
            succeeded(*done);
            return true;
        }
        return failed(row.line, done.error());
    }

    // The rows as their own statements, in order; false when the caller wants no more.
    bool run_singly(std::span<const WaitingRow> rows) {
        for (const WaitingRow& row : rows) {
            if (!run_one(row)) {
                report();
                return false;
            }
        }
        report();
        return true;
    }

    [[nodiscard]] std::unexpected<std::string> broken(std::string error) const {
        return std::unexpected(stop_.stop_requested() ? std::string(CANCELLED) : std::move(error));
    }

    // ---- SQLite: every row as its own statements, inside transactions of many rows.

    std::expected<bool, std::string> run_in_transaction(WaitingRow row) {
        if (stop_.stop_requested()) {
            return broken("");
        }
        if (!lent_.in_transaction()) {
            if (auto begun = lent_.run_text("BEGIN", stop_); !begun) {
                return broken(begun.error());
            }
        }
        auto done = run_item(plan_.item_of(row.values), [&](const BoundStatement& s) { return run(s); });
        bool go_on = true;
        if (done) {
            succeeded(*done);
            row_updated_.push_back(*done);
            for (const auto& value : row.values) {
                since_commit_bytes_ += value ? value->size() + 1 : 1;
            }
            since_commit_.push_back(std::move(row));
        } else {
            if (!lent_.in_transaction()) {
                // The error ended the transaction (a ROLLBACK conflict, a full disk, a
                // stop): the rows before it in the transaction are gone. They go again on
                // their own, and the failing row fails as it did.
                go_on = replay(stop_.stop_requested());
            }
            if (stop_.stop_requested()) {
                return broken("");
            }
            go_on = go_on && failed(row.line, done.error());
        }
        if (!go_on) {
            if (auto committed = commit(); !committed) {
                return committed;
            }
            return false;
        }
        if (since_commit_.size() >= ROWS_TOGETHER || since_commit_bytes_ >= BYTES_TOGETHER) {
            auto committed = commit();
            if (!committed || !*committed) {
                return committed;
            }
        }
        if (done_ % 1000 == 0 || done_ == 1) {
            report();
        }
        return true;
    }

    // Undoes the counts of the rows of the lost transaction and runs them again on their
    // own, in order; false when the caller wants no more rows. On a stop they run without
    // it: the import ends, and what was done before the stop stays done.
    bool replay(bool stopped) {
        for (std::size_t i = 0; i < since_commit_.size(); ++i) {
            --done_;
            --(row_updated_[i] ? summary.updated : summary.inserted);
        }
        auto rows = std::move(since_commit_);
        since_commit_.clear();
        row_updated_.clear();
        since_commit_bytes_ = 0;
        const std::stop_token none;
        for (const WaitingRow& row : rows) {
            auto done = run_item(plan_.item_of(row.values),
                                 [&](const BoundStatement& s) { return lent_.run(s, stopped ? none : stop_); });
            if (done) {
                succeeded(*done);
            } else if (!failed(row.line, done.error())) {
                return false;
            }
        }
        return true;
    }

    // Ends the transaction keeping its rows; false when the caller wants no more rows.
    // When the commit fails, it is undone and its rows go again on their own, each with
    // the outcome it has alone.
    std::expected<bool, std::string> commit() {
        const std::stop_token none;
        bool go_on = true;
        if (lent_.in_transaction()) {
            if (auto committed = lent_.run_text("COMMIT", none); !committed) {
                (void)lent_.run_text("ROLLBACK", none);
                if (lent_.in_transaction()) {
                    return broken(committed.error());
                }
                go_on = replay(stop_.stop_requested());
            }
        }
        since_commit_.clear();
        row_updated_.clear();
        since_commit_bytes_ = 0;
        report();
        return go_on;
    }

    // ---- PostgreSQL and MariaDB/MySQL: sets of rows.

    std::expected<bool, std::string> flush() {
        if (waiting_.empty()) {
            return true;
        }
        auto go_on = waiting_keyed_ ? flush_keyed() : flush_keyless();
        waiting_.clear();
        waiting_keys_.clear();
        waiting_bytes_ = 0;
        if (go_on) {
            report();
        }
        return go_on;
    }

    // ---- Rows that only insert.

    std::expected<bool, std::string> flush_keyless() {
        if (locked_batches_) {
            return insert_locked();
        }
        if (batches_) {
            auto all_in = insert_batches();
            if (!all_in) {
                return std::unexpected(std::move(all_in.error()));
            }
            if (stop_.stop_requested()) {
                return broken("");
            }
            if (*all_in) {
                done_ += waiting_.size();
                summary.inserted += waiting_.size();
                return true;
            }
            return run_singly(waiting_);
        }
        // Most often every row goes in: then one COPY takes them all. When it fails it left
        // nothing behind, and the rows go again below, each with its own outcome.
        if (copy_ && waiting_.size() > 1) {
            copy_data_.clear();
            for (const WaitingRow& row : waiting_) {
                append_copy_row(copy_data_, row.values, plan_.keyless_columns());
            }
            auto copied = lent_.postgres()->copy_from(plan_.copy_in_sql(), copy_data_, stop_);
            if (!copied && (stop_.stop_requested() || !lent_.is_clean())) {
                return broken(db::error_text(copied.error()));
            }
            // A COPY that succeeded has stored its rows for good. It may count fewer: those a
            // BEFORE INSERT trigger skipped, whose own INSERT would have succeeded storing
            // nothing.
            if (copied) {
                done_ += waiting_.size();
                summary.inserted += waiting_.size();
                return true;
            }
        }
        return pipeline_inserts();
    }

    // The waiting inserts sent without waiting for each answer, with the outcome each
    // would have had alone, in order: a set that fails is undone whole, so the rows before
    // the failing one go again without it, and the failing row, first of its set, then
    // fails in the state the rows before it left, before any row after it runs.
    std::expected<bool, std::string> pipeline_inserts() {
        std::vector<ImportItem> items;
        items.reserve(waiting_.size());
        for (const WaitingRow& row : waiting_) {
            items.push_back(plan_.item_of(row.values));
        }
        // Where rows keep failing, fewer rows go at a time (each failure sends the rows after
        // it again); where they go in, more and more.
        std::size_t window = waiting_.size();
        std::size_t from = 0;
        std::size_t limit = waiting_.size();
        std::vector<db::PgPipelineStatement> statements;
        while (from < waiting_.size()) {
            statements.clear();
            for (std::size_t i = from; i < limit; ++i) {
                statements.push_back({items[i].insert.sql, items[i].insert.params});
            }
            auto outcomes = lent_.postgres()->execute_pipelined(statements, stop_);
            if (!outcomes) {
                if (stop_.stop_requested()) {
                    return broken("");
                }
                // A broken link: the rows left fail or not one by one, as alone.
                return run_singly(std::span(waiting_).subspan(from));
            }
            const auto first_failure =
                std::find_if(outcomes->begin(), outcomes->end(), [](const auto& outcome) { return !outcome; });
            const auto ran = static_cast<std::size_t>(first_failure - outcomes->begin());
            if (first_failure == outcomes->end()) {
                done_ += ran;
                summary.inserted += ran;
                from = limit;
                window = std::min(window * 2, waiting_.size());
                limit = std::min(from + window, waiting_.size());
            } else if (ran > 0) {
                limit = from + ran;
            } else {
                if (!failed(waiting_[from].line, db::error_text(first_failure->error()))) {
                    return false;
                }
                ++from;
                window = std::max<std::size_t>(window / 4, 1);
                limit = std::min(from + window, waiting_.size());
            }
            report();
        }
        return true;
    }

    // The MariaDB form of a set: multi-row INSERTs in one transaction, all of it in, or
    // nothing (then false).
    std::expected<bool, std::string> insert_batches() {
        if (auto begun = lent_.run_text("START TRANSACTION", stop_); !begun) {
            return false;
        }
        const std::size_t per_statement = rows_a_statement(plan_.keyless_columns().size());
        bool all_in = true;
        for (std::size_t at = 0; all_in && at < waiting_.size(); at += per_statement) {
            const std::size_t rows = std::min(per_statement, waiting_.size() - at);
            BoundStatement group{plan_.insert_rows_sql(rows), {}};
            group.params.reserve(rows * plan_.keyless_columns().size());
            for (std::size_t i = at; i < at + rows; ++i) {
                for (const std::size_t column : plan_.keyless_columns()) {
                    group.params.push_back(waiting_[i].values[column]);
                }
            }
            all_in = static_cast<bool>(run(group));
        }
        if (all_in && lent_.run_text("COMMIT", stop_)) {
            return true;
        }
        return undo();
    }

    // A set of a table without transactions, locked meanwhile: multi-row INSERTs; when one
    // fails, the rows it put in are counted, the failing row goes again alone (with the
    // outcome it has alone) and the rows after it go on together. Keyed rows (the key
    // unique) go the same way with their key: a row that went in found no row to update,
    // and the row that met an existing key goes alone, UPDATE first. Where every unique
    // index is the key and the server names the row a statement failed at, keyed rows go
    // as INSERT … ON DUPLICATE KEY UPDATE instead, which updates the row of a key met
    // (the rows are processed in file order and the table's count tells how many were
    // inserted). Where rows keep failing first of their statement, more and more of them
    // go alone before trying again.
    std::expected<bool, std::string> insert_locked() {
        const std::stop_token none;
        if (sql_mode_) {
            auto set = lent_.run_result(BoundStatement{"SET SESSION sql_mode = CONCAT(?, ',STRICT_ALL_TABLES')",
                                                       {*sql_mode_}},
                                        stop_);
            if (!set) {
                if (!lent_.is_clean()) {
                    return broken(set.error());
                }
                return run_singly(waiting_);
            }
        }
        struct Restore {
            ImportRun& run;
            const std::stop_token& none;
            ~Restore() {
                (void)run.lent_.run_text("UNLOCK TABLES", none);
                if (run.sql_mode_) {
                    (void)run.lent_.run_result(BoundStatement{"SET SESSION sql_mode = ?", {*run.sql_mode_}}, none);
                }
            }
        } const restore{*this, none};
        if (auto locked = lent_.run_text(lock_sql_, stop_); !locked) {
            if (!lent_.is_clean()) {
                return broken(locked.error());
            }
            return run_singly(waiting_);
        }
        const auto count = [&]() -> std::optional<std::uint64_t> {
            auto counted = lent_.run_text(count_sql_, stop_);
            if (!counted || counted->rows.size() != 1) {
                return std::nullopt;
            }
            return number_of(counted->rows[0][0]);
        };
        const bool upsert = waiting_keyed_ && !upsert_tail_.empty();
        const std::span<const std::size_t> columns = waiting_keyed_ ? std::span<const std::size_t>(all_columns_)
                                                                    : plan_.keyless_columns();
        std::optional<std::uint64_t> rows_in_table = count();
        // Counts `applied` rows that went in by the table's growth: inserted, the others
        // updated. False when the growth cannot be theirs.
        const auto settle = [&](std::size_t applied) {
            const auto now = count();
            if (!now || *now < *rows_in_table || *now - *rows_in_table > applied) {
                return false;
            }
            const std::uint64_t inserted = *now - *rows_in_table;
            done_ += applied;
            summary.inserted += inserted;
            summary.updated += applied - inserted;
            *rows_in_table = *now;
            return true;
        };
        const std::size_t per_statement = rows_a_statement(columns.size());
        std::size_t at = 0;
        while (at < waiting_.size() && rows_in_table) {
            if (alone_left_ > 0) {
                --alone_left_;
                auto done = run_item(plan_.item_of(waiting_[at].values), [&](const BoundStatement& s) { return run(s); });
                if (done) {
                    succeeded(*done);
                    *rows_in_table += *done ? 0 : 1;
                } else if (!lent_.is_clean()) {
                    return broken(done.error());
                } else if (!failed(waiting_[at].line, done.error())) {
                    report();
                    return false;
                }
                ++at;
                continue;
            }
            const std::size_t rows = std::min(per_statement, waiting_.size() - at);
            BoundStatement group{waiting_keyed_ ? keyed_values_sql(rows) + upsert_tail_ : plan_.insert_rows_sql(rows),
                                 {}};
            group.params.reserve(rows * columns.size());
            for (std::size_t i = at; i < at + rows; ++i) {
                for (const std::size_t column : columns) {
                    group.params.push_back(waiting_[i].values[column]);
                }
            }
            auto ran = run(group);
            if (ran) {
                if (upsert) {
                    if (!settle(rows)) {
                        return broken("the rows of an INSERT could not be counted");
                    }
                } else {
                    done_ += rows;
                    summary.inserted += rows;
                    *rows_in_table += rows;
                }
                at += rows;
                alone_after_failure_ = 0;
                continue;
            }
            if (!lent_.is_clean()) {
                return broken(ran.error());
            }
            // The rows before the failing one went in, in order; it and those after it did not.
            std::size_t went_in = 0;
            if (upsert) {
                const auto row = failed_row();
                if (!row || *row == 0 || *row > rows || !settle(*row - 1)) {
                    return broken("the rows of a failed INSERT could not be counted");
                }
                went_in = *row - 1;
            } else {
                const auto now = count();
                if (!now || *now < *rows_in_table || *now - *rows_in_table >= rows) {
                    return broken("the rows of a failed INSERT could not be counted");
                }
                went_in = static_cast<std::size_t>(*now - *rows_in_table);
                done_ += went_in;
                summary.inserted += went_in;
                *rows_in_table = *now;
            }
            at += went_in;
            // The failing row, and when it failed first of its statement a growing run of
            // rows after it, go alone.
            alone_after_failure_ =
                went_in > 0 ? 0 : std::min<std::size_t>(std::max<std::size_t>(alone_after_failure_ * 2, 1), 4096);
            alone_left_ = 1 + alone_after_failure_;
        }
        if (!rows_in_table) {
            return broken("the table's rows could not be counted");
        }
        return true;
    }

    // The row (from 1) of the last statement at which it failed, as the server names it.
    [[nodiscard]] std::optional<std::size_t> failed_row() {
        if (!lent_.run_text(std::string(FAILED_ROW_SQL), stop_)) {
            return std::nullopt;
        }
        auto told = lent_.run_text("SELECT @ql_import_row", stop_);
        if (!told || told->rows.size() != 1 || told->rows[0][0] == base::NULL_MARK) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(number_of(told->rows[0][0]));
    }

    // Rolls a failed set back: false, or the error when the rows' state is unknown and
    // nothing more may run on this connection.
    std::expected<bool, std::string> undo() {
        if (auto undone = lent_.run_text("ROLLBACK", stop_); !undone) {
            return broken(undone.error());
        }
        return false;
    }

    // Rows of one multi-row statement: far below the 65,535 placeholders a statement takes.
    [[nodiscard]] static std::size_t rows_a_statement(std::size_t width) {
        return std::clamp<std::size_t>(16'000 / std::max<std::size_t>(width, 1), 1, 500);
    }

    // ---- Keyed rows: one UPDATE of the rows whose key is found and one INSERT of the
    // others for many rows (on PostgreSQL through a temporary table of the file's columns,
    // on MariaDB from the rows sent as a table in the statement). Only where nothing on
    // the table sees one statement for many rows differently from one statement a row: no
    // rule, statement trigger or transition table, no unique index or exclusion constraint
    // over a column the UPDATE sets (one statement would change them in any order, not the
    // file's), no foreign key between the table and itself or onto a column it sets.

    [[nodiscard]] bool keyed_road_possible() const {
        const std::string target = sql::unqualified_name(plan_.table_reference());
        return !plan_.key_columns().empty() && base::unicode_lower(target) != KEYED_ROWS_TABLE;
    }

    [[nodiscard]] std::vector<std::string> set_names() const {
        std::vector<std::string> names;
        for (const std::size_t i : plan_.set_columns()) {
            names.push_back(header_[i]);
        }
        return names;
    }

    [[nodiscard]] std::string temp_column(std::size_t column) const { return fmt::format("c{}", column); }

    std::expected<void, std::string> prepare_keyed_postgres() {
        if (!keyed_road_possible() || plan_.any_binary()) {
            return {};
        }
        const auto effects = [](db::PgRowEvent event) {
            return db::postgres_statement_effects_query(event);
        };
        const std::string fit = fmt::format(
            "SELECT c.relkind = 'r' AND NOT c.relhassubclass AND ({}) = 0 AND ({}) = 0 "
            "AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_trigger g WHERE g.tgrelid = c.oid "
            "AND (g.tgnewtable IS NOT NULL OR g.tgoldtable IS NOT NULL)) "
            "AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint k WHERE k.conrelid = c.oid AND k.contype = 'x') "
            "AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_index i WHERE i.indrelid = c.oid AND i.indisunique "
            "AND (i.indexprs IS NOT NULL OR i.indpred IS NOT NULL OR EXISTS (SELECT 1 FROM pg_catalog.pg_attribute a "
            "WHERE a.attrelid = c.oid AND a.attnum = ANY (i.indkey) AND a.attname = ANY ($2::text[])))) "
            "AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint k WHERE k.contype = 'f' "
            "AND ((k.conrelid = c.oid AND k.confrelid = c.oid) OR (k.confrelid = c.oid AND EXISTS "
            "(SELECT 1 FROM pg_catalog.pg_attribute a WHERE a.attrelid = c.oid AND a.attnum = ANY (k.confkey) "
            "AND a.attname = ANY ($2::text[]))))), "
            // A unique index over key columns only: two rows of a set meaning one key then
            // meet on it, and the set goes row by row.
            "EXISTS (SELECT 1 FROM pg_catalog.pg_index i WHERE i.indrelid = c.oid AND i.indisunique "
            "AND i.indexprs IS NULL AND i.indpred IS NULL AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_attribute a "
            "WHERE a.attrelid = c.oid AND a.attnum = ANY (i.indkey) AND NOT a.attname = ANY ($3::text[]))) "
            "FROM pg_catalog.pg_class c WHERE c.oid = $1::regclass",
            effects(db::PgRowEvent::Insert), effects(db::PgRowEvent::Update));
        std::vector<std::string> keys;
        for (const std::size_t i : plan_.key_columns()) {
            keys.push_back(header_[i]);
        }
        auto found = lent_.run_result(BoundStatement{fit,
                                                     {std::string(plan_.table_reference()),
                                                      pg_text_array(set_names()), pg_text_array(keys)}},
                                      stop_);
        if (!found) {
            return lent_.is_clean() ? std::expected<void, std::string>{} : broken(found.error());
        }
        if (found->rows.size() != 1 || found->rows[0][0] != "true") {
            return {};
        }
        unique_key_ = found->rows[0][1] == "true";
        std::string names = "ql_n";
        std::string values = "0::int8";
        for (std::size_t i = 0; i < plan_.width(); ++i) {
            names.append(", ").append(temp_column(i));
            values.append(", ").append(plan_.quoted(i));
        }
        // The table's own column types: values convert on their way in as they would into
        // the table, and compare with its keys as its own values do.
        for (const std::string& sql :
             {fmt::format("DROP TABLE IF EXISTS pg_temp.{}", KEYED_ROWS_TABLE),
              fmt::format("CREATE TEMPORARY TABLE {} ({}) ON COMMIT DELETE ROWS AS SELECT {} FROM {} WITH NO DATA",
                          KEYED_ROWS_TABLE, names, values, plan_.table_reference())}) {
            if (auto made = lent_.run_text(sql, stop_); !made) {
                return lent_.is_clean() ? std::expected<void, std::string>{} : broken(made.error());
            }
        }
        keyed_table_ = true;
        keyed_ready_ = true;
        std::string temp_names = "ql_n";
        for (std::size_t i = 0; i < plan_.width(); ++i) {
            temp_names.append(", ").append(temp_column(i));
        }
        keyed_copy_sql_ = fmt::format("COPY pg_temp.{} ({}) FROM STDIN", KEYED_ROWS_TABLE, temp_names);
        // COPY fires the INSERT row triggers, but neither rules nor statement triggers.
        if (unique_key_ && copy_) {
            std::string all;
            for (std::size_t i = 0; i < plan_.width(); ++i) {
                all.append(i == 0 ? "" : ", ").append(plan_.quoted(i));
            }
            keyed_direct_copy_sql_ = fmt::format("COPY {} ({}) FROM STDIN", plan_.table_reference(), all);
            copy_keyed_first_ = true;
        }
        build_key_join();
        std::string group;
        for (const std::size_t i : plan_.key_columns()) {
            group.append(group.empty() ? "" : ", ").append(temp_column(i));
        }
        keyed_twice_sql_ = fmt::format("SELECT 1 FROM pg_temp.{} GROUP BY {} HAVING count(*) > 1 LIMIT 1",
                                       KEYED_ROWS_TABLE, group);
        // The UPDATE names the rows it changed; the INSERT takes the others, as a row's
        // INSERT runs when its UPDATE changed nothing.
        keyed_update_sql_ =
            fmt::format("UPDATE {0} AS ql_t SET {1} FROM pg_temp.{2} AS ql_s WHERE {3} RETURNING ql_s.ql_n",
                        plan_.table_reference(), assignments("", "ql_s."), KEYED_ROWS_TABLE, key_join_);
        std::string columns;
        std::string temp_columns;
        for (std::size_t i = 0; i < plan_.width(); ++i) {
            columns.append(i == 0 ? "" : ", ").append(plan_.quoted(i));
            temp_columns.append(i == 0 ? "" : ", ").append(temp_column(i));
        }
        const std::string insert = fmt::format("INSERT INTO {} ({}) SELECT {} FROM pg_temp.{}", plan_.table_reference(),
                                               columns, temp_columns, KEYED_ROWS_TABLE);
        keyed_insert_sql_ = insert + " ORDER BY ql_n";
        keyed_insert_rest_sql_ = insert + " WHERE ql_n NOT IN (SELECT unnest($1::int8[])) ORDER BY ql_n";
        return {};
    }

    // "ql_t.key = ql_s.c…" for every key column.
    void build_key_join() {
        key_join_.clear();
        for (const std::size_t i : plan_.key_columns()) {
            key_join_.append(key_join_.empty() ? "" : " AND ")
                .append(fmt::format("ql_t.{} = ql_s.{}", plan_.quoted(i), temp_column(i)));
        }
    }

    // "column = value" of every column the UPDATE sets (the key to itself when it sets
    // nothing else, as the row's own UPDATE does).
    [[nodiscard]] std::string assignments(std::string_view target, std::string_view source) const {
        std::string out;
        for (const std::size_t i : plan_.set_columns()) {
            out.append(out.empty() ? "" : ", ")
                .append(fmt::format("{}{} = {}{}", target, plan_.quoted(i), source, temp_column(i)));
        }
        if (out.empty()) {
            const std::string& key = plan_.quoted(plan_.key_columns().front());
            out = fmt::format("{}{} = ql_t.{}", target, key, key);
        }
        return out;
    }

    std::expected<void, std::string> prepare_mysql() {
        const sql::QualifiedName name = sql::split_qualified_name(plan_.table_reference());
        const std::optional<std::string> schema = name.schema;
        // The table's storage engine undoes a failed set only when it keeps transactions.
        auto engine = lent_.run_result(
            BoundStatement{"SELECT e.TRANSACTIONS, t.ENGINE, (SELECT COUNT(*) FROM information_schema.TRIGGERS g "
                           "WHERE g.EVENT_OBJECT_SCHEMA = t.TABLE_SCHEMA AND g.EVENT_OBJECT_TABLE = t.TABLE_NAME), "
                           "@@SESSION.sql_mode FROM information_schema.TABLES t JOIN information_schema.ENGINES e "
                           "ON e.ENGINE = t.ENGINE WHERE t.TABLE_SCHEMA = COALESCE(?, DATABASE()) "
                           "AND t.TABLE_NAME = ? AND t.TABLE_TYPE = 'BASE TABLE'",
                           {schema, name.name}},
            stop_);
        if (!engine) {
            return lent_.is_clean() ? std::expected<void, std::string>{} : broken(engine.error());
        }
        if (engine->rows.size() != 1) {
            return {};
        }
        const records::RowView table = engine->rows[0];
        batches_ = table[0] == "YES";
        // A table that cannot undo a failed set (MyISAM, Aria, MEMORY) still takes
        // multi-row INSERTs, locked for the set's time: its exact row count then tells how
        // many rows of a failed statement went in, all of them before the one that failed.
        // Not with triggers, whose failure after a row went in would hide which row it was.
        locked_batches_ = !batches_ && table[2] == "0" &&
                          (table[1] == "MyISAM" || table[1] == "Aria" || table[1] == "MEMORY");
        const std::string mode(table[3]);
        if ((batches_ || locked_batches_) && mode.find("STRICT_TRANS_TABLES") == std::string::npos &&
            mode.find("STRICT_ALL_TABLES") == std::string::npos) {
            auto not_null = lent_.run_result(
                BoundStatement{"SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE "
                               "TABLE_SCHEMA = COALESCE(?, DATABASE()) AND TABLE_NAME = ? AND IS_NULLABLE = 'NO'",
                               {schema, name.name}},
                stop_);
            if (!not_null) {
                batches_ = locked_batches_ = false;
                return lent_.is_clean() ? std::expected<void, std::string>{} : broken(not_null.error());
            }
            for (const records::RowView row : not_null->rows) {
                for (std::size_t i = 0; i < plan_.width(); ++i) {
                    if (base::unicode_lower(header_[i]) == base::unicode_lower(row[0])) {
                        not_null_.push_back(i);
                    }
                }
            }
        }
        if (locked_batches_) {
            // A multi-row INSERT must stop at a bad value, as a row's own INSERT does,
            // rather than store it adjusted as strict mode for transactional tables only
            // lets it.
            if (mode.find("STRICT_TRANS_TABLES") != std::string::npos &&
                mode.find("STRICT_ALL_TABLES") == std::string::npos) {
                sql_mode_ = mode;
            }
            lock_sql_ = fmt::format("LOCK TABLES {} WRITE", plan_.table_reference());
            count_sql_ = fmt::format("SELECT COUNT(*) FROM {}", plan_.table_reference());
        }
        if ((!batches_ && !locked_batches_) || !keyed_road_possible()) {
            return {};
        }
        // A unique index over key columns only: a row's key then names one row at most, a
        // row that goes in met no row of its key, and two rows of a set meaning one key
        // meet on it.
        std::string key_marks;
        BoundStatement unique{"", {schema, name.name}};
        for (const std::size_t i : plan_.key_columns()) {
            key_marks.append(key_marks.empty() ? "?" : ", ?");
            unique.params.emplace_back(header_[i]);
        }
        unique.sql = "SELECT COUNT(*) FROM (SELECT INDEX_NAME FROM information_schema.STATISTICS "
                     "WHERE TABLE_SCHEMA = COALESCE(?, DATABASE()) AND TABLE_NAME = ? AND NON_UNIQUE = 0 "
                     "GROUP BY INDEX_NAME HAVING SUM(COLUMN_NAME NOT IN (" +
                     key_marks + ")) = 0) AS u";
        auto keyed = lent_.run_result(unique, stop_);
        if (!keyed) {
            return lent_.is_clean() ? std::expected<void, std::string>{} : broken(keyed.error());
        }
        if (keyed->rows.size() != 1 || keyed->rows[0][0] == "0") {
            return {};
        }
        std::string names;
        for (std::size_t i = 0; i < plan_.width(); ++i) {
            names.append(i == 0 ? "" : ", ").append(plan_.quoted(i));
        }
        keyed_values_head_ = fmt::format("INSERT INTO {} ({}) VALUES ", plan_.table_reference(), names);
        if (locked_batches_) {
            // Keyed rows of a locked table only ever go in together; the others go alone.
            keyed_ready_ = true;
            auto upsert = prepare_upsert(schema, name.name, table[1]);
            if (!upsert) {
                return std::unexpected(std::move(upsert.error()));
            }
            return {};
        }
        if (table[2] == "0") {
            auto upsert = prepare_upsert(schema, name.name, table[1]);
            if (!upsert) {
                return std::unexpected(std::move(upsert.error()));
            }
            if (*upsert) {
                keyed_ready_ = true;
                return {};
            }
        }
        const std::vector<std::string> sets = set_names();
        std::string marks;
        for (std::size_t i = 0; i < sets.size(); ++i) {
            marks.append(i == 0 ? "?" : ", ?");
        }
        BoundStatement fit{
            "SELECT (SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = COALESCE(?, DATABASE()) "
            "AND TABLE_NAME = ? AND NON_UNIQUE = 0" +
                (sets.empty() ? std::string(" AND 1 = 0") : " AND COLUMN_NAME IN (" + marks + ")") +
                ") + (SELECT COUNT(*) FROM information_schema.KEY_COLUMN_USAGE WHERE "
                "REFERENCED_TABLE_SCHEMA = COALESCE(?, DATABASE()) AND REFERENCED_TABLE_NAME = ? AND "
                "((TABLE_SCHEMA = REFERENCED_TABLE_SCHEMA AND TABLE_NAME = REFERENCED_TABLE_NAME)" +
                (sets.empty() ? std::string() : " OR REFERENCED_COLUMN_NAME IN (" + marks + ")") + "))",
            {schema, name.name}};
        fit.params.insert(fit.params.end(), sets.begin(), sets.end());
        fit.params.push_back(schema);
        fit.params.push_back(name.name);
        fit.params.insert(fit.params.end(), sets.begin(), sets.end());
        auto found = lent_.run_result(fit, stop_);
        if (!found) {
            return lent_.is_clean() ? std::expected<void, std::string>{} : broken(found.error());
        }
        if (found->rows.size() != 1 || found->rows[0][0] != "0") {
            return {};
        }
        keyed_ready_ = true;
        // The rows of a set reach the server as a table of text columns of the connection's
        // own collation; a text key is compared in the key column's character set and
        // collation, as the row's UPDATE compares its bound value.
        BoundStatement collations{"SELECT COLUMN_NAME, CHARACTER_SET_NAME, COLLATION_NAME FROM information_schema.COLUMNS "
                                  "WHERE TABLE_SCHEMA = COALESCE(?, DATABASE()) AND TABLE_NAME = ? AND COLUMN_NAME IN (" +
                                      key_marks + ")",
                                  {schema, name.name}};
        for (const std::size_t i : plan_.key_columns()) {
            collations.params.emplace_back(header_[i]);
        }
        auto described = lent_.run_result(collations, stop_);
        if (!described) {
            keyed_ready_ = false;
            return lent_.is_clean() ? std::expected<void, std::string>{} : broken(described.error());
        }
        const auto plain_name = [](std::string_view text) {
            return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
            });
        };
        for (const std::size_t i : plan_.key_columns()) {
            std::string value = "ql_s." + temp_column(i);
            for (const records::RowView row : described->rows) {
                if (row[0] != header_[i] || row[2] == base::NULL_MARK) {
                    continue;
                }
                if (!plain_name(row[1]) || !plain_name(row[2])) {
                    keyed_ready_ = false;
                    return {};
                }
                value = fmt::format("CONVERT({} USING {}) COLLATE {}", value, row[1], row[2]);
            }
            key_join_.append(key_join_.empty() ? "" : " AND ")
                .append(fmt::format("ql_t.{} = {}", plan_.quoted(i), value));
        }
        return {};
    }

    // Keyed rows may go as INSERT … ON DUPLICATE KEY UPDATE, which takes the rows in file
    // order and updates the row of a key met, where that is all a row alone would do: the
    // only duplicates the table can meet are the key's (every unique index is the key
    // columns whole), no trigger sees an INSERT tried first, and no AUTO_INCREMENT column
    // outside the file spends values on rows that meet their key. A table that keeps
    // transactions counts the rows met in the statement; MyISAM and MEMORY keep the rows
    // before a failing one, which the server names. (Aria may undo a failed statement: it
    // keeps to the INSERTs.) Whether keyed rows go so.
    std::expected<bool, std::string> prepare_upsert(const std::optional<std::string>& schema,
                                                    const std::string& table, std::string_view engine) {
        if (locked_batches_ && engine != "MyISAM" && engine != "MEMORY") {
            return false;
        }
        std::string key_marks;
        std::string all_marks;
        BoundStatement others{"", {schema, table}};
        for (const std::size_t i : plan_.key_columns()) {
            key_marks.append(key_marks.empty() ? "?" : ", ?");
            others.params.emplace_back(header_[i]);
        }
        others.params.emplace_back(std::to_string(plan_.key_columns().size()));
        others.params.push_back(schema);
        others.params.emplace_back(table);
        for (std::size_t i = 0; i < plan_.width(); ++i) {
            all_marks.append(i == 0 ? "?" : ", ?");
            others.params.emplace_back(header_[i]);
        }
        others.sql = "SELECT (SELECT COUNT(*) FROM (SELECT INDEX_NAME FROM information_schema.STATISTICS "
                     "WHERE TABLE_SCHEMA = COALESCE(?, DATABASE()) AND TABLE_NAME = ? AND NON_UNIQUE = 0 "
                     "GROUP BY INDEX_NAME HAVING SUM(COLUMN_NAME NOT IN (" +
                     key_marks +
                     ") OR SUB_PART IS NOT NULL) > 0 OR COUNT(*) <> ?) AS u) + (SELECT COUNT(*) FROM "
                     "information_schema.COLUMNS WHERE TABLE_SCHEMA = COALESCE(?, DATABASE()) AND TABLE_NAME = ? "
                     "AND EXTRA LIKE '%auto_increment%' AND COLUMN_NAME NOT IN (" +
                     all_marks + "))";
        auto found = lent_.run_result(others, stop_);
        if (!found) {
            return lent_.is_clean() ? std::expected<bool, std::string>{false} : broken(found.error());
        }
        if (found->rows.size() != 1 || found->rows[0][0] != "0") {
            return false;
        }
        if (locked_batches_) {
            if (auto told = lent_.run_text(std::string(FAILED_ROW_SQL), stop_); !told) {
                return lent_.is_clean() ? std::expected<bool, std::string>{false} : broken(told.error());
            }
        }
        // With a transaction to undo a set, the rows that met their key are counted in a
        // session variable as they are updated.
        const std::string counted = "IF((@ql_import_found := @ql_import_found + 1) IS NULL, NULL, {})";
        std::string tail;
        const std::span<const std::size_t> sets = plan_.set_columns();
        for (std::size_t k = 0; k < sets.size(); ++k) {
            const std::string value = fmt::format("VALUES({})", plan_.quoted(sets[k]));
            tail.append(k == 0 ? " ON DUPLICATE KEY UPDATE " : ", ")
                .append(plan_.quoted(sets[k]))
                .append(" = ")
                .append(batches_ && k + 1 == sets.size() ? fmt::format(fmt::runtime(counted), value) : value);
        }
        if (tail.empty()) {
            const std::string& key = plan_.quoted(plan_.key_columns().front());
            tail = fmt::format(" ON DUPLICATE KEY UPDATE {} = {}", key,
                               batches_ ? fmt::format(fmt::runtime(counted), key) : key);
        }
        upsert_tail_ = std::move(tail);
        return true;
    }

    // "SELECT ? AS ql_n, ? AS c0, … UNION ALL SELECT ?, ?, …" of `rows` rows: the values of
    // `columns` (and the row's number first, with `numbered`) as a table for one statement.
    [[nodiscard]] std::string rows_as_table(std::size_t rows, std::span<const std::size_t> columns,
                                            bool numbered) const {
        std::string sql;
        for (std::size_t row = 0; row < rows; ++row) {
            sql.append(row == 0 ? "SELECT " : " UNION ALL SELECT ");
            bool first = true;
            if (numbered) {
                sql.append(row == 0 ? "? AS ql_n" : "?");
                first = false;
            }
            for (const std::size_t i : columns) {
                // A bare value would become a CHAR column, which drops trailing spaces.
                sql.append(first ? "" : ", ").append(plan_.is_binary(i) ? plan_.value_mark(i, 0) : "CAST(? AS CHAR)");
                if (row == 0) {
                    sql.append(" AS ").append(temp_column(i));
                }
                first = false;
            }
        }
        return sql;
    }

    // How a MariaDB set may go, tried in turn (the one that last worked first), each in
    // a transaction of its own that a failure rolls back: every row inserted (with a
    // unique key, none of them was there), every row updated (each meeting exactly its
    // own row), or the rows whose key is found looked up first.
    enum class KeyedWay { InsertAll, UpdateAll, LookUp };

    std::expected<std::optional<std::uint64_t>, std::string> keyed_set_mysql() {
        if (!upsert_tail_.empty()) {
            return upsert_set_mysql();
        }
        std::array<KeyedWay, 3> ways{KeyedWay::InsertAll, KeyedWay::UpdateAll, KeyedWay::LookUp};
        std::rotate(ways.begin(), std::find(ways.begin(), ways.end(), last_way_), ways.end());
        for (const KeyedWay way : ways) {
            if (auto begun = lent_.run_text("START TRANSACTION", stop_); !begun) {
                return lent_.is_clean() ? std::expected<std::optional<std::uint64_t>, std::string>{std::nullopt}
                                        : broken(begun.error());
            }
            std::optional<std::uint64_t> updated;
            switch (way) {
                case KeyedWay::InsertAll:
                    updated = insert_keyed(all_rows()) ? std::optional<std::uint64_t>(0) : std::nullopt;
                    break;
                case KeyedWay::UpdateAll:
                    updated = update_keyed(all_rows()) ? std::optional<std::uint64_t>(waiting_.size()) : std::nullopt;
                    break;
                case KeyedWay::LookUp:
                    updated = look_up_keyed();
                    break;
            }
            auto ended = end_keyed_set(updated);
            if (!ended || *ended || stop_.stop_requested()) {
                if (ended && *ended) {
                    last_way_ = way;
                }
                return ended;
            }
        }
        return std::nullopt;
    }

    // The set as INSERT … ON DUPLICATE KEY UPDATE in one transaction: how many rows met
    // their key (the others were inserted), or nothing when it was undone.
    std::expected<std::optional<std::uint64_t>, std::string> upsert_set_mysql() {
        if (auto begun = lent_.run_text("START TRANSACTION", stop_); !begun) {
            return lent_.is_clean() ? std::expected<std::optional<std::uint64_t>, std::string>{std::nullopt}
                                    : broken(begun.error());
        }
        std::optional<std::uint64_t> updated;
        if (lent_.run_text("SET @ql_import_found = 0", stop_) && insert_keyed(all_rows())) {
            auto found = lent_.run_text("SELECT @ql_import_found", stop_);
            if (found && found->rows.size() == 1 && found->rows[0][0] != base::NULL_MARK) {
                const std::uint64_t met = number_of(found->rows[0][0]);
                if (met <= waiting_.size()) {
                    updated = met;
                }
            }
        }
        return end_keyed_set(updated);
    }

    [[nodiscard]] std::vector<std::size_t> all_rows() const {
        std::vector<std::size_t> rows(waiting_.size());
        for (std::size_t n = 0; n < rows.size(); ++n) {
            rows[n] = n;
        }
        return rows;
    }

    // The rows whose key the table has, looked up by the server's own comparison of the
    // key with the row's value (as the row's UPDATE compares them), updated; the others
    // inserted. The number updated, or nothing when a step failed.
    std::optional<std::uint64_t> look_up_keyed() {
        const std::span<const std::size_t> keys = plan_.key_columns();
        std::vector<char> found(waiting_.size(), 0);
        const std::size_t per_lookup = rows_a_statement(keys.size() + 1);
        for (std::size_t at = 0; at < waiting_.size(); at += per_lookup) {
            const std::size_t rows = std::min(per_lookup, waiting_.size() - at);
            BoundStatement lookup{fmt::format("SELECT ql_s.ql_n FROM ({}) AS ql_s JOIN {} AS ql_t ON {}",
                                              rows_as_table(rows, keys, true), plan_.table_reference(), key_join_),
                                  {}};
            lookup.params.reserve(rows * (keys.size() + 1));
            for (std::size_t n = at; n < at + rows; ++n) {
                lookup.params.emplace_back(std::to_string(n));
                for (const std::size_t i : keys) {
                    lookup.params.push_back(waiting_[n].values[i]);
                }
            }
            auto hits = lent_.run_result(lookup, stop_);
            if (!hits) {
                return std::nullopt;
            }
            for (const records::RowView row : hits->rows) {
                const std::size_t n = number_of(row[0]);
                if (n < at || n >= at + rows || found[n] != 0) {
                    return std::nullopt;
                }
                found[n] = 1;
            }
        }
        std::vector<std::size_t> updated;
        std::vector<std::size_t> inserted;
        for (std::size_t n = 0; n < waiting_.size(); ++n) {
            (found[n] != 0 ? updated : inserted).push_back(n);
        }
        if (!update_keyed(updated) || !insert_keyed(inserted)) {
            return std::nullopt;
        }
        return updated.size();
    }

    // The rows (positions in the set) updated by their key; false unless each met exactly
    // its own row of the table.
    bool update_keyed(std::span<const std::size_t> which) {
        const std::size_t per_update = rows_a_statement(plan_.width());
        for (std::size_t at = 0; at < which.size(); at += per_update) {
            const std::size_t rows = std::min(per_update, which.size() - at);
            BoundStatement update{fmt::format("UPDATE {} AS ql_t JOIN ({}) AS ql_s ON {} SET {}",
                                              plan_.table_reference(), rows_as_table(rows, all_columns_, false),
                                              key_join_, assignments("ql_t.", "ql_s.")),
                                  {}};
            update.params.reserve(rows * plan_.width());
            for (std::size_t k = at; k < at + rows; ++k) {
                const auto& values = waiting_[which[k]].values;
                update.params.insert(update.params.end(), values.begin(), values.end());
            }
            // The rows found, counted: with a unique key, as many as the set's rows only
            // when each met its own.
            auto changed = run(update);
            if (!changed || *changed != rows) {
                return false;
            }
        }
        return true;
    }

    // The rows (positions in the set) inserted with every column, in file order.
    bool insert_keyed(std::span<const std::size_t> which) {
        const std::size_t per_insert = rows_a_statement(plan_.width());
        for (std::size_t at = 0; at < which.size(); at += per_insert) {
            const std::size_t rows = std::min(per_insert, which.size() - at);
            BoundStatement insert{keyed_values_sql(rows) + upsert_tail_, {}};
            insert.params.reserve(rows * plan_.width());
            for (std::size_t k = at; k < at + rows; ++k) {
                const auto& values = waiting_[which[k]].values;
                insert.params.insert(insert.params.end(), values.begin(), values.end());
            }
            if (!run(insert)) {
                return false;
            }
        }
        return true;
    }

    // One INSERT of `rows` rows with every column of the file, key included.
    [[nodiscard]] std::string keyed_values_sql(std::size_t rows) const {
        std::string sql = keyed_values_head_;
        for (std::size_t row = 0; row < rows; ++row) {
            sql.append(row == 0 ? "(" : ", (");
            for (std::size_t i = 0; i < plan_.width(); ++i) {
                sql.append(i == 0 ? "" : ", ").append(plan_.value_mark(i, 0));
            }
            sql.push_back(')');
        }
        return sql;
    }

    std::expected<bool, std::string> flush_keyed() {
        if (locked_batches_) {
            return insert_locked();
        }
        auto updated = lent_.is_mysql() ? keyed_set_mysql() : keyed_set_postgres();
        if (!updated) {
            return std::unexpected(std::move(updated.error()));
        }
        if (stop_.stop_requested()) {
            return broken("");
        }
        if (!*updated) {
            return run_singly(waiting_);
        }
        done_ += waiting_.size();
        summary.updated += **updated;
        summary.inserted += waiting_.size() - **updated;
        return true;
    }

    // The set through the temporary table: how many rows its UPDATE changed (the others
    // were inserted), or nothing when it was undone.
    std::expected<std::optional<std::uint64_t>, std::string> keyed_set_postgres() {
        db::PgConnection& pg = *lent_.postgres();
        if (copy_keyed_first_) {
            auto copied = copy_keyed_rows();
            if (!copied) {
                return std::unexpected(std::move(copied.error()));
            }
            if (*copied) {
                return std::optional<std::uint64_t>(0);
            }
            copy_keyed_first_ = false;
        }
        auto updated = keyed_set_through_table(pg);
        if (updated && *updated) {
            // A set none of whose keys were found: the next one may well be new rows too.
            copy_keyed_first_ = !keyed_direct_copy_sql_.empty() && **updated == 0;
        }
        return updated;
    }

    // Rows whose keys are all new go into the table by one COPY with their keys: with a
    // unique index over key columns, it takes them only when none meets a row (each
    // row's UPDATE would have found nothing, and its INSERT run). When it fails it left
    // nothing behind. Whether it went through.
    std::expected<bool, std::string> copy_keyed_rows() {
        copy_data_.clear();
        for (const WaitingRow& row : waiting_) {
            append_copy_row(copy_data_, row.values, all_columns_);
        }
        auto copied = lent_.postgres()->copy_from(keyed_direct_copy_sql_, copy_data_, stop_);
        if (!copied && (stop_.stop_requested() || !lent_.is_clean())) {
            return broken(db::error_text(copied.error()));
        }
        // Rows a BEFORE INSERT trigger skipped count as their INSERT would: run, storing nothing.
        return copied.has_value();
    }

    std::expected<std::optional<std::uint64_t>, std::string> keyed_set_through_table(db::PgConnection& pg) {
        if (auto begun = lent_.run_text("BEGIN", stop_); !begun) {
            return lent_.is_clean() ? std::expected<std::optional<std::uint64_t>, std::string>{std::nullopt}
                                    : broken(begun.error());
        }
        // The planner knows neither the temporary table's rows nor how far the table grew
        // during the import: it would read the whole table for every set. The key's index
        // finds the set's rows instead (for this transaction only).
        if (unique_key_ && !lent_.run_text("SELECT set_config('enable_hashjoin', 'off', true), "
                                           "set_config('enable_mergejoin', 'off', true)",
                                           stop_)) {
            return end_keyed_set(std::nullopt);
        }
        copy_data_.clear();
        for (std::size_t n = 0; n < waiting_.size(); ++n) {
            append_copy_row(copy_data_, waiting_[n].values, all_columns_, n);
        }
        std::optional<std::uint64_t> updated;
        if (auto copied = pg.copy_from(keyed_copy_sql_, copy_data_, stop_); copied && *copied == waiting_.size()) {
            updated = keyed_statements_postgres();
        }
        return end_keyed_set(updated);
    }

    // With the set's rows in the temporary table: no key twice, the rows whose key is
    // found updated, the others inserted in file order. The number updated, or nothing
    // when a step failed.
    std::optional<std::uint64_t> keyed_statements_postgres() {
        if (!unique_key_) {
            auto twice = lent_.run_text(keyed_twice_sql_, stop_);
            if (!twice || !twice->rows.empty()) {
                return std::nullopt;
            }
        }
        auto changed = lent_.run_text(keyed_update_sql_, stop_);
        if (!changed) {
            return std::nullopt;
        }
        std::vector<std::uint64_t> numbers;
        numbers.reserve(changed->rows.size());
        for (const records::RowView row : changed->rows) {
            numbers.push_back(number_of(row[0]));
        }
        std::sort(numbers.begin(), numbers.end());
        numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
        if (numbers.empty()) {
            return lent_.run_text(keyed_insert_sql_, stop_) ? std::optional<std::uint64_t>(0) : std::nullopt;
        }
        if (numbers.size() < waiting_.size()) {
            std::string list = "{";
            for (const std::uint64_t n : numbers) {
                fmt::format_to(std::back_inserter(list), "{}{}", list.size() > 1 ? "," : "", n);
            }
            list.push_back('}');
            if (!lent_.run_result(BoundStatement{keyed_insert_rest_sql_, {std::move(list)}}, stop_)) {
                return std::nullopt;
            }
        }
        return numbers.size();
    }

    // Commits a set that went through, rolls back one that did not.
    std::expected<std::optional<std::uint64_t>, std::string> end_keyed_set(std::optional<std::uint64_t> updated) {
        if (updated && lent_.run_text("COMMIT", stop_)) {
            return updated;
        }
        auto undone = undo();
        if (!undone) {
            return std::unexpected(std::move(undone.error()));
        }
        return std::nullopt;
    }

    LentConnection& lent_;
    const ImportPlan& plan_;
    std::span<const std::string> header_;
    const ImportOptions& options_;
    const std::stop_token& stop_;

    std::uint64_t done_ = 0;
    // SQLite: rows of the open transaction, for running them again if it is lost.
    bool in_one_transaction_ = false;
    std::vector<WaitingRow> since_commit_;
    std::vector<bool> row_updated_;
    std::size_t since_commit_bytes_ = 0;
    // PostgreSQL: sets are sent without waiting for each answer; copied when copy_.
    bool together_ = false;
    bool copy_ = false;
    // MariaDB/MySQL: sets of rows that only insert go as multi-row INSERTs.
    bool batches_ = false;
    // MariaDB/MySQL tables without transactions: multi-row INSERTs under a table lock.
    bool locked_batches_ = false;
    std::string lock_sql_;
    std::string count_sql_;
    std::optional<std::string> sql_mode_;  // the session's, when a set needs it stricter
    std::string upsert_tail_;  // " ON DUPLICATE KEY UPDATE …" of keyed rows, when they may go so
    std::vector<std::size_t> not_null_;  // outside strict mode: the NOT NULL columns of the file
    std::size_t alone_after_failure_ = 0;  // rows to send alone after the next failing row
    std::size_t alone_left_ = 0;
    // Keyed rows go as sets through the temporary table.
    bool keyed_ready_ = false;
    bool keyed_table_ = false;
    std::string keyed_copy_sql_;
    std::string keyed_values_head_;
    std::string key_join_;
    std::string keyed_twice_sql_;
    std::string keyed_update_sql_;
    std::string keyed_insert_sql_;
    std::string keyed_insert_rest_sql_;  // PostgreSQL: but the rows numbered in $1
    std::string keyed_direct_copy_sql_;  // PostgreSQL: into the table, keys included
    bool copy_keyed_first_ = false;      // the last set's keys were all new
    bool unique_key_ = false;            // a unique index holds the key columns alone
    KeyedWay last_way_ = KeyedWay::InsertAll;

    std::vector<std::size_t> all_columns_;  // 0 … width - 1

    std::vector<WaitingRow> waiting_;
    bool waiting_keyed_ = false;
    std::unordered_set<std::size_t> waiting_keys_;
    std::size_t waiting_bytes_ = 0;
    std::string copy_data_;
};

}  // namespace

std::expected<bool, std::string> execute_transfer_statements(const db::DbConnection& connection,
                                                             const ImportItem& item, std::stop_token stop) {
    return run_item(item, [&](const BoundStatement& statement) -> std::expected<std::uint64_t, std::string> {
        auto outcome =
            db::execute_query_params(std::nullopt, connection, statement.sql, statement.params, stop);
        if (!outcome) {
            return std::unexpected(db::error_text(outcome.error()));
        }
        return outcome->rows_affected;
    });
}

std::expected<ImportSummary, std::string> import_csv(const db::DbConnection& connection, const ImportFile& file,
                                                     std::string_view table_reference, std::stop_token stop,
                                                     const ImportOptions& options) {
    files::CsvReader reader(file.source(), false);
    auto header = reader.read_header();
    if (!header) {
        return std::unexpected(header.error().starts_with("Failed to read file: ")
                                   ? header.error()
                                   : files::csv_parse_error_text(header.error()));
    }
    auto lent = LentConnection::acquire(connection, stop);
    if (!lent) {
        return std::unexpected(std::move(lent.error()));
    }
    auto columns = table_columns_of(*lent, table_reference, stop);
    if (!columns) {
        return std::unexpected(std::move(columns.error()));
    }
    auto names = resolve_import_header(*header, *columns);
    if (!names) {
        return std::unexpected(std::move(names.error()));
    }
    const DbType engine = connection.db_type();
    std::optional<std::span<const std::string>> primary_key;
    if (options.primary_key) {
        primary_key = *options.primary_key;
    }
    const ImportPlan plan(table_reference, *names, sql::identifier_quotes(engine), engine, *columns, primary_key);
    ImportRun run(*lent, plan, *names, options, stop);
    struct Closer {
        ImportRun& run;
        ~Closer() { run.close(); }
    } const closer{run};
    if (auto prepared = run.prepare(); !prepared) {
        return std::unexpected(std::move(prepared.error()));
    }
    RowFeed feed(reader, plan);
    for (;;) {
        auto batch = feed.next();
        if (!batch) {
            return std::unexpected(std::move(batch.error()));
        }
        if (batch->empty()) {
            break;
        }
        for (WaitingRow& row : *batch) {
            if (stop.stop_requested()) {
                return std::unexpected(std::string(CANCELLED));
            }
            auto go_on = run.add(std::move(row));
            if (!go_on) {
                return std::unexpected(std::move(go_on.error()));
            }
            if (!*go_on) {
                return std::move(run.summary);
            }
        }
    }
    if (auto go_on = run.finish(); !go_on) {
        return std::unexpected(std::move(go_on.error()));
    }
    return std::move(run.summary);
}

std::expected<ImportSummary, std::string> import_csv_file(
    const db::DbConnection& connection, const std::filesystem::path& path, std::string_view table_reference,
    std::stop_token stop, const std::function<bool(const std::string&)>& keep_going) {
    auto file = ImportFile::open(path);
    if (!file) {
        return std::unexpected(import_file_error_text(file.error()));
    }
    ImportOptions options;
    if (keep_going) {
        options.on_error = [&](std::uint64_t line, const std::string& error) {
            return keep_going(fmt::format("Row {}: {}", line, error));
        };
    }
    return import_csv(connection, *file, table_reference, std::move(stop), options);
}

}  // namespace ql::engine::services
