/*
 * Runs the table work of the window on SQL connections: pages, counts, lookups, DDL text,
 * submitted edits, and the start and end of manual transactions. A JobConnection holds either a
 * shared connection or a manual transaction; read_on and catalogue_of hide the difference from the
 * reading jobs. Edits take two paths: apply_row_changes on a shared connection, or
 * submit_in_transaction, whose save point lets a failed submit be undone without losing the
 * earlier work of the transaction. Job bodies move their arguments in and let go of the connection
 * before they return their event.
 */
#include "gui/worker/table_data_jobs.hpp"

#include "engine/db/changes.hpp"
#include "engine/db/structure.hpp"
#include "engine/ops/schema.hpp"
#include "engine/sql/builders.hpp"
#include "engine/sql/quoting.hpp"
#include "engine/services/table_cache.hpp"
#include "engine/sql/statements.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <span>
#include <vector>

namespace ql::gui::worker {

namespace {

using engine::config::DbType;
using engine::db::DbConnection;
using engine::ops::ManualTransaction;
using engine::records::QueryResult;

[[nodiscard]] bool is_nosql(DbType type) { return type == DbType::MongoDB || type == DbType::Redis; }
// Azure takes the SQL Server path wherever the dialects are told apart here.
[[nodiscard]] bool is_sqlserver(DbType type) { return type == DbType::SQLServer || type == DbType::Azure; }

[[nodiscard]] std::string sql_unavailable(DbType type) {
    return fmt::format("Opération SQL indisponible pour {}", type);
}

// A manual transaction has no type of its own; its connection is asked instead.
[[nodiscard]] DbType job_db_type(const JobConnection& connection) {
    return std::visit([](const auto& handle) -> DbType {
        using T = std::decay_t<decltype(handle)>;
        if constexpr (std::is_same_v<T, std::shared_ptr<DbConnection>>) {
            return handle->db_type();
        } else {
            return handle->connection().db_type();
        }
    }, connection);
}

// A read on the job's connection: as it is in automatic mode; under the manual
// transaction's lock, within a savepoint, in manual mode.
[[nodiscard]] std::expected<QueryResult, std::string> read_on(const JobConnection& connection,
                                                             const engine::ops::TransactionRead& read,
                                                             std::stop_token stop) {
    if (const auto* shared = std::get_if<std::shared_ptr<DbConnection>>(&connection)) {
        return read(**shared, stop);
    }
    return engine::ops::read_in_transaction(*std::get<std::shared_ptr<ManualTransaction>>(connection), read, stop);
}

// The connection that answers catalogue questions: the shared one in both modes.
[[nodiscard]] const DbConnection& catalogue_of(const JobConnection& connection) {
    if (const auto* shared = std::get_if<std::shared_ptr<DbConnection>>(&connection)) {
        return **shared;
    }
    return std::get<std::shared_ptr<ManualTransaction>>(connection)->lookup_connection();
}

[[nodiscard]] std::expected<QueryResult, std::string> open_table_on(
    const JobConnection& connection, const std::string& select, const std::string& table, std::stop_token stop,
    std::span<const std::optional<std::string>> params = {}) {
    // Checks run from cheapest to dearest: the type, then the shape of the statement, and only
    // then the connection, whose lock a manual transaction may make the job wait for.
    const DbType type = job_db_type(connection);
    if (is_nosql(type)) {
        return std::unexpected(sql_unavailable(type));
    }
    // A filter or sort typed by the user is part of this text. Something like "id > 1; DELETE FROM
    // t" makes two statements and is refused before anything is sent.
    if (auto single = single_statement(select, type); !single) {
        return std::unexpected(std::move(single.error()));
    }
    // Rows and catalogue may come from two connections. In manual mode the rows are read inside
    // the transaction and show its uncommitted changes, while questions about the table go to the
    // lookup connection.
    const DbConnection& catalogue = catalogue_of(connection);
    return read_on(
        connection,
        [&](const DbConnection& run_on, std::stop_token s) {
            // Everything is captured by reference, so this callable must not be kept beyond the
            // call to read_on.
            return engine::ops::open_table(select, table, run_on, catalogue, s, params);
        },
        stop);
}

// The error text cut at control characters, on one line.
[[nodiscard]] std::string one_line(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    const auto piece = [&](std::size_t end) {
        std::string_view part = text.substr(start, end - start);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) {
            part.remove_prefix(1);
        }
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) {
            part.remove_suffix(1);
        }
        // Empty pieces are dropped, so a run of control characters such as "\r\n" gives one space
        // and not two.
        if (!part.empty()) {
            if (!out.empty()) {
                out += ' ';
            }
            out += part;
        }
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Without the unsigned conversion, bytes from 0x80 up could be negative where char is
        // signed, and accented letters in UTF-8 would be cut as control characters.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            piece(i);
            start = i + 1;
        }
    }
    // The last piece has no control character after it and must be added by hand.
    piece(text.size());
    return out;
}

