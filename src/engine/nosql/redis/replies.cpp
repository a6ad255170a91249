/*
 * Turns a server reply into text for one cell or into a grid of rows. reply_grid tries the shapes
 * that belong to the command first; a helper that finds the reply does not fit returns nullopt,
 * and the reply then falls through to structure_grid, which takes any kind. Cells go through
 * reply_cell_text and so format_reply, except in INFO rows and in the joined fields of stream
 * entries. The row bound is kept in one place, the Rows class.
 */
#include "engine/nosql/redis/replies.hpp"

#include <fmt/format.h>

#include "base/marks.hpp"
#include "base/text.hpp"
#include "engine/nosql/redis/bytes_text.hpp"
#include "engine/nosql/redis/cli.hpp"
#include "engine/sql/scan_chars.hpp"

namespace ql::engine::nosql::redis {

using resp::Kind;

namespace {

// Push and Map are left out: callers that accept them test for them by name, and a Map holds keys
// and values in turn rather than items.
bool is_list(const RedisReply& r) noexcept {
    return r.kind == Kind::Array || r.kind == Kind::Set;
}

// Verbatim is left out because its raw text is not what is shown; it has to be read through
// verbatim_text().
bool is_text(const RedisReply& r) noexcept {
    return r.kind == Kind::Bulk || r.kind == Kind::Simple;
}

// Compares without regard to ASCII case. `from` is the first index looked at, so that leading
// words are not taken for options.
bool has_word_from(const std::vector<std::string>& words, std::size_t from, std::string_view option) {
    for (std::size_t i = from; i < words.size(); ++i) {
        if (ascii_equal_ci(words[i], option)) {
            return true;
        }
    }
    return false;
}

records::Column text_column(std::string name) {
    return records::Column{std::move(name), "", true, false};
}

// Appends rows up to a bound; past it only notes that more existed.
class Rows {
public:
    // Keeps a reference and writes straight into the grid, which must outlive this object.
    Rows(records::QueryResult& grid, std::size_t max_rows) : grid_(grid), max_(max_rows) {}
    // False once the bound is passed, so callers can stop walking the reply.
    bool add(std::initializer_list<std::string_view> cells) {
        // Tested before appending, so `truncated` means that a further row really was offered.
        // With a bound of 2, two items leave it false; a third sets it and is dropped.
        if (grid_.rows.size() >= max_) {
            grid_.truncated = true;
            return false;
        }
        grid_.rows.append_row(cells);
        return true;
    }

private:
    records::QueryResult& grid_;
    std::size_t max_;
};

records::QueryResult grid_with(std::initializer_list<std::string_view> names) {
    records::QueryResult grid;
    for (const auto name : names) {
        grid.columns.push_back(text_column(std::string(name)));
    }
    return grid;
}

// nullopt means the reply cannot be read as pairs, which differs from a grid without rows, the
// result for an empty list.
std::optional<records::QueryResult> pairs_grid(const RedisReply& reply, std::string_view first,
                                               std::string_view second, std::size_t max_rows) {
    auto pairs = reply_pairs(reply);
    if (!pairs) {
        return std::nullopt;
    }
    records::QueryResult grid = grid_with({first, second});
    Rows rows(grid, max_rows);
    for (const auto& [a, b] : *pairs) {
        if (!rows.add({reply_cell_text(*a), reply_cell_text(*b)})) {
            break;
        }
    }
    return grid;
}

records::QueryResult one_column_grid(std::string_view name, const RedisReply& page, std::size_t max_rows) {
    records::QueryResult grid = grid_with({name});
    // A page of another kind gives the column header and no rows.
    if (is_list(page)) {
        Rows rows(grid, max_rows);
        for (const RedisReply& item : page.elements) {
            if (!rows.add({reply_cell_text(item)})) {
                break;
            }
        }
    }
    return grid;
}

// Handles replies made of a cursor and a page of items. The suffix test takes in SCAN, HSCAN,
// SSCAN and ZSCAN alike; a reply of another shape, such as an error, gives nullopt and is shown by
// its structure.
std::optional<records::QueryResult> scan_page_grid(const std::string& command,
                                                   const std::vector<std::string>& words,
                                                   const RedisReply& reply, std::size_t max_rows) {
    if (!command.ends_with("SCAN") || !is_list(reply) || reply.elements.size() != 2) {
        return std::nullopt;
    }
    const std::string cursor = format_reply(reply.elements[0], false);
    const RedisReply& page = reply.elements[1];
    // Starts at index 2, past the command and the key, so that a key called "novalues" is not read
    // as the option.
    const bool names_only = has_word_from(words, 2, "NOVALUES") || has_word_from(words, 2, "NOSCORES");
    records::QueryResult grid;
    if (command == "HSCAN" || command == "ZSCAN") {
        const bool hash = command == "HSCAN";
        if (names_only) {
            grid = one_column_grid(hash ? "champ" : "membre", page, max_rows);
        } else if (auto pairs = pairs_grid(page, hash ? "champ" : "membre", hash ? "valeur" : "score", max_rows)) {
            grid = std::move(*pairs);
        } else {
            // Reached when the page does not pair up, for instance with three items: they are
            // listed with numbers instead of being lost.
            grid = reply_array_grid(page, max_rows);
        }
    } else {
        grid = one_column_grid(command == "SSCAN" ? "membre" : "clé", page, max_rows);
    }
    if (!grid.columns.empty()) {
        // The cursor has no row of its own, so it goes into the first header, as in "champ
        // (curseur suivant : 17)". Without it the user could not ask for the next page.
        grid.columns[0].name =
            fmt::format("{} {}", grid.columns[0].name, fmt::format("(curseur suivant : {})", cursor));
    }
    return grid;
}

records::QueryResult info_grid(const RedisReply& reply, std::size_t max_rows) {
    records::QueryResult grid = grid_with({"section", "clé", "valeur"});
    Rows rows(grid, max_rows);
    // Owns the text that `rest` and `line` point into, so it must stay alive and unchanged through
    // the loop.
    const std::string text =
        base::utf8_lossy(reply.kind == Kind::Verbatim ? reply.verbatim_text() : std::string_view(reply.text));
    std::string section;
    std::string_view rest = text;
    while (true) {
        const std::size_t nl = rest.find('\n');
        // With no newline left, substr(0, npos) takes the whole remainder, so an unterminated last
        // line is still read before the loop ends.
        const std::string_view line = sql::scan::trim_white_space(rest.substr(0, nl));
        if (line.starts_with('#')) {
            // The section stays in force for the lines after it: "# Server" puts "Server" in the
            // first cell of each row up to the next heading.
            section = std::string(sql::scan::trim_white_space(line.substr(1)));
        } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            // Cut at the first colon only: "a:b:c" gives the key "a" and the value "b:c". Lines
            // without a colon, blank ones included, give no row.
            if (!rows.add({section, line.substr(0, colon), line.substr(colon + 1)})) {
                break;
            }
        }
        if (nl == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(nl + 1);
    }
    return grid;
}

std::optional<records::QueryResult> stream_grid(const RedisReply& reply, std::size_t max_rows) {
    if (!is_list(reply)) {
        return std::nullopt;
    }
    records::QueryResult grid = grid_with({"id", "champs"});
    Rows rows(grid, max_rows);
    bool room = true;
    // Every entry must fit, also those past the bound, or the whole reply is shown by structure.
    for (const RedisReply& entry : reply.elements) {
        auto row = stream_entry_row(entry);
        if (!row) {
            return std::nullopt;
        }
        // Once the bound is passed, entries are still checked by the loop but no longer added.
        if (room) {
            room = rows.add({row->first, row->second});
        }
    }
    return grid;
}

// The last resort, which must give a grid for every kind: two columns for a map, numbered rows for
// lists and pushes, and a single cell for all else, errors included.
records::QueryResult structure_grid(const RedisReply& reply, std::size_t max_rows) {
    if (reply.kind == Kind::Map) {
        records::QueryResult grid = grid_with({"clé", "valeur"});
        Rows rows(grid, max_rows);
        // i + 1 < size() keeps a key without a value from reading past the end; such a key is left
        // out.
        for (std::size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
            if (!rows.add({reply_cell_text(reply.elements[i]), reply_cell_text(reply.elements[i + 1])})) {
                break;
            }
        }
        return grid;
    }
    if (is_list(reply) || reply.kind == Kind::Push) {
        return reply_array_grid(reply, max_rows);
    }
    records::QueryResult grid = grid_with({"résultat"});
    Rows(grid, max_rows).add({reply_cell_text(reply)});
    return grid;
}

void append_list(std::string& out, const std::vector<RedisReply>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += format_reply(items[i], true);
    }
    out += ']';
}

}  // namespace

