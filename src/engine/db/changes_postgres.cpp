#include "engine/db/changes_postgres.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/marks.hpp"
#include "engine/sql/binary_values.hpp"
#include "engine/sql/quoting.hpp"

namespace ql::engine::db {

namespace {

using ChangeOutcomes = std::vector<std::expected<std::uint64_t, DbError>>;

// Shorter runs gain too little over their own statements to pay for the save point and
// the look-ups around the one statement.
constexpr std::size_t MIN_RUN = 8;
// The most updates, and bytes of values, one statement takes: far below the server's
// limits on one parameter.
constexpr std::size_t MAX_RUN = 10'000;
constexpr std::size_t MAX_RUN_BYTES = std::size_t{64} << 20U;

constexpr const char* SAVEPOINT = "SAVEPOINT ql_update_run";
constexpr const char* ROLLBACK_TO_SAVEPOINT = "ROLLBACK TO SAVEPOINT ql_update_run";
constexpr const char* RELEASE_SAVEPOINT = "RELEASE SAVEPOINT ql_update_run";

// What one statement for many rows would do differently on a table: rules and statement
// triggers (once instead of once per row), transition tables (all rows instead of one),
// and constraints checked as rows change, whose outcome would then depend on the order
// the server takes the rows in rather than the order of the set. Children, partitions
// and views are left alone: what is true of them is not seen from the table named.
// One row per column that is part of a unique index or a foreign key (either side).
std::string table_facts_query() {
    return fmt::format(
        "SELECT c.relkind = 'r' AND NOT c.relhassubclass AND ({}) = 0 "
        "AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_trigger g WHERE g.tgrelid = c.oid "
        "AND (g.tgnewtable IS NOT NULL OR g.tgoldtable IS NOT NULL)) "
        "AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint k WHERE k.conrelid = c.oid AND k.contype = 'x') "
        "AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_index i WHERE i.indrelid = c.oid AND i.indisunique "
        "AND (i.indexprs IS NOT NULL OR i.indpred IS NOT NULL)), a.attname "
        "FROM pg_catalog.pg_class c LEFT JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 "
        "AND NOT a.attisdropped AND (EXISTS (SELECT 1 FROM pg_catalog.pg_index i WHERE i.indrelid = c.oid "
        "AND i.indisunique AND a.attnum = ANY (i.indkey)) OR EXISTS (SELECT 1 FROM pg_catalog.pg_constraint k "
        "WHERE k.contype = 'f' AND ((k.conrelid = c.oid AND a.attnum = ANY (k.conkey)) "
        "OR (k.confrelid = c.oid AND a.attnum = ANY (k.confkey))))) "
        "WHERE c.oid = $1::regclass",
        postgres_statement_effects_query(PgRowEvent::Update));
}

struct TableFacts {
    bool fit = false;
    std::set<std::string, std::less<>> constrained;

    [[nodiscard]] bool takes(const sql::UpdateShape& shape) const {
        return fit && std::none_of(shape.set.begin(), shape.set.end(), [this](const sql::UpdateShape::Term& term) {
                   return constrained.contains(term.column);
               });
    }
};

// The array type of a parameter's type and the delimiter of its array texts.
struct ArrayType {
    records::PgOid oid = 0;
    char delimiter = ',';
};

std::string run_sql(const sql::UpdateShape& shape) {
    std::size_t param = 0;
    const auto next_value = [&param](const sql::UpdateShape::Term& term) {
        const std::string name = fmt::format("d.p{}", ++param);
        return term.binary ? sql::binary_placeholder(config::DbType::Postgres, name) : name;
    };
    std::string out = "WITH changed AS (UPDATE ";
    out += shape.table;
    out += " AS t SET ";
    for (std::size_t i = 0; i < shape.set.size(); ++i) {
        out += i > 0 ? ", " : "";
        out += sql::quote_identifier(shape.set[i].column, config::DbType::Postgres);
        out += " = ";
        out += next_value(shape.set[i]);
    }
    std::string where;
    for (std::size_t i = 0; i < shape.keys.size(); ++i) {
        where += i > 0 ? " AND t." : "t.";
        where += sql::quote_identifier(shape.keys[i].column, config::DbType::Postgres);
        where += " = ";
        where += next_value(shape.keys[i]);
    }
    const std::size_t count = shape.set.size() + shape.keys.size();
    std::string arrays;
    std::string names;
    for (std::size_t i = 1; i <= count; ++i) {
        arrays += fmt::format("{}${}", i > 1 ? ", " : "", i);
        names += fmt::format("p{}, ", i);
    }
    out += fmt::format(" FROM unnest({}) WITH ORDINALITY AS d({}ord) WHERE {} RETURNING d.ord) ", arrays, names,
                       where);
    out += "SELECT count(*), count(DISTINCT ord) FROM changed";
    return out;
}

class ChangeSetSender {
public:
    ChangeSetSender(PgConnection& conn, std::span<const ChangeStatement> statements,
                    std::span<const std::optional<std::uint64_t>> expected_rows, const std::stop_token& stop)
        : conn_(conn), statements_(statements), expected_rows_(expected_rows), stop_(stop) {}