[[nodiscard]] std::string quoted_list(const std::vector<std::string>& names, DbType type) {
    return engine::ops::quote_column_list(engine::sql::identifier_quotes(type), names);
}

// What PostgreSQL's catalogue says beyond the structure: each column's default, identity
// and generation, and every CHECK and foreign key constraint as the server writes it
// (with its ON DELETE / ON UPDATE actions).
struct CatalogueExtras {
    std::map<std::string, std::string> column_clauses;  // column -> " DEFAULT …" and the like
    std::map<std::string, std::string> foreign_keys;    // name -> whole definition (PostgreSQL)
    std::map<std::string, std::string> key_actions;     // name -> " ON DELETE …" (SQL Server)
    // Each definition here includes the word CHECK, so the text can follow the constraint name as
    // it is.
    std::vector<std::pair<std::string, std::string>> checks;
};

// Two queries, one for columns and one for constraints. If either fails the whole call fails, so
// the caller never works with half of the extras.
[[nodiscard]] std::expected<CatalogueExtras, std::string> postgres_extras(const DbConnection& connection,
                                                                          std::string_view table,
                                                                          std::stop_token stop) {
    // The name is bound already quoted, because the regclass cast parses it as SQL would: an
    // unquoted mixed-case name would be folded to lower case and not found.
    const std::vector<std::optional<std::string>> params{engine::ops::quote_table_reference(table, DbType::Postgres)};
    // attnum > 0 leaves out the system columns, and dropped columns have to be filtered since
    // their rows stay in pg_attribute. The left join keeps columns that have no default.
    auto columns = engine::db::execute_query_params(
        std::nullopt, connection,
        "SELECT a.attname, pg_get_expr(d.adbin, d.adrelid), a.attidentity::text, a.attgenerated::text "
        "FROM pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
        "WHERE a.attrelid = $1::regclass AND a.attnum > 0 AND NOT a.attisdropped",
        params, stop);
    if (!columns) {
        return std::unexpected(columns.error().text);
    }
    CatalogueExtras extras;
    for (const auto row : columns->rows) {
        const std::string_view expr = row[1];
        const std::string_view identity = row[2];
        const std::string_view generated = row[3];
        std::string clause;
        // The order of the tests matters. A generated column keeps its expression in the same
        // place as a default, so "s" must be tested first: "a * b" then gives GENERATED ALWAYS AS
        // (a * b) STORED and not DEFAULT a * b.
        if (identity == "a" || identity == "d") {
            clause = identity == "a" ? " GENERATED ALWAYS AS IDENTITY" : " GENERATED BY DEFAULT AS IDENTITY";
        } else if (!engine::records::is_null_mark(expr) && generated == "s") {
            clause = fmt::format(" GENERATED ALWAYS AS ({}) STORED", expr);
        } else if (!engine::records::is_null_mark(expr)) {
            clause = fmt::format(" DEFAULT {}", expr);
        }
        // Only columns with something to add get an entry; the caller takes a missing one as no
        // clause.
        if (!clause.empty()) {
            extras.column_clauses.emplace(std::string(row[0]), std::move(clause));
        }
    }
    // Limited to CHECK and foreign keys, because the primary key and the indexes are taken from
    // the table structure.
    auto constraints = engine::db::execute_query_params(
        std::nullopt, connection,
        "SELECT conname, contype::text, pg_get_constraintdef(oid) FROM pg_constraint "
        "WHERE conrelid = $1::regclass AND contype IN ('c', 'f') ORDER BY conname",
        params, stop);
    if (!constraints) {
        return std::unexpected(constraints.error().text);
    }
    for (const auto row : constraints->rows) {
        if (row[1] == "f") {
            // pg_get_constraintdef returns the complete clause, referential actions included, so
            // key_actions stays empty for PostgreSQL.
            extras.foreign_keys.emplace(std::string(row[0]), std::string(row[2]));
        } else {
            extras.checks.emplace_back(std::string(row[0]), std::string(row[2]));
        }
    }
    return extras;
}