// Writes a reply as one text, calling itself for lists and maps. `nested` is true for anything
// inside another reply, where strings are quoted so that a comma or bracket in the data cannot be
// mistaken for the structure around it. Only a string at the top level may be shortened to a
// preview.
std::string format_reply(const RedisReply& reply, bool nested) {
    switch (reply.kind) {
        case Kind::Nil:
            return "(nil)";
        case Kind::Integer:
            return std::to_string(reply.integer);
        case Kind::Bulk:
        case Kind::Simple:
            if (nested) {
                return quote_bytes(reply.text);
            }
            return is_large_value(reply.text) ? display_preview(reply.text) : display_bytes(reply.text);
        case Kind::Verbatim:
            return nested ? quote_bytes(reply.verbatim_text()) : display_bytes(reply.verbatim_text());
        case Kind::Array:
        case Kind::Set:
        case Kind::Push: {
            std::string out;
            append_list(out, reply.elements);
            return out;
        }
        case Kind::Map: {
            std::string out = "{";
            // Elements alternate key and value, so the step is 2 and i > 0 means a pair was
            // already written.
            for (std::size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
                if (i > 0) {
                    out += ", ";
                }
                out += format_reply(reply.elements[i], true);
                out += ": ";
                out += format_reply(reply.elements[i + 1], true);
            }
            out += '}';
            return out;
        }
        case Kind::Double:
            return format_float(reply.number);
        case Kind::Boolean:
            return reply.integer != 0 ? "true" : "false";
        case Kind::BigNumber:
            return reply.text;
        case Kind::Error:
            return fmt::format("(erreur) {}", reply.text);
    }
    // Only a kind without a case above gets here, and it reads as empty text.
    return {};
}