    std::expected<ChangeOutcomes, DbError> run() {
        std::size_t plain_from = 0;
        std::size_t at = 0;
        while (at < statements_.size()) {
            const std::size_t length = run_length(at);
            if (length < MIN_RUN || known_unfit(at)) {
                at += std::max<std::size_t>(length, 1);
                continue;
            }
            auto flushed = send_plain(plain_from, at);
            if (!flushed) {
                return std::unexpected(std::move(flushed.error()));
            }
            if (!*flushed) {
                return std::move(outcomes_);
            }
            auto sent = send_run(at, length);
            if (!sent) {
                return std::unexpected(std::move(sent.error()));
            }
            if (*sent) {
                outcomes_.insert(outcomes_.end(), length, std::uint64_t{1});
                plain_from = at + length;
            } else {
                // Undone: the run goes as its own statements, with those after it.
                plain_from = at;
            }
            at += length;
        }
        if (auto flushed = send_plain(plain_from, statements_.size()); !flushed) {
            return std::unexpected(std::move(flushed.error()));
        }
        return std::move(outcomes_);
    }

private:
    // The update statement `i` is, when it may be part of a run.
    [[nodiscard]] const sql::BoundStatement* run_member(std::size_t i) const {
        const auto* bound = std::get_if<sql::BoundStatement>(&statements_[i]);
        if (bound == nullptr || !bound->update_shape || i >= expected_rows_.size() ||
            expected_rows_[i] != std::uint64_t{1}) {
            return nullptr;
        }
        const sql::UpdateShape& shape = *bound->update_shape;
        if (shape.null_key || shape.keys.empty() || shape.set.empty() ||
            shape.set.size() + shape.keys.size() != bound->params.size()) {
            return nullptr;
        }
        return bound;
    }

    // How many statements from `begin` form one run (of one text and shape), 0 when
    // that statement cannot start one.
    [[nodiscard]] std::size_t run_length(std::size_t begin) const {
        const sql::BoundStatement* first = run_member(begin);
        if (first == nullptr) {
            return 0;
        }
        std::size_t bytes = 0;
        std::size_t end = begin;
        while (end < statements_.size() && end - begin < MAX_RUN) {
            const sql::BoundStatement* next = run_member(end);
            if (next == nullptr || next->sql != first->sql || next->params.size() != first->params.size() ||
                *next->update_shape != *first->update_shape) {
                break;
            }
            std::size_t size = next->params.size();
            for (const auto& param : next->params) {
                size += param ? param->size() : 0;
            }
            if (end > begin && bytes + size > MAX_RUN_BYTES) {
                break;
            }
            bytes += size;
            ++end;
        }
        return end - begin;
    }

    [[nodiscard]] const sql::UpdateShape& shape_at(std::size_t i) const {
        return *std::get<sql::BoundStatement>(statements_[i]).update_shape;
    }

    [[nodiscard]] bool known_unfit(std::size_t i) const {
        const auto found = tables_.find(shape_at(i).table);
        return found != tables_.end() && !found->second.takes(shape_at(i));
    }

    // Sends statements [begin, end) as they are. False when one of them failed or missed
    // its count: the set stops there.
    std::expected<bool, DbError> send_plain(std::size_t begin, std::size_t end) {
        if (begin == end) {
            return true;
        }
        auto ran = conn_.execute_pipelined(postgres_pipeline_of(statements_.subspan(begin, end - begin)), stop_);
        if (!ran) {
            return std::unexpected(std::move(ran.error()));
        }
        for (std::size_t i = 0; i < ran->size(); ++i) {
            auto& outcome = (*ran)[i];
            const bool passed = outcome && row_count_passes(begin + i, *outcome, expected_rows_);
            outcomes_.push_back(std::move(outcome));
            if (!passed) {
                return false;
            }
        }
        return true;
    }