// SQL Server's: each column's default and identity, the CHECK constraints and the
// foreign keys' referential actions, in one request with the names bound.
[[nodiscard]] std::expected<CatalogueExtras, std::string> sqlserver_extras(const DbConnection& connection,
                                                                           std::string_view table,
                                                                           std::stop_token stop) {
    // Schema and table are bound as two parameters; a name without a schema binds a null first.
    const auto name = engine::sql::split_qualified_name(table);
    const std::vector<std::optional<std::string>> params{name.schema, std::string(name.name)};
    auto rows = engine::db::execute_query_params(std::nullopt, connection, SQLSERVER_DDL_EXTRAS_SQL, params, stop);
    if (!rows) {
        return std::unexpected(rows.error().text);
    }
    CatalogueExtras extras;
    // A null and an empty cell both mean that there is nothing to write.
    const auto present = [](std::string_view cell) {
        return !engine::records::is_null_mark(cell) && !cell.empty();
    };
    // The catalogue spells actions with underscores while the statement needs spaces: SET_NULL
    // becomes SET NULL.
    const auto action = [](std::string_view desc) {
        std::string words(desc);
        std::ranges::replace(words, '_', ' ');
        return words;
    };
    for (const auto row : rows->rows) {
        // The first cell tells how to read the others. For "c" they are the default, then the
        // identity's seed and increment; for "k" the CHECK expression; for "f" the delete and
        // update actions.
        const std::string_view kind = row[0];
        std::string item(row[1]);
        if (kind == "c") {
            std::string clause;
            // The identity needs both of its numbers, as in IDENTITY(1, 1); with only one of them
            // the clause is left out.
            if (present(row[3]) && present(row[4])) {
                clause += fmt::format(" IDENTITY({}, {})", row[3], row[4]);
            }
            if (present(row[2])) {
                clause += fmt::format(" DEFAULT {}", row[2]);
            }
            if (!clause.empty()) {
                extras.column_clauses.emplace(std::move(item), std::move(clause));
            }
        } else if (kind == "k") {
            // The keyword is added here because the cell holds only the expression, unlike
            // PostgreSQL's ready-made definition.
            extras.checks.emplace_back(std::move(item), fmt::format("CHECK {}", row[2]));
        } else if (kind == "f") {
            std::string actions;
            // NO ACTION is what the server does by default, so it isn't written. CASCADE on delete
            // with NO_ACTION on update gives just " ON DELETE CASCADE".
            if (present(row[2]) && row[2] != "NO_ACTION") {
                actions += " ON DELETE " + action(row[2]);
            }
            if (present(row[3]) && row[3] != "NO_ACTION") {
                actions += " ON UPDATE " + action(row[3]);
            }
            if (!actions.empty()) {
                extras.key_actions.emplace(std::move(item), std::move(actions));
            }
        }
    }
    return extras;
}

