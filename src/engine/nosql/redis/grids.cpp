/*
 * Shows a Redis value as a grid and turns the changes made in that grid back into edit records.
 * redis_value_grid fixes the columns for each type, and parse_redis_edit reads cells by those same
 * positions, so the two must change together. Both switch on the variant's index: string, list,
 * set, sorted set, hash, stream, from 0 to 5. redis_edit_from_row_form serves callers that hold
 * displayed rows instead of a value page: it rebuilds enough of a page and hands over to
 * parse_redis_edit. Nothing here contacts the server.
 */
#include "engine/nosql/redis/grids.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/marks.hpp"
#include "engine/nosql/redis/bytes_text.hpp"
#include "engine/nosql/redis/cli.hpp"
#include "engine/sql/scan_chars.hpp"

namespace ql::engine::nosql::redis {

namespace {

// A row shorter than expected reads as a missing cell instead of running past its end, and the
// callers decide whether that is an error.
std::optional<std::string> cell_at(const std::vector<std::string>& row, std::size_t i) {
    return i < row.size() ? std::optional<std::string>(row[i]) : std::nullopt;
}

// Here a null cell and a cell beyond the end of the row give the same result.
std::optional<std::string> cell_at(const std::vector<std::optional<std::string>>& row, std::size_t i) {
    return i < row.size() ? row[i] : std::nullopt;
}

// The whole cell must equal a mark; text that merely contains one is ordinary data.
bool is_mark(std::string_view cell) {
    return cell == base::NULL_MARK || cell == base::ABSENT_MARK;
}

// "+"? digits, no overflow.
std::optional<std::uint64_t> read_position(const std::optional<std::string>& cell) {
    // Missing, empty, a lone "+", a minus sign, spaces and other characters all give no position.
    if (!cell) {
        return std::nullopt;
    }
    std::string_view t = *cell;
    if (t.starts_with('+')) {
        t.remove_prefix(1);
    }
    if (t.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : t) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap silently. The largest
        // value, 18446744073709551615, is accepted; with a final 6 the limit is
        // 1844674407370955160, the prefix exceeds it and the number is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

records::Column redis_column(std::string_view name, std::string_view type_name, bool primary_key) {
    return records::Column{std::string(name), std::string(type_name), false, primary_key};
}

// first_index affects list numbering alone; the other types ignore it.
records::QueryResult redis_value_grid(const RedisValue& value, std::uint64_t first_index) {
    records::QueryResult result;
    const auto row = [&result](std::initializer_list<std::string_view> cells) { result.rows.append_row(cells); };
    switch (value.index()) {
        case 0:
        {
            // A string is a single row, so its grid has no key column.
            result.columns = {redis_column("valeur", "string", false)};
            const std::string& bytes = std::get<StringValue>(value).bytes;
            row({is_large_value(bytes) ? display_preview(bytes) : display_bytes(bytes)});
        }
            break;
        case 1: {
            result.columns = {redis_column("#", "integer", true), redis_column("valeur", "string", false)};
            // The # column holds positions in the whole list: a page starting at 100 numbers its
            // rows 100, 101 and so on. resolve_list_index later turns them back into list indexes.
            std::uint64_t n = first_index;
            for (const std::string& item : std::get<ListValue>(value).items) {
                row({std::to_string(n++), display_bytes(item)});
            }
            break;
        }
        case 2:
            result.columns = {redis_column("membre", "string", true)};
            for (const std::string& member : std::get<SetValue>(value).members) {
                row({display_bytes(member)});
            }
            break;
        case 3:
            result.columns = {redis_column("membre", "string", true), redis_column("score", "double", false)};
            for (const auto& [member, score] : std::get<ZSetValue>(value).members) {
                row({display_bytes(member), format_float(score)});
            }
            break;
        case 4:
            result.columns = {redis_column("champ", "string", true), redis_column("valeur", "string", false)};
            for (const auto& [field, v] : std::get<HashValue>(value).fields) {
                row({display_bytes(field), display_bytes(v)});
            }
            break;
        case 5:
            result.columns = {redis_column("id", "string", true), redis_column("champs", "string", false)};
            for (const auto& [id, fields] : std::get<StreamValue>(value).entries) {
                // Fields and values become one line of quoted console words, such as name "a b",
                // which tokenize_cli_line can split again when a new entry is typed in the same
                // form.
                std::string text;
                for (const auto& [field, v] : fields) {
                    if (!text.empty()) {
                        text += ' ';
                    }
                    text += quote_cli_arg(field);
                    text += ' ';
                    text += quote_cli_arg(v);
                }
                // The id goes in as it is, and a deletion sends that same text back.
                row({id, text});
            }
            break;
        default:
            break;
    }
    // The key list is derived from the column flags, so the two cannot disagree.
    for (const records::Column& c : result.columns) {
        if (c.is_primary_key) {
            result.primary_key.push_back(c.name);
        }
    }
    return result;
}

// Turns an edited cell back into the bytes to store. The column name opens each message so that
// the user can tell which cell was refused.
std::expected<std::string, std::string> cell_value_bytes(const std::optional<std::string>& cell,
                                                        std::string_view column) {
    if (!cell) {
        return std::unexpected(fmt::format("{} : valeur requise", column));
    }
    // Marks stand for NULL or absent in a grid. Without this test their display text would be
    // stored as data.
    if (is_mark(*cell)) {
        return std::unexpected(fmt::format("{} : Redis n'a pas de valeur NULL", column));
    }
    auto bytes = parse_bytes_input(*cell);
    if (!bytes) {
        return std::unexpected(fmt::format("{} : {}", column, bytes.error()));
    }
    return bytes;
}

// A missing score or a mark counts as 0, so a member can be added without one. Other text, the
// empty text included, goes to parse_score.
std::expected<double, std::string> score_from_cell(const std::optional<std::string>& cell) {
    if (!cell || is_mark(*cell)) {
        return 0.0;
    }
    return parse_score(*cell);
}

// Finds the list index of a displayed row by its # and checks that the page holds the displayed
// value there. This compares with the loaded page; the server-side script compares again with the
// live list when the edit runs.
std::expected<std::int64_t, std::string> resolve_list_index(const RedisValuePage& page,
                                                           const std::vector<std::string>& old_cells) {
    const auto* list = std::get_if<ListValue>(&page.value);
    if (list == nullptr) {
        return std::unexpected(std::string("liste attendue"));
    }
    const auto n = read_position(cell_at(old_cells, 0));
    if (!n) {
        return std::unexpected(std::string("# invalide"));
    }
    auto shown = cell_value_bytes(cell_at(old_cells, 1), "valeur");
    if (!shown) {
        return std::unexpected(std::move(shown.error()));
    }
    const auto& items = list->items;
    std::optional<std::uint64_t> index;
    // First reading: # is a position in the whole list. With offset 100, # 105 is items[5] and the
    // index stays 105. Testing n against the offset first keeps the unsigned subtraction from
    // wrapping.
    if (*n >= page.offset && *n - page.offset < items.size() && items[*n - page.offset] == *shown) {
        index = *n;
    } else if (*n < items.size() && items[*n] == *shown) {
        // Second reading: # is a position within the page. With offset 100, # 5 is items[5] and
        // the index becomes 105. It is tried when the first reading fails, and it too needs a
        // matching value.
        index = *n + page.offset;
    }
    if (!index) {
        return std::unexpected(fmt::format("L'élément #{} a changé entre-temps : recharger la valeur", *n));
    }
    // Positions are read as unsigned, but the edit stores a signed index, so the upper half of the
    // range is refused before the cast.
    if (*index > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(fmt::format("# {} hors des positions possibles", *index));
    }
    return static_cast<std::int64_t>(*index);
}

// Gives either the edits for the whole set of changes or the first error, so a bad cell in one row
// means that nothing is applied. The order of the edits matters, because they are later run in
// sequence.
std::expected<std::vector<RedisEdit>, std::string> parse_redis_edit(const RedisValuePage& page,
                                                                    const records::RowChanges& changes) {
    std::vector<RedisEdit> edits;
    using Error = std::unexpected<std::string>;
// Declares var in the surrounding scope and returns from the function on error. It expands to two
// statements, so it needs a braced block and cannot be the bare body of an if.
#define QL_TRY(var, expr)                        \
    auto var = (expr);                           \
    if (!var) {                                  \
        return Error(std::move(var.error()));    \
    }
    switch (page.value.index()) {
        case 0: {  // string
            // A string grid is one value with no rows to add or remove. Deleting the whole key is
            // handled earlier, in redis_edit_from_row_form.
            if (!changes.deletes.empty() || !changes.inserts.empty()) {
                return Error("Une chaîne n'a qu'une valeur : la modifier, ou supprimer la clé");
            }
            for (const auto& [old_cells, new_cells] : changes.updates) {
                QL_TRY(value, cell_value_bytes(cell_at(new_cells, 0), "valeur"));
                edits.emplace_back(edit::SetString{std::move(*value)});
            }
            break;
        }
        case 1: {  // list
            // Updates come first, while the displayed positions still hold. Removals follow, and
            // additions come last because pushing at the tail shifts nothing.
            for (const auto& [old_cells, new_cells] : changes.updates) {
                if (cell_at(old_cells, 0) != cell_at(new_cells, 0)) {
                    return Error("Le # d'un élément ne se modifie pas");
                }
                QL_TRY(index, resolve_list_index(page, old_cells));
                // An unchanged value gives no edit, though its position has already been checked.
                if (cell_at(old_cells, 1) != cell_at(new_cells, 1)) {
                    QL_TRY(old_value, cell_value_bytes(cell_at(old_cells, 1), "valeur"));
                    QL_TRY(new_value, cell_value_bytes(cell_at(new_cells, 1), "valeur"));
                    edits.emplace_back(edit::ListSet{std::move(*old_value), std::move(*new_value), *index});
                }
            }
            std::vector<edit::ListRemove> removals;
            for (const auto& old_cells : changes.deletes) {
                QL_TRY(index, resolve_list_index(page, old_cells));
                QL_TRY(value, cell_value_bytes(cell_at(old_cells, 1), "valeur"));
                removals.push_back(edit::ListRemove{std::move(*value), *index});
            }
            // Highest position first, so earlier removals do not shift the later ones.
            std::stable_sort(removals.begin(), removals.end(),
                             [](const auto& a, const auto& b) { return a.index > b.index; });
            // After the sort, equal positions are neighbours, so one pass removes them. A row
            // listed twice would otherwise be removed twice, the second time at a position that
            // now holds the next element.
            removals.erase(std::unique(removals.begin(), removals.end(),
                                       [](const auto& a, const auto& b) { return a.index == b.index; }),
                           removals.end());
            for (auto& r : removals) {
                edits.emplace_back(std::move(r));
            }
            for (const auto& cells : changes.inserts) {
                QL_TRY(value, cell_value_bytes(cell_at(cells, 1), "valeur"));
                // New items go to the tail; whatever was typed in the # cell is not read.
                edits.emplace_back(edit::ListPush{std::move(*value), false});
            }
            break;
        }
        case 2: {  // set
            for (const auto& [old_cells, new_cells] : changes.updates) {
                QL_TRY(old_member, cell_value_bytes(cell_at(old_cells, 0), "membre"));
                QL_TRY(new_member, cell_value_bytes(cell_at(new_cells, 0), "membre"));
                // The parsed bytes are compared, not the text, so two spellings of the same member
                // give no edit. A member cannot be renamed in place, hence a removal and then an
                // addition.
                if (*old_member != *new_member) {
                    edits.emplace_back(edit::SetRemove{std::move(*old_member)});
                    edits.emplace_back(edit::SetAdd{std::move(*new_member)});
                }
            }
            for (const auto& old_cells : changes.deletes) {
                QL_TRY(member, cell_value_bytes(cell_at(old_cells, 0), "membre"));
                edits.emplace_back(edit::SetRemove{std::move(*member)});
            }
            for (const auto& cells : changes.inserts) {
                QL_TRY(member, cell_value_bytes(cell_at(cells, 0), "membre"));
                edits.emplace_back(edit::SetAdd{std::move(*member)});
            }
            break;
        }
        case 3: {  // sorted set
            for (const auto& [old_cells, new_cells] : changes.updates) {
                QL_TRY(old_member, cell_value_bytes(cell_at(old_cells, 0), "membre"));
                QL_TRY(new_member, cell_value_bytes(cell_at(new_cells, 0), "membre"));
                // The score is read before the member is compared because a renamed member takes
                // it along: its old score disappears with the old member.
                QL_TRY(score, score_from_cell(cell_at(new_cells, 1)));
                if (*old_member != *new_member) {
                    edits.emplace_back(edit::ZSetRemove{std::move(*old_member)});
                    edits.emplace_back(edit::ZSetAdd{std::move(*new_member), *score});
                } else if (cell_at(old_cells, 1) != cell_at(new_cells, 1)) {
                    // ZADD on an existing member just replaces its score. The scores are compared
                    // as text, so changing 1 to 1.0 still sends a command.
                    edits.emplace_back(edit::ZSetAdd{std::move(*new_member), *score});
                }
            }
            for (const auto& old_cells : changes.deletes) {
                QL_TRY(member, cell_value_bytes(cell_at(old_cells, 0), "membre"));
                edits.emplace_back(edit::ZSetRemove{std::move(*member)});
            }
            for (const auto& cells : changes.inserts) {
                QL_TRY(member, cell_value_bytes(cell_at(cells, 0), "membre"));
                QL_TRY(score, score_from_cell(cell_at(cells, 1)));
                edits.emplace_back(edit::ZSetAdd{std::move(*member), *score});
            }
            break;
        }
        case 4: {  // hash
            for (const auto& [old_cells, new_cells] : changes.updates) {
                QL_TRY(old_field, cell_value_bytes(cell_at(old_cells, 0), "champ"));
                QL_TRY(new_field, cell_value_bytes(cell_at(new_cells, 0), "champ"));
                std::string value;
                // A row with a single cell leaves the value empty instead of failing.
                if (new_cells.size() > 1) {
                    QL_TRY(v, cell_value_bytes(cell_at(new_cells, 1), "valeur"));
                    value = std::move(*v);
                }
                // Renaming a field deletes the old one and writes the new one with the row's
                // value, so the value is sent even if it did not change.
                if (*old_field != *new_field) {
                    edits.emplace_back(edit::HashDelete{std::move(*old_field)});
                    edits.emplace_back(edit::HashSet{std::move(*new_field), std::move(value)});
                } else if (cell_at(old_cells, 1) != cell_at(new_cells, 1)) {
                    edits.emplace_back(edit::HashSet{std::move(*new_field), std::move(value)});
                }
            }
            for (const auto& old_cells : changes.deletes) {
                QL_TRY(field, cell_value_bytes(cell_at(old_cells, 0), "champ"));
                edits.emplace_back(edit::HashDelete{std::move(*field)});
            }
            for (const auto& cells : changes.inserts) {
                QL_TRY(field, cell_value_bytes(cell_at(cells, 0), "champ"));
                std::string value;
                // A new field may come without a value; a missing or null cell stores an empty
                // string.
                if (const auto cell = cell_at(cells, 1)) {
                    QL_TRY(v, cell_value_bytes(cell, "valeur"));
                    value = std::move(*v);
                }
                edits.emplace_back(edit::HashSet{std::move(*field), std::move(value)});
            }
            break;
        }
        case 5: {  // stream
            // Redis has no command to change a stream entry in place, so updates are refused as a
            // whole.
            if (!changes.updates.empty()) {
                return Error("Une entrée de flux ne se modifie pas : la supprimer puis en ajouter une");
            }
            for (const auto& old_cells : changes.deletes) {
                if (old_cells.empty()) {
                    return Error("id manquant");
                }
                // The id is passed on as displayed, without the byte parsing used for members and
                // fields.
                edits.emplace_back(edit::StreamDelete{old_cells[0]});
            }
            for (const auto& cells : changes.inserts) {
                if (cells.empty()) {
                    return Error("champs : valeur requise");
                }
                std::optional<std::string> id;
                if (cells[0]) {
                    const std::string_view trimmed = sql::scan::trim_white_space(*cells[0]);
                    // Blank, a mark and "*" all leave the id unset, which redis_edit_commands
                    // turns into "*" so that the server picks it.
                    if (!trimmed.empty() && !is_mark(trimmed) && trimmed != "*") {
                        id = std::string(trimmed);
                    }
                }
                const auto fields_cell = cell_at(cells, 1);
                if (!fields_cell) {
                    return Error("champs : valeur requise");
                }
                // Reads the same quoted form the grid shows: name "a b" gives two words, that is
                // one field and its value.
                QL_TRY(words, tokenize_cli_line(*fields_cell));
                // Three words would leave a field without a value. The even count also lets the
                // loop below read word i + 1 without a further check.
                if (words->empty() || words->size() % 2 != 0) {
                    return Error("Champs : « champ valeur [champ valeur …] » attendu");
                }
                BytePairs pairs;
                for (std::size_t i = 0; i < words->size(); i += 2) {
                    pairs.emplace_back(std::move((*words)[i]), std::move((*words)[i + 1]));
                }
                edits.emplace_back(edit::StreamAdd{std::move(id), std::move(pairs)});
            }
            break;
        }
        default:
            break;
    }
#undef QL_TRY
    return edits;
}

std::expected<std::vector<RedisEdit>, std::string> redis_edit_from_row_form(
    std::string_view /*key*/, const RedisType& type, const std::vector<std::vector<std::string>>& rows,
    const records::RowChanges& changes) {
    using K = RedisType::Kind;
    // Deleting the one row of a string means deleting the key. It has to be caught here because
    // parse_redis_edit refuses deletions for strings; mixed with other changes, the deletion goes
    // on to that refusal.
    if (type.kind == K::String && !changes.deletes.empty() && changes.updates.empty() && changes.inserts.empty()) {
        return std::vector<RedisEdit>{edit::Delete{}};
    }
    if (type.kind == K::Other) {
        return std::unexpected(fmt::format("Type {} en lecture seule", redis_type_name(type)));
    }
    // Apart from lists, parse_redis_edit needs just the type of the page's value, so an empty one
    // is enough. List edits also need the items and the offset, to check positions.
    RedisValuePage page;
    switch (type.kind) {
        case K::String: page.value = StringValue{}; break;
        case K::List: {
            ListValue list;
            if (!rows.empty()) {
                // The first row's # gives the offset: rows numbered 100, 101, 102 rebuild a page
                // that starts at 100. Without rows the offset keeps its default.
                const auto first = read_position(cell_at(rows.front(), 0));
                if (!first) {
                    return std::unexpected(std::string("# invalide"));
                }
                page.offset = *first;
            }
            for (const auto& row : rows) {
                // A row without a value cell still takes an empty slot, since dropping it would
                // shift each row after it by one position.
                if (row.size() < 2) {
                    list.items.emplace_back();
                    continue;
                }
                // Values are turned back into bytes because resolve_list_index compares bytes. One
                // row that cannot be parsed fails the call, even if that row was not edited.
                auto bytes = parse_bytes_input(row[1]);
                if (!bytes) {
                    return std::unexpected(std::move(bytes.error()));
                }
                list.items.push_back(std::move(*bytes));
            }
            page.value = std::move(list);
            break;
        }
        case K::Set: page.value = SetValue{}; break;
        case K::ZSet: page.value = ZSetValue{}; break;
        case K::Hash: page.value = HashValue{}; break;
        case K::Stream: page.value = StreamValue{}; break;
        case K::Other: break;
    }
    return parse_redis_edit(page, changes);
}

}  // namespace ql::engine::nosql::redis