    // A failure of one of the sender's own statements: the connection's when it left the
    // connection unusable, else nothing (the server refused; the save point undoes it).
    [[nodiscard]] std::optional<DbError> outer(DbError error) const {
        if (conn_.is_clean()) {
            return std::nullopt;
        }
        return error;
    }

    // The run [begin, begin + count) as one statement inside a save point: true when every
    // update of it touched exactly its own row, false when the run was undone (or never
    // sent) and must go as its own statements.
    std::expected<bool, DbError> send_run(std::size_t begin, std::size_t count) {
        if (auto set = conn_.execute(SAVEPOINT, std::nullopt, stop_); !set) {
            return std::unexpected(std::move(set.error()));
        }
        auto landed = run_as_one(begin, count);
        if (!landed) {
            return std::unexpected(std::move(landed.error()));
        }
        if (!*landed) {
            if (auto undone = conn_.execute(ROLLBACK_TO_SAVEPOINT, std::nullopt, stop_); !undone) {
                return std::unexpected(std::move(undone.error()));
            }
        }
        if (auto released = conn_.execute(RELEASE_SAVEPOINT, std::nullopt, stop_); !released) {
            return std::unexpected(std::move(released.error()));
        }
        return *landed;
    }

    std::expected<bool, DbError> run_as_one(std::size_t begin, std::size_t count) {
        const auto& first = std::get<sql::BoundStatement>(statements_[begin]);
        const sql::UpdateShape& shape = *first.update_shape;
        auto facts = facts_of(shape.table);
        if (!facts) {
            return std::unexpected(std::move(facts.error()));
        }
        if (*facts == nullptr || !(*facts)->takes(shape)) {
            return false;
        }
        // The server types the arrays as it types the one-row statement's parameters, so no
        // type name is written (domains, enums, search paths and all).
        auto types = conn_.describe_params(first.sql, stop_);
        if (!types) {
            if (auto broken = outer(std::move(types.error()))) {
                return std::unexpected(std::move(*broken));
            }
            return false;
        }
        if (types->size() != first.params.size()) {
            return false;
        }
        auto arrays = array_types(*types);
        if (!arrays) {
            return std::unexpected(std::move(arrays.error()));
        }
        if (arrays->empty()) {
            return false;
        }
        std::vector<std::optional<std::string>> params;
        params.reserve(first.params.size());
        for (std::size_t p = 0; p < first.params.size(); ++p) {
            auto text = array_text(begin, count, p, (*arrays)[p].delimiter);
            if (!text) {
                return false;
            }
            params.emplace_back(std::move(*text));
        }
        std::vector<records::PgOid> array_oids;
        array_oids.reserve(arrays->size());
        for (const ArrayType& array : *arrays) {
            array_oids.push_back(array.oid);
        }
        auto done = conn_.execute_typed(run_sql(shape), params, array_oids, stop_);
        if (!done) {
            if (auto broken = outer(std::move(done.error()))) {
                return std::unexpected(std::move(*broken));
            }
            return false;
        }
        // Each update's ordinal came back once: each touched exactly one row, and no row
        // was meant by two of them.
        const std::string all = std::to_string(count);
        return done->rows.size() == 1 && done->rows[0].size() == 2 && done->rows[0][0] == all &&
               done->rows[0][1] == all;
    }

    // Parameter `p` of the run's updates as one array text; nothing for a value no array
    // text can carry (a NUL byte).
    [[nodiscard]] std::optional<std::string> array_text(std::size_t begin, std::size_t count, std::size_t p,
                                                        char delimiter) const {
        std::string text = "{";
        for (std::size_t i = begin; i < begin + count; ++i) {
            if (i > begin) {
                text += delimiter;
            }
            const auto& value = std::get<sql::BoundStatement>(statements_[i]).params[p];
            if (!value) {
                text += "NULL";
                continue;
            }
            if (value->find('\0') != std::string::npos) {
                return std::nullopt;
            }
            // Quoted whole, so that spaces, braces, delimiters and the word NULL stay text.
            text += '"';
            for (const char c : *value) {
                if (c == '"' || c == '\\') {
                    text += '\\';
                }
                text += c;
            }
            text += '"';
        }
        text += '}';
        return text;
    }