// Rebuilds the statement from the structure for servers that aren't asked for a stored text.
// Columns come first, then the primary key, foreign keys and checks inside the parentheses; the
// other indexes follow as statements of their own.
[[nodiscard]] std::expected<std::string, std::string> assembled_ddl(const DbConnection& connection,
                                                                    std::string_view table, std::stop_token stop) {
    const DbType type = connection.db_type();
    // The cache is made for this call, so the structure isn't taken from one the window already
    // holds.
    auto structure = engine::services::table_structure(connection, engine::services::new_table_cache(), table, stop);
    if (!structure) {
        return std::unexpected(std::move(structure.error()));
    }
    // An empty column list is taken to mean that the table doesn't exist.
    if (structure->columns.empty()) {
        return std::unexpected(fmt::format("table {} not found", table));
    }
    // Extras are a bonus: if reading them fails, the text is still built without them and the
    // error becomes a note at its end. Other database types get neither extras nor a note.
    std::optional<CatalogueExtras> extras;
    std::optional<std::string> extras_error;
    if (type == DbType::Postgres || is_sqlserver(type)) {
        auto read = type == DbType::Postgres ? postgres_extras(connection, table, stop)
                                             : sqlserver_extras(connection, table, stop);
        if (read) {
            extras = std::move(*read);
        } else {
            extras_error = std::move(read.error());
        }
    }
    const auto q = [type](std::string_view name) { return engine::sql::quote_identifier(name, type); };
    const std::string quoted_table = engine::ops::quote_table_reference(table, type);
    std::vector<std::string> lines;
    for (const auto& column : structure->columns) {
        std::string line = fmt::format("  {} {}", q(column.name), column.type_name);
        if (extras) {
            // The clause goes between the type and NOT NULL, as in: "id" integer GENERATED ALWAYS
            // AS IDENTITY NOT NULL.
            if (const auto it = extras->column_clauses.find(column.name); it != extras->column_clauses.end()) {
                line += it->second;
            }
        }
        if (!column.nullable) {
            line += " NOT NULL";
        }
        lines.push_back(std::move(line));
    }
    // The primary index is preferred because it keeps the order of the key: a key on (b, a) stays
    // (b, a). The flags on the columns, used only when no such index is listed, can give no more
    // than the order of the table.
    std::vector<std::string> key;
    for (const auto& index : structure->indexes) {
        if (index.primary) {
            key = index.columns;
            break;
        }
    }
    if (key.empty()) {
        for (const auto& column : structure->columns) {
            if (column.is_primary_key) {
                key.push_back(column.name);
            }
        }
    }
    if (!key.empty()) {
        lines.push_back(fmt::format("  PRIMARY KEY ({})", quoted_list(key, type)));
    }
    for (const auto& fk : structure->foreign_keys) {
        if (extras) {
            // The server's own definition wins when there is one. SQL Server fills only
            // key_actions, so its keys are put together below with the actions added at the end.
            if (const auto it = extras->foreign_keys.find(fk.name); it != extras->foreign_keys.end()) {
                lines.push_back(fmt::format("  CONSTRAINT {} {}", q(fk.name), it->second));
                continue;
            }
        }
        std::string actions;
        if (extras) {
            if (const auto it = extras->key_actions.find(fk.name); it != extras->key_actions.end()) {
                actions = it->second;
            }
        }
        lines.push_back(fmt::format("  CONSTRAINT {} FOREIGN KEY ({}) REFERENCES {} ({}){}", q(fk.name),
                                    quoted_list(fk.columns, type),
                                    engine::ops::quote_table_reference(fk.referenced_table, type),
                                    quoted_list(fk.referenced_columns, type), actions));
    }
    if (extras) {
        for (const auto& [name, definition] : extras->checks) {
            lines.push_back(fmt::format("  CONSTRAINT {} {}", q(name), definition));
        }
    }
    std::vector<std::string> statements;
    statements.push_back(fmt::format("CREATE TABLE {} (\n{}\n)", quoted_table, fmt::join(lines, ",\n")));
    for (const auto& index : structure->indexes) {
        // The primary index is already written as PRIMARY KEY inside the table.
        if (!index.primary) {
            statements.push_back(fmt::format("CREATE {}INDEX {} ON {} ({})", index.unique ? "UNIQUE " : "",
                                             q(index.name), quoted_table, quoted_list(index.columns, type)));
        }
    }
    // The separator ends every statement but the last, whose semicolon comes from the format.
    std::string text = fmt::format("{};", fmt::join(statements, ";\n\n"));
    // These parts may be absent without the whole text failing. Each one is reported in an SQL
    // comment, so the reader knows that the text is incomplete and the text remains SQL.
    const std::pair<const char*, const std::optional<std::string>*> missing[] = {
        {"Index", &structure->indexes_error},
        {"Clés étrangères", &structure->foreign_keys_error},
        {"Valeurs par défaut et contraintes CHECK", &extras_error},
    };
    for (const auto& [label, error] : missing) {
        if (*error) {
            text += fmt::format("\n-- {} non disponibles sur ce serveur : {}", label, one_line(**error));
        }
    }
    return text;
}

