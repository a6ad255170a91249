// Small recognisers that tell what kind of statement a text is from its first words or a
// light token stream (never a full parse): data-changing statements and batches, T-SQL
// transaction control, and the table a SELECT reads. All are pure and never fail.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ql::engine::sql {

namespace analysis {
struct Word {
    std::string text;
    bool operator==(const Word&) const = default;
};
// In double quotes, backquotes or brackets; the text keeps the quotes as written.
struct QuotedName {
    std::string text;
    bool operator==(const QuotedName&) const = default;
};
struct StringLiteral {
    bool operator==(const StringLiteral&) const = default;
};
struct NumberLiteral {
    bool operator==(const NumberLiteral&) const = default;
};
struct Symbol {
    char32_t ch = 0;
    bool operator==(const Symbol&) const = default;
};
}  // namespace analysis

using AnalysisToken = std::variant<analysis::Word, analysis::QuotedName, analysis::StringLiteral,
                                   analysis::NumberLiteral, analysis::Symbol>;

struct DottedNameAt {
    std::string name;      // the parts joined by dots, each as written
    std::size_t next = 0;  // index of the first token after the name
    bool operator==(const DottedNameAt&) const = default;
};

// The text after leading White_Space and comments.
[[nodiscard]] std::string_view skip_leading_comments(std::string_view statement);
// The first run of ASCII letters, upper-cased; empty when the statement starts otherwise.
[[nodiscard]] std::string leading_keyword(std::string_view statement);
// Whether stopping the statement part-way loses nothing: a read that changes no data.
// Anything else must be read to its end so that its changes are kept.
[[nodiscard]] bool is_read_only_statement(std::string_view statement);
// INSERT, UPDATE, DELETE, MERGE or REPLACE.
[[nodiscard]] bool is_dml_statement(std::string_view statement);

// True when the SQL Server batch only changes data (and so returns no result set).
[[nodiscard]] bool batch_is_pure_dml(std::span<const std::string> statements);

// The words of a T-SQL text as slices of it: quoted items whole, comments left out.
[[nodiscard]] std::vector<std::string_view> tsql_words(std::string_view text);
[[nodiscard]] bool tsql_transactions_balanced(std::span<const std::string> statements);
[[nodiscard]] bool mentions_set_xact_abort(std::span<const std::string> statements);
// SET @variable, SAVE, BEGIN TRAN / TRANSACTION / DISTRIBUTED, COMMIT, DECLARE, ROLLBACK.
[[nodiscard]] bool is_tsql_control_statement(std::string_view statement);
[[nodiscard]] bool is_begin_transaction(std::string_view statement);

[[nodiscard]] std::vector<AnalysisToken> analysis_tokens(std::string_view text);
// The dotted name that starts at `index`, or nothing (a dot must be followed by a name).
[[nodiscard]] std::optional<DottedNameAt> qualified_name_at(std::span<const AnalysisToken> tokens,
                                                             std::size_t index);
// A Word equal to `word` with ASCII case ignored; a QuotedName never is.
[[nodiscard]] bool token_is_keyword(const AnalysisToken& token, std::string_view word);

// The table of a plain one-table SELECT, as written, or nothing.
[[nodiscard]] std::optional<std::string> single_table_select(std::string_view statement);
// The name after the first top-level FROM, or nothing.
[[nodiscard]] std::optional<std::string> table_after_from(std::string_view statement);

}  // namespace ql::engine::sql