    // The table's facts, asked once per set; nothing when the server could not tell.
    std::expected<const TableFacts*, DbError> facts_of(const std::string& table) {
        if (const auto found = tables_.find(table); found != tables_.end()) {
            return &found->second;
        }
        const std::vector<std::optional<std::string>> params{table};
        auto found = conn_.execute_params(table_facts_query(), params, std::nullopt, stop_);
        if (!found) {
            if (auto broken = outer(std::move(found.error()))) {
                return std::unexpected(std::move(*broken));
            }
            // Asked again in the next run's save point would fail the same way.
            tables_.emplace(table, TableFacts{});
            return nullptr;
        }
        TableFacts facts;
        facts.fit = !found->rows.empty() && found->rows[0][0] == "true";
        for (const records::RowView row : found->rows) {
            if (!records::is_null_mark(row[1])) {
                facts.constrained.emplace(row[1]);
            }
        }
        return &tables_.emplace(table, std::move(facts)).first->second;
    }

    // The array type of each of `types`, in order; empty when one has none (an array
    // type itself) or the server could not tell.
    std::expected<std::vector<ArrayType>, DbError> array_types(const std::vector<records::PgOid>& types) {
        std::string unknown;
        for (const records::PgOid type : types) {
            if (!arrays_.contains(type)) {
                unknown += fmt::format("{}{}", unknown.empty() ? "" : ",", type);
            }
        }
        if (!unknown.empty()) {
            const std::vector<std::optional<std::string>> params{"{" + unknown + "}"};
            auto found = conn_.execute_params(
                "SELECT oid, typarray, typdelim FROM pg_catalog.pg_type WHERE oid = ANY ($1::pg_catalog.oid[])",
                params, std::nullopt, stop_);
            if (!found) {
                if (auto broken = outer(std::move(found.error()))) {
                    return std::unexpected(std::move(*broken));
                }
                return std::vector<ArrayType>{};
            }
            for (const records::RowView row : found->rows) {
                ArrayType array;
                const std::string oid(row[0]);
                const std::string array_oid(row[1]);
                array.oid = static_cast<records::PgOid>(std::strtoul(array_oid.c_str(), nullptr, 10));
                array.delimiter = row[2].size() == 1 ? row[2][0] : '\0';
                arrays_[static_cast<records::PgOid>(std::strtoul(oid.c_str(), nullptr, 10))] = array;
            }
        }
        std::vector<ArrayType> out;
        out.reserve(types.size());
        for (const records::PgOid type : types) {
            const auto found = arrays_.find(type);
            if (found == arrays_.end() || found->second.oid == 0 || found->second.delimiter == '\0' ||
                found->second.delimiter == '"' || found->second.delimiter == '\\') {
                return std::vector<ArrayType>{};
            }
            out.push_back(found->second);
        }
        return out;
    }

    PgConnection& conn_;
    std::span<const ChangeStatement> statements_;
    std::span<const std::optional<std::uint64_t>> expected_rows_;
    const std::stop_token& stop_;
    ChangeOutcomes outcomes_;
    std::map<std::string, TableFacts, std::less<>> tables_;
    std::map<records::PgOid, ArrayType> arrays_;
};

}  // namespace

std::vector<PgPipelineStatement> postgres_pipeline_of(std::span<const ChangeStatement> statements) {
    std::vector<PgPipelineStatement> batch;
    batch.reserve(statements.size());
    for (const ChangeStatement& statement : statements) {
        if (const auto* bound = std::get_if<sql::BoundStatement>(&statement)) {
            batch.push_back({bound->sql, bound->params});
        } else {
            batch.push_back({std::get<std::string>(statement), {}});
        }
    }
    return batch;
}

std::expected<std::vector<std::expected<std::uint64_t, DbError>>, DbError> run_postgres_change_set(
    PgConnection& conn, std::span<const ChangeStatement> statements,
    std::span<const std::optional<std::uint64_t>> expected_rows, const std::stop_token& stop) {
    return ChangeSetSender(conn, statements, expected_rows, stop).run();
}

}  // namespace ql::engine::db