// Both submit paths call this before anything is sent, since counts are matched to statements by
// position.
[[nodiscard]] std::expected<void, std::string> equal_lists(const engine::db::ChangeStatements& changes) {
    // Each statement goes with its own expected count; a set that does not pair up is a
    // fault upstream, and running part of it would apply edits nobody checked.
    if (changes.statements.size() != changes.expected_rows.size()) {
        return std::unexpected(fmt::format("Modifications incohérentes : {} instructions pour {} comptes attendus",
                                           changes.statements.size(), changes.expected_rows.size()));
    }
    return {};
}

}  // namespace

// Reads the first cell of the first row as an unsigned number. Blanks around it and one leading
// plus are accepted, so " +42 " gives 42; an empty text, "-1" and "4.2" are errors.
std::expected<std::uint64_t, std::string> read_row_count(const QueryResult& result) {
    if (result.rows.empty() || result.rows[0].size() == 0) {
        return std::unexpected(std::string("COUNT returned no rows"));
    }
    // The cell is kept untouched for the error message while text shrinks.
    const std::string_view cell = result.rows[0][0];
    std::string_view text = cell;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    const auto bad = [&] {
        return std::unexpected(fmt::format("COUNT returned a non-numeric value: {}", cell));
    };
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return bad();
    }
    std::uint64_t count = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return bad();
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, as an unsigned overflow would wrap silently. The largest value
        // is 18446744073709551615: after 1844674407370955161 a final 5 still passes, while a 6 is
        // refused.
        if (count > (UINT64_MAX - digit) / 10) {
            return bad();
        }
        count = count * 10 + digit;
    }
    return count;
}

std::expected<void, std::string> single_statement(std::string_view sql, DbType type) {
    // The type is passed on because the dialect decides where a statement ends. Only more than one
    // statement is an error; an empty text passes.
    if (engine::sql::split_statements(sql, type).size() > 1) {
        return std::unexpected(std::string("Le filtre ou le tri ne peut pas contenir plusieurs instructions"));
    }
    return {};
}

std::string count_query(const engine::sql::TablePageRequest& request) {
    return engine::sql::select_query("COUNT(*)", request);
}

// MySQL and SQLite return the statement they hold themselves, which is used as it stands. The
// remaining SQL types go through assembled_ddl.
std::expected<std::string, std::string> table_ddl(const DbConnection& connection, std::string_view table,
                                                  std::stop_token stop) {
    const DbType type = connection.db_type();
    switch (type) {
        case DbType::MongoDB:
        case DbType::Redis:
            return std::unexpected(sql_unavailable(type));
        case DbType::MySQL: {
            auto shown = engine::db::execute_query(
                std::nullopt, connection,
                "SHOW CREATE TABLE " + engine::ops::quote_table_reference(table, '`', '`'), stop);
            if (!shown) {
                return std::unexpected(std::move(shown.error().text));
            }
            // The statement is in the second cell of the row, after the table's name, so a shorter
            // row can't be used.
            if (shown->rows.empty() || shown->rows[0].size() < 2) {
                return std::unexpected(fmt::format("table {} not found", table));
            }
            return std::string(shown->rows[0][1]) + ";";
        }
        case DbType::SQLite: {
            const auto name = engine::sql::split_qualified_name(table);
            // Doubles the given quote character inside a name: o'brien becomes o''brien. It serves
            // the schema between double quotes and the table name between single quotes, neither
            // of which is bound as a parameter here.
            const auto doubled = [](std::string_view text, char quote) {
                std::string out;
                for (const char c : text) {
                    out += c;
                    if (c == quote) {
                        out += c;
                    }
                }
                return out;
            };
            // Each attached SQLite database has its own sqlite_master, reached through the schema
            // name.
            const std::string catalogue =
                name.schema ? fmt::format("\"{}\".sqlite_master", doubled(*name.schema, '"')) : "sqlite_master";
            // Indexes that SQLite creates by itself for PRIMARY KEY and UNIQUE have no text, hence
            // the null test. The comparison is 1 for the table and 0 for an index, so descending
            // order puts the table before the indexes that need it.
            auto stored = engine::db::execute_query(
                std::nullopt, connection,
                fmt::format("SELECT sql FROM {} WHERE tbl_name = '{}' AND type IN ('table', 'index') AND sql IS "
                            "NOT NULL ORDER BY type = 'table' DESC",
                            catalogue, doubled(name.name, '\'')),
                stop);
            if (!stored) {
                return std::unexpected(std::move(stored.error().text));
            }
            if (stored->rows.empty()) {
                return std::unexpected(fmt::format("table {} not found", table));
            }
            std::vector<std::string_view> parts;
            for (const auto row : stored->rows) {
                parts.push_back(row[0]);
            }
            // The stored texts have no final semicolon, so it is added between them and after the
            // last.
            return fmt::format("{};", fmt::join(parts, ";\n\n"));
        }
        default:
            return assembled_ddl(connection, table, stop);
    }
}