std::string reply_cell_text(const RedisReply& reply) {
    // Only a reply that is itself nil gets the mark; a nil inside a list is written by
    // format_reply as "(nil)".
    if (reply.kind == Kind::Nil) {
        return std::string(base::NULL_MARK);
    }
    // A status reply reads as its text, OK included.
    return format_reply(reply, false);
}

// Takes every row, with no bound, and so leaves `truncated` alone.
records::QueryResult text_grid(const std::vector<std::string>& columns,
                               const std::vector<std::vector<std::string>>& rows) {
    records::QueryResult grid;
    for (const auto& name : columns) {
        grid.columns.push_back(text_column(name));
    }
    for (const auto& row : rows) {
        grid.rows.append_row(row);
    }
    return grid;
}

// Reads three shapes as pairs: a map, a list of two-item lists, and a flat list of even length.
// The pointers lead into `reply`, which must outlive the result and keep its elements unchanged.
std::optional<std::vector<std::pair<const RedisReply*, const RedisReply*>>> reply_pairs(const RedisReply& reply) {
    std::vector<std::pair<const RedisReply*, const RedisReply*>> pairs;
    if (reply.kind == Kind::Map) {
        for (std::size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
            pairs.emplace_back(&reply.elements[i], &reply.elements[i + 1]);
        }
        return pairs;
    }
    if (!is_list(reply)) {
        return std::nullopt;
    }
    const auto& items = reply.elements;
    // Must be tried before the flat reading: [[a, b], [c, d]] also has an even length, and would
    // otherwise give the single pair of [a, b] with [c, d]. One item of another size or kind is
    // enough to rule it out.
    const bool nested = !items.empty() && std::ranges::all_of(items, [](const RedisReply& item) {
        return is_list(item) && item.elements.size() == 2;
    });
    if (nested) {
        for (const RedisReply& item : items) {
            pairs.emplace_back(&item.elements[0], &item.elements[1]);
        }
        return pairs;
    }
    if (items.size() % 2 != 0) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < items.size(); i += 2) {
        pairs.emplace_back(&items[i], &items[i + 1]);
    }
    return pairs;
}

