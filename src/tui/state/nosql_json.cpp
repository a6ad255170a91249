/*
 * Turns one result row into a JSON object keyed by column name, deciding cell by cell whether to
 * skip it, write null, nest parsed JSON or keep the text.
 */
#include "tui/state/nosql_json.hpp"

#include <string>
#include <utility>

#include "tui/state/text_edit.hpp"

namespace ql::tui {

nlohmann::json row_as_json(const engine::records::QueryResult& result, std::size_t r) {
    nlohmann::json object = nlohmann::json::object();
    const auto row = result.rows[r];
    for (std::size_t c = 0; c < result.columns.size() && c < row.size(); ++c) {
        if (engine::records::is_absent_mark(row[c])) {
            continue;
        }
        if (engine::records::is_null_mark(row[c])) {
            object[result.columns[c].name] = nullptr;
            continue;
        }
        const std::string t = trimmed_text(row[c]);
        // The untrimmed cell is the default value, so "42" stays a string and text such as "{oops"
        // survives a failed parse, which is reported as discarded rather than thrown.
        nlohmann::json value = nlohmann::json(std::string(row[c]));
        if (t.starts_with('{') || t.starts_with('[')) {
            if (auto parsed = nlohmann::json::parse(t, nullptr, false); !parsed.is_discarded()) {
                value = std::move(parsed);
            }
        }
        object[result.columns[c].name] = std::move(value);
    }
    return object;
}

}  // namespace ql::tui