// Applies the edits inside the user's open transaction, all or none, and returns the number of
// statements, not of rows. Nothing is committed here: that is left to job_end_transaction.
std::expected<std::uint64_t, std::string> submit_in_transaction(ManualTransaction& tx,
                                                                const engine::db::ChangeStatements& changes,
                                                                std::stop_token stop) {
    if (auto equal = equal_lists(changes); !equal) {
        return std::unexpected(std::move(equal.error()));
    }
    // Returns before taking the lock, so an empty submit doesn't begin a transaction.
    if (changes.statements.empty()) {
        return 0;
    }
    // The lock is held to the end of the function, so no other user of the transaction can slip a
    // statement between the save point, the edits and the undo.
    auto locked = tx.lock(stop);
    if (!locked) {
        return std::unexpected(std::string("Opération annulée"));
    }
    auto& record = locked->record();
    const bool sqlserver = is_sqlserver(tx.connection().db_type());
    // Wrapped in a lambda so that each return inside it still passes through the publishing of the
    // state below.
    const auto outcome = [&]() -> std::expected<std::uint64_t, std::string> {
        // Has to come before the save point, which can only exist inside a transaction.
        if (auto begun = engine::ops::begin_transaction(*locked, stop); !begun) {
            return std::unexpected(std::move(begun.error()));
        }
        if (record.failed) {
            return std::unexpected(std::string(
                "Transaction en échec (une instruction a échoué, PostgreSQL n'accepte plus que ROLLBACK) : faites "
                "un Rollback"));
        }
        // The whole set at once (one round trip on PostgreSQL), its save point first except
        // on SQL Server, which takes each statement apart anyway; then each count is
        // checked: a mismatch is undone with the rest by going back to the save point.
        std::vector<engine::db::ChangeStatement> with_savepoint;
        // On SQL Server the save point is sent on its own; if that fails, no edit has been sent
        // and there is nothing to undo.
        if (sqlserver) {
            auto set = engine::ops::execute_on_transaction_connection(std::nullopt, *locked,
                                                                      "SAVE TRANSACTION qh_submit", stop);
            if (!set) {
                return std::unexpected(std::move(set.error()));
            }
        } else {
            with_savepoint.reserve(changes.statements.size() + 1);
            // The save point takes position 0 and the edits move up by one, which is what first
            // accounts for below.
            with_savepoint.emplace_back(std::string("SAVEPOINT qh_submit"));
            with_savepoint.insert(with_savepoint.end(), changes.statements.begin(), changes.statements.end());
        }
        const std::size_t first = sqlserver ? 0 : 1;
        using Statements = std::span<const engine::db::ChangeStatement>;
        auto ran = engine::ops::execute_changes_on_transaction_connection(
            *locked, sqlserver ? Statements(changes.statements) : Statements(with_savepoint), stop);
        // The result at the front belongs to the save point and not to an edit. Going back to a
        // save point that was never set would only add a second error.
        if (ran && first == 1 && !ran->empty() && !ran->front()) {
            // No save point: nothing of the submit ran.
            return std::unexpected(std::move(ran->front().error()));
        }
        std::optional<std::string> failure;
        if (!ran) {
            failure = std::move(ran.error());
        } else {
            // Stops at the first failure, which is the one reported. Subtracting first restores
            // the pairing: with the save point in front, result 1 is checked against expected
            // count 0.
            for (std::size_t i = first; i < ran->size() && !failure; ++i) {
                auto& rows = (*ran)[i];
                if (!rows) {
                    failure = std::move(rows.error());
                } else if (!engine::db::row_count_passes(i - first, *rows, changes.expected_rows)) {
                    // The statement ran but touched an unexpected number of rows, for instance
                    // none because the row had changed meanwhile. That counts as a failure like
                    // any other.
                    failure = engine::sql::row_not_found_error(*rows);
                }
            }
        }
        if (failure) {
            // If the transaction is no longer open, its save point is gone too, so only the cause
            // is reported.
            if (!record.open) {
                return std::unexpected(std::move(*failure));
            }
            // The undo must run even when the submit was asked to stop.
            auto undone = engine::ops::execute_on_transaction_connection(
                std::nullopt, *locked, sqlserver ? "ROLLBACK TRANSACTION qh_submit" : "ROLLBACK TO SAVEPOINT qh_submit",
                {});
            // The edits are undone and the transaction goes on with its earlier work; the user
            // sees why the submit failed.
            if (undone) {
                return std::unexpected(std::move(*failure));
            }
            // Both texts are kept, so a failed undo doesn't hide the error that led to it.
            return std::unexpected(engine::ops::detect_server_rollback(
                *locked, fmt::format("{}\nRetour au point de sauvegarde impossible : {}", *failure, undone.error()),
                {}));
        }
        const auto applied = static_cast<std::uint64_t>(changes.statements.size());
        // SQL Server has no statement to release a save point. The empty stop token keeps a late
        // stop from leaving the save point in place after the edits have succeeded.
        if (!sqlserver) {
            auto released =
                engine::ops::execute_on_transaction_connection(std::nullopt, *locked, "RELEASE SAVEPOINT qh_submit", {});
            if (!released) {
                // The statements stay applied inside the open transaction: count them, so
                // that the status and the commit say what the transaction holds.
                if (record.open) {
                    record.statement_count += applied;
                }
                return std::unexpected(std::move(released.error()));
            }
        }
        record.statement_count += applied;
        return applied;
    }();
    // Runs after success and failure alike, and still under the lock, so that the status shown
    // follows the record even when the submit ended the transaction or began it.
    engine::ops::publish_transaction_state(tx.status(), record);
    return outcome;
}