// Rows are numbered from 1. A reply that is not a list or push gives the two headers and no rows.
records::QueryResult reply_array_grid(const RedisReply& reply, std::size_t max_rows) {
    records::QueryResult grid = grid_with({"#", "valeur"});
    if (is_list(reply) || reply.kind == Kind::Push) {
        Rows rows(grid, max_rows);
        std::size_t n = 1;
        for (const RedisReply& item : reply.elements) {
            if (!rows.add({std::to_string(n++), reply_cell_text(item)})) {
                break;
            }
        }
    }
    return grid;
}

// All or nothing: one item that is not a text, even an integer, makes the whole result nullopt.
// The words are quoted as command arguments, so that those holding blanks stay apart once joined.
std::optional<std::vector<std::string>> reply_words(const std::vector<RedisReply>& items) {
    std::vector<std::string> words;
    words.reserve(items.size());
    for (const RedisReply& item : items) {
        if (!is_text(item)) {
            return std::nullopt;
        }
        words.push_back(quote_cli_arg(item.text));
    }
    return words;
}

// Expects [id, [field, value, ...]] and joins the inner words with single spaces into one cell. An
// empty field list is accepted and gives an empty cell.
std::optional<std::pair<std::string, std::string>> stream_entry_row(const RedisReply& entry) {
    if (!is_list(entry) || entry.elements.size() != 2 || !is_list(entry.elements[1])) {
        return std::nullopt;
    }
    auto words = reply_words(entry.elements[1].elements);
    if (!words) {
        return std::nullopt;
    }
    std::string fields;
    for (std::size_t i = 0; i < words->size(); ++i) {
        if (i > 0) {
            fields += ' ';
        }
        fields += (*words)[i];
    }
    return std::pair{format_reply(entry.elements[0], false), std::move(fields)};
}

records::QueryResult reply_grid(const std::vector<std::string>& words, const RedisReply& reply,
                                std::size_t max_rows) {
    // Attributes never reach here: the reply reader drops them and keeps the inner value.
    const std::string command = words.empty() ? std::string() : command_word_upper(&words[0]);
    if (auto grid = scan_page_grid(command, words, reply, max_rows)) {
        return std::move(*grid);
    }
    // Any other kind, such as an error, skips the INFO reading and ends up as a plain result.
    if (command == "INFO" && (is_text(reply) || reply.kind == Kind::Verbatim)) {
        return info_grid(reply, max_rows);
    }
    if (command == "XRANGE" || command == "XREVRANGE") {
        // A reply that does not fit matches none of the pair cases below either, and so reaches
        // structure_grid.
        if (auto grid = stream_grid(reply, max_rows)) {
            return std::move(*grid);
        }
    }
    // Stays empty both for commands without pairs and for replies that do not pair up, so the two
    // share one fallback.
    std::optional<records::QueryResult> paired;
    if (command == "CONFIG" && words.size() >= 2 && command_word_upper(&words[1]) == "GET") {
        paired = pairs_grid(reply, "paramètre", "valeur", max_rows);
    } else if (command == "HGETALL" || (command == "HRANDFIELD" && has_word_from(words, 1, "WITHVALUES"))) {
        paired = pairs_grid(reply, "champ", "valeur", max_rows);
    } else if (command == "ZPOPMIN" || command == "ZPOPMAX" ||
               (command.starts_with('Z') && has_word_from(words, 1, "WITHSCORES"))) {
        paired = pairs_grid(reply, "membre", "score", max_rows);
    }
    if (paired) {
        return std::move(*paired);
    }
    return structure_grid(reply, max_rows);
}

}  // namespace ql::engine::nosql::redis