JobBody job_run_query_page(JobConnection connection, std::string select, std::string table, TabId tab_id,
                           JobId job_id, std::vector<std::optional<std::string>> params) {
    // The body is mutable because it clears its connection and moves values out, which also means
    // that it can run only once.
    return [connection = std::move(connection), select = std::move(select), table = std::move(table), tab_id, job_id,
            params = std::move(params)](std::stop_token stop) mutable -> WorkerEvent {
        auto result = open_table_on(connection, select, table, stop, params);
        // Gives up the job's share of the connection before the event goes out, so a finished job
        // doesn't keep it alive.
        connection = {};
        return TablePage{tab_id, job_id, std::move(result)};
    };
}

JobBody job_count_rows(JobConnection connection, std::string count_sql, TabId tab_id, JobId job_id,
                       std::vector<std::optional<std::string>> params) {
    return [connection = std::move(connection), count_sql = std::move(count_sql), tab_id, job_id,
            params = std::move(params)](std::stop_token stop) mutable -> WorkerEvent {
        // Read up front, as both the refusal and the statement check depend on it.
        const DbType type = job_db_type(connection);
        std::expected<QueryResult, std::string> answered = std::unexpected(std::string());
        if (is_nosql(type)) {
            answered = std::unexpected(sql_unavailable(type));
        } else if (auto single = single_statement(count_sql, type); !single) {
            answered = std::unexpected(std::move(single.error()));
        } else {
            answered = read_on(
                connection,
                [&](const DbConnection& run_on, std::stop_token s) -> std::expected<QueryResult, std::string> {
                    // Without parameters the plain query call is used; otherwise the values are
                    // bound and never written into the text.
                    auto counted = params.empty()
                                       ? engine::db::execute_query(std::nullopt, run_on, count_sql, s)
                                       : engine::db::execute_query_params(std::nullopt, run_on, count_sql, params, s);
                    if (!counted) {
                        return std::unexpected(std::move(counted.error().text));
                    }
                    return std::move(*counted);
                },
                stop);
        }
        connection = {};
        // A failed query and an unreadable count both reach the window as a RowCount carrying an
        // error, so one handler covers the two.
        if (!answered) {
            return RowCount{tab_id, job_id, std::unexpected(std::move(answered.error()))};
        }
        return RowCount{tab_id, job_id, read_row_count(*answered)};
    };
}

JobBody job_run_query(JobConnection connection, std::string lookup_sql, std::string table, std::string source,
                      JobId job_id) {
    return [connection = std::move(connection), lookup_sql = std::move(lookup_sql), table = std::move(table),
            source = std::move(source), job_id](std::stop_token stop) mutable -> WorkerEvent {
        auto result = open_table_on(connection, lookup_sql, table, stop);
        connection = {};
        // The source isn't used by the query; it goes back with the rows so that the receiver can
        // tell what they were asked for.
        return FkRows{job_id, std::move(source), std::move(result)};
    };
}

// Takes a shared connection and not a JobConnection, so the text is read outside any manual
// transaction.
JobBody job_table_ddl(std::shared_ptr<DbConnection> connection, std::string table, TabId tab_id, JobId job_id) {
    return [connection = std::move(connection), table = std::move(table), tab_id,
            job_id](std::stop_token stop) mutable -> WorkerEvent {
        auto text = table_ddl(*connection, table, stop);
        connection.reset();
        return DdlText{tab_id, job_id, std::move(text)};
    };
}

JobBody job_submit_edits(JobConnection connection, std::string table,
                         std::vector<engine::records::Column> columns, engine::records::RowChanges changes,
                         TabId tab_id, JobId job_id) {
    // The statements are built inside the job, from the columns and the changes moved into it, so
    // nothing here depends on the grid once the job is queued.
    return [connection = std::move(connection), table = std::move(table), columns = std::move(columns),
            changes = std::move(changes), tab_id, job_id](std::stop_token stop) mutable -> WorkerEvent {
        const DbType type = job_db_type(connection);
        const auto outcome = [&]() -> std::expected<std::uint64_t, std::string> {
            if (is_nosql(type)) {
                return std::unexpected(sql_unavailable(type));
            }
            // All the statements are built before the first one is sent: a change that can't be
            // expressed stops the submit with nothing applied.
            auto statements = engine::ops::build_change_statements(type, table, columns, changes);
            if (!statements) {
                return std::unexpected(std::move(statements.error()));
            }
            // The transaction path makes its own checks for pairing and for an empty set; the ones
            // below serve the shared connection.
            if (const auto* tx = std::get_if<std::shared_ptr<ManualTransaction>>(&connection)) {
                return submit_in_transaction(**tx, *statements, stop);
            }
            if (auto equal = equal_lists(*statements); !equal) {
                return std::unexpected(std::move(equal.error()));
            }
            if (statements->statements.empty()) {
                return 0;
            }
            // The expected counts go along, so the row check is made by apply_row_changes and not
            // here.
            auto applied = engine::db::apply_row_changes(*std::get<std::shared_ptr<DbConnection>>(connection),
                                                         statements->statements, statements->expected_rows, stop);
            if (!applied) {
                return std::unexpected(std::move(applied.error().text));
            }
            // Counts statements, as submit_in_transaction does, so the window gets the same kind
            // of number in both modes.
            return static_cast<std::uint64_t>(statements->statements.size());
        }();
        connection = {};
        return SubmitDone{tab_id, job_id, outcome};
    };
}

JobBody job_begin_manual_transaction(engine::config::ConnectionConfig config, std::shared_ptr<DbConnection> shared,
                                     base::Runtime& runtime) {
    // The runtime is captured by reference and must outlive the job. The configuration is a copy
    // owned by the job.
    return [config = std::move(config), shared = std::move(shared), &runtime](std::stop_token stop) mutable
               -> WorkerEvent {
        auto opened = engine::ops::open_manual_transaction(config, *shared, stop, runtime);
        // The shared connection is needed only during the opening call, so the job's hold on it
        // ends here.
        shared.reset();
        return ManualTxStarted{config.name, std::move(opened)};
    };
}

JobBody job_end_transaction(std::string connection_name, std::shared_ptr<ManualTransaction> tx, bool commit) {
    return [connection_name = std::move(connection_name), tx = std::move(tx),
            commit](std::stop_token stop) mutable -> WorkerEvent {
        // The outcome is kept whole: a COMMIT that fails still produces a TransactionEnded event,
        // with the error inside and the flag telling what was asked.
        auto ended = engine::ops::finish_transaction(*tx, commit ? "COMMIT" : "ROLLBACK", stop);
        // Drops the job's hold on the transaction before the window hears that it has ended.
        tx.reset();
        return TransactionEnded{std::move(connection_name), commit, std::move(ended)};
    };
}

}  // namespace ql::gui::worker
