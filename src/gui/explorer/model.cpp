/*
 * Turns the configuration, the open connections and the open/closed flags into the flat row list
 * the explorer shows. ExplorerCache::update hashes the inputs and, when the hash differs, calls
 * build_explorer_rows, whose Builder walks the folder tree depth first and appends to one shared
 * ExplorerRows. Rows refer to folder paths and key nodes by position, so those lists and the row
 * list must grow and shrink together. Data that an open row needs but that is not loaded yet
 * becomes a Loading row plus an entry in a request list, for the caller to act on. The remaining
 * functions derive node ids, carry flags over when folder paths change, and compute labels and
 * counts.
 */
#include "gui/explorer/model.hpp"

#include "base/text.hpp"
#include "engine/nosql/redis/bytes_text.hpp"
#include "engine/nosql/redis/connection.hpp"
#include "engine/nosql/redis/keys.hpp"
#include "engine/ops/rows.hpp"
#include "gui/widgets/ids.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace ql::gui::explorer {

namespace cfg = engine::config;
namespace redis = engine::nosql::redis;

// An empty result means the node was never toggled, which differs from a stored false. Callers
// supply the default with value_or: folders start open, connections, tables and sections start
// closed.
std::optional<bool> ExplorerFlags::get(std::uint64_t id) const {
    if (auto it = values.find(id); it != values.end()) {
        return it->second;
    }
    return std::nullopt;
}

void ExplorerFlags::set(std::uint64_t id, bool value) {
    values[id] = value;
    // The revision is part of explorer_input_hash, so this is what makes a toggle show up in
    // cached rows. Writing to `values` directly without bumping it leaves the old rows in place.
    ++revision;
}

// The id comes from the full path, so renaming or moving a folder changes the ids of its whole
// subtree. move_flags carries the stored flags over to the new ids.
std::uint64_t folder_node_id(std::string_view path) {
    return widgets::WidgetId::of("explorer_folder", path).value();
}
std::uint64_t connection_node_id(std::string_view name) {
    return widgets::WidgetId::of("explorer_connection", name).value();
}
std::uint64_t show_hidden_node_id(std::string_view name) {
    return widgets::WidgetId::of("explorer_show_hidden", name).value();
}
// Redis databases use this id too: key_rows looks up their open flag here with the database name
// as schema.
std::uint64_t schema_node_id(std::string_view connection, std::string_view schema) {
    return widgets::WidgetId::of(connection, schema).value();
}
std::uint64_t table_node_id(std::string_view connection, std::string_view schema, std::string_view table) {
    return widgets::WidgetId::of("explorer_table", connection, schema, table).value();
}

namespace {
// The ids mix their parts in order, so the tables of one schema share this start.
widgets::WidgetId table_node_prefix(std::string_view connection, std::string_view schema) {
    // table_row completes this with `with(name)`. Keep the parts and their order the same as in
    // table_node_id, or flags stored under one id would not be found under the other.
    return widgets::WidgetId::of("explorer_table", connection, schema);
}
}  // namespace
std::uint64_t section_node_id(std::string_view connection, std::string_view schema, std::string_view table,
                              ExplorerSection section) {
    // The enum's number goes into the id, so renumbering ExplorerSection changes the ids of the
    // section nodes.
    return widgets::WidgetId::of(connection, schema, table, static_cast<std::uint8_t>(section)).value();
}
std::uint64_t key_group_node_id(std::string_view connection, std::string_view database, std::string_view prefix) {
    return widgets::WidgetId::of("explorer_key_group", connection, database, prefix).value();
}

// The result picks the row layout: 2 shows keys instead of tables, 1 leaves out the Keys section,
// and 0, the fallback for the other types, shows all three sections.
int engine_group(cfg::DbType type) {
    switch (type) {
        case cfg::DbType::MongoDB:
            return 1;
        case cfg::DbType::Redis:
            return 2;
        default:
            return 0;
    }
}

namespace {

// Takes a decoded code point, not a byte: 0x85 and 0xA0 also occur as continuation bytes inside
// unrelated UTF-8 characters.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Stops at 255 instead of wrapping. A plain increment would turn 255 into 0 and put deeply nested
// rows back at the root level; here 254 gives 255 and 255 stays 255.
std::uint8_t child_depth(std::uint8_t depth) {
    return depth == 255 ? depth : static_cast<std::uint8_t>(depth + 1);
}

// FNV-1a over lengths and bytes, so ("ab","c") and ("a","bc") differ.
class Hasher {
public:
    void add(std::string_view text) {
        // The cast selects the integer overload, so the length takes eight bytes whatever the
        // width of size_t.
        add(static_cast<std::uint64_t>(text.size()));
        for (unsigned char c : text) {
            byte(c);
        }
    }
    void add(std::uint64_t value) {
        for (int i = 0; i < 8; ++i) {
            // Bytes are taken lowest first by shifting, so the result doesn't depend on the
            // machine's byte order.
            byte(static_cast<unsigned char>(value >> (i * 8)));
        }
    }
    [[nodiscard]] std::uint64_t value() const { return h_; }

private:
    void byte(unsigned char c) {
        // FNV-1a mixes the byte in before multiplying; swapping the two steps gives a different
        // hash. The product wraps modulo 2^64, which is defined for unsigned types.
        h_ ^= c;
        h_ *= 0x100000001b3ULL;
    }
    std::uint64_t h_ = 0xcbf29ce484222325ULL;
};

// Lookups for one configured connection, done once per build. The pointers borrow from
// ExplorerInputs, and `open` stays null for a connection that isn't open, so check it before
// reading tables.
struct ConnectionView {
    const cfg::ConnectionConfig* config = nullptr;
    const app::OpenConnection* open = nullptr;
    int group = 0;
    bool connecting = false;
    bool has_error = false;
};

// Lives for a single build. It appends to `out_` as it recurses, and a caller tells whether a
// branch produced anything by comparing list sizes or using the returned bool.
class Builder {
public:
    Builder(const ExplorerInputs& inputs, ExplorerRows& out) : in_(inputs), out_(out) {
        // Trimmed and lower-cased once here because name_matches expects a lowered filter. A
        // filter of only white space becomes empty and so turns filtering off.
        filter_ = base::unicode_lower(trim_filter(inputs.filter));
        // One view per configured connection, in the same order, with no entry skipped: the folder
        // tree's connection indexes and `row.connection` are positions in this list.
        for (const auto& c : inputs.config->connections) {
            ConnectionView view;
            view.config = &c;
            if (auto it = inputs.open->find(c.name); it != inputs.open->end()) {
                view.open = &it->second;
            }
            view.group = engine_group(c.db_type);
            view.connecting = inputs.connecting->contains(c.name);
            view.has_error = inputs.errors->contains(c.name);
            views_.push_back(view);
        }
    }

    // Adds the contents of `node`, not a row for the node itself, which is why the nameless root
    // can be passed in. Returns whether any row was added, which lets the parent drop folders
    // without matches while filtering.
    bool folder(const cfg::FolderNode& node, std::uint8_t depth) {
        const std::size_t start = out_.rows.size();
        for (const auto& sub : node.children) {
            const std::size_t rows_before = out_.rows.size();
            const std::size_t paths_before = out_.folder_paths.size();
            // A filter forces folders open without touching their stored flags, so the earlier
            // state returns when the filter is cleared.
            const bool open = filtering() || flag(folder_node_id(sub.path)).value_or(true);
            ExplorerRow row;
            row.kind = RowKind::Folder;
            row.depth = depth;
            row.open = open;
            // Must be read before the path is pushed: the size at this point is the position the
            // path is about to take.
            row.index = static_cast<std::uint32_t>(out_.folder_paths.size());
            // Counts the connections of the whole subtree, whether or not the filter or a closed
            // folder hides them.
            row.count = count_connections(sub);
            out_.folder_paths.push_back(sub.path);
            out_.rows.push_back(row);
            bool appended = false;
            if (open) {
                appended = folder(sub, child_depth(depth));
            }
            // An empty branch has already removed its own rows and paths, so only this folder's
            // row and path are left to undo. Both lists are cut back together to keep later
            // `index` values right. No load request can be left behind, since those are made only
            // after a connection row has been added.
            if (filtering() && !appended) {
                out_.rows.resize(rows_before);
                out_.folder_paths.resize(paths_before);
            }
        }
        // Connections follow the sub-folders at the same depth.
        for (std::size_t index : node.connections) {
            if (index < views_.size()) {
                connection(static_cast<std::uint32_t>(index), depth);
            }
        }
        return out_.rows.size() > start;
    }

private:
    [[nodiscard]] bool filtering() const { return !filter_.empty(); }
    [[nodiscard]] std::optional<bool> flag(std::uint64_t id) const { return in_.flags->get(id); }

    // Recursive sum: a folder with 2 connections of its own and a child holding 3 gives 5.
    static std::uint64_t count_connections(const cfg::FolderNode& node) {
        std::uint64_t n = node.connections.size();
        for (const auto& sub : node.children) {
            n += count_connections(sub);
        }
        return n;
    }

    // Schemas shown for the connection (hidden ones only with its switch on).
    std::vector<std::uint32_t> visible_schemas(const ConnectionView& view) const {
        std::vector<std::uint32_t> out;
        const bool show_hidden = flag(show_hidden_node_id(view.config->name)).value_or(false);
        const auto& hidden = view.config->hidden_schemas;
        for (std::uint32_t i = 0; i < view.open->tables.size(); ++i) {
            const auto& name = view.open->tables[i].name;
            if (show_hidden || std::find(hidden.begin(), hidden.end(), name) == hidden.end()) {
                out.push_back(i);
            }
        }
        return out;
    }

    bool is_hidden(const ConnectionView& view, const std::string& schema) const {
        const auto& hidden = view.config->hidden_schemas;
        return std::find(hidden.begin(), hidden.end(), schema) != hidden.end();
    }

    // Only table names are compared with the filter. A schema whose own name matches but whose
    // tables don't gives an empty list, and is then left out by connection().
    std::vector<std::uint32_t> matching_tables(const app::OpenConnection& open, std::uint32_t schema) const {
        std::vector<std::uint32_t> out;
        const auto& tables = open.tables[schema].tables;
        for (std::uint32_t t = 0; t < tables.size(); ++t) {
            if (name_matches(tables[t], filter_)) {
                out.push_back(t);
            }
        }
        return out;
    }

    // Has three outcomes: null when the name is no database index or its keys aren't loaded, an
    // error when loading failed, or the tree itself. Callers must test for null before
    // has_value().
    const std::expected<app::RedisKeyTree, std::string>* key_tree(const app::OpenConnection& open,
                                                                  std::uint32_t schema) const {
        const auto db = redis::parse_db_index(open.tables[schema].name);
        if (!db) {
            return nullptr;
        }
        auto it = open.key_trees.find(*db);
        return it == open.key_trees.end() ? nullptr : &it->second;
    }

    // Returns positions in the loaded key list. A missing or failed tree gives an empty list, so
    // while filtering such a database disappears instead of being loaded.
    std::vector<std::size_t> matching_keys(const app::OpenConnection& open, std::uint32_t schema) const {
        std::vector<std::size_t> out;
        const auto* tree = key_tree(open, schema);
        if (tree == nullptr || !tree->has_value()) {
            return out;
        }
        const auto& keys = (*tree)->keys;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // The filter is applied to the display form of the key, the text the rows carry, not
            // to its raw bytes.
            if (!filtering() || name_matches(redis::display_bytes(keys[i].key), filter_)) {
                out.push_back(i);
            }
        }
        return out;
    }

    // Filtered and unfiltered output take separate paths. With a filter, a connection appears only
    // if it is open and something inside it matches; its own name is not compared.
    void connection(std::uint32_t index, std::uint8_t depth) {
        const ConnectionView& view = views_[index];
        const std::string& name = view.config->name;
        const std::uint8_t inner = child_depth(depth);
        ExplorerRow row;
        row.kind = RowKind::Connection;
        row.depth = depth;
        row.connection = index;
        if (filtering()) {
            if (view.open == nullptr) {
                return;
            }
            // Matches are gathered before any row is pushed, so a connection without matches
            // leaves no row behind and folder() sees that nothing was added.
            std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> selected;
            for (std::uint32_t s : visible_schemas(view)) {
                if (view.group == 2) {
                    if (!matching_keys(*view.open, s).empty()) {
                        selected.emplace_back(s, std::vector<std::uint32_t>{});
                    }
                } else if (auto tables = matching_tables(*view.open, s); !tables.empty()) {
                    selected.emplace_back(s, std::move(tables));
                }
            }
            if (selected.empty()) {
                return;
            }
            row.open = true;
            out_.rows.push_back(row);
            for (auto& [s, tables] : selected) {
                if (view.group == 2) {
                    key_rows(view, index, s, inner, false);
                } else {
                    schema_rows(view, index, s, inner, false, &tables);
                }
            }
            return;
        }
        const bool flagged = flag(connection_node_id(name)).value_or(false);
        // The stored flag alone isn't enough: a connection flagged open that is neither open nor
        // connecting is drawn closed, and its flag is kept for when it opens.
        row.open = flagged && (view.open != nullptr || view.connecting);
        out_.rows.push_back(row);
        if (row.open) {
            if (view.open == nullptr) {
                placeholder(kConnectingText, inner);
            } else if (view.open->tables.empty()) {
                placeholder(kNoTableText, inner);
            } else {
                const auto visible = visible_schemas(view);
                if (visible.empty()) {
                    placeholder(kAllHiddenText, inner);
                }
                for (std::uint32_t s : visible) {
                    if (view.group == 2) {
                        // A lone visible schema or database opens by default, saving a click; an
                        // explicit flag still wins.
                        key_rows(view, index, s, inner, visible.size() == 1);
                    } else {
                        schema_rows(view, index, s, inner, visible.size() == 1, nullptr);
                    }
                }
            }
        }
        // Outside the `row.open` block on purpose: a failed connection is drawn closed, yet its
        // error row must still appear beneath it.
        if (view.open == nullptr && view.has_error) {
            ExplorerRow error;
            error.kind = RowKind::ConnectionError;
            error.depth = inner;
            error.connection = index;
            out_.rows.push_back(error);
        }
    }

    void placeholder(std::string_view text, std::uint8_t depth) {
        ExplorerRow row;
        row.kind = RowKind::Placeholder;
        row.depth = depth;
        row.text = text;
        out_.rows.push_back(row);
    }

    // For rows that need no more than their position in the tree. `table` stays 0 for the Redis
    // rows, where it has no meaning.
    void simple(RowKind kind, std::uint8_t depth, std::uint32_t connection, std::uint32_t schema,
                std::uint32_t table = 0) {
        ExplorerRow row;
        row.kind = kind;
        row.depth = depth;
        row.connection = connection;
        row.schema = schema;
        row.table = table;
        out_.rows.push_back(row);
    }

    ExplorerRow schema_row(const ConnectionView& view, std::uint32_t connection, std::uint32_t schema,
                           std::uint8_t depth) const {
        ExplorerRow row;
        row.kind = RowKind::Schema;
        row.depth = depth;
        row.connection = connection;
        row.schema = schema;
        // With the show-hidden switch on, hidden schemas are listed as well, and this marks them
        // apart from the others.
        row.hidden = is_hidden(view, view.open->tables[schema].name);
        return row;
    }

    // `matching` selects the mode. Null means no filter: the stored flag decides whether the
    // schema is open, and all tables are listed. Otherwise the schema is forced open and only the
    // given table positions are listed.
    void schema_rows(const ConnectionView& view, std::uint32_t connection, std::uint32_t schema, std::uint8_t depth,
                     bool only_visible, const std::vector<std::uint32_t>* matching) {
        const auto& group = view.open->tables[schema];
        ExplorerRow row = schema_row(view, connection, schema, depth);
        if (matching != nullptr) {
            row.open = true;
            // While filtering the count is that of the matches, so 3 hits among 40 tables show as
            // 3.
            row.count = matching->size();
        } else {
            row.open = flag(schema_node_id(view.config->name, group.name)).value_or(only_visible);
            row.count = group.tables.size();
        }
        out_.rows.push_back(row);
        if (!row.open) {
            return;
        }
        // Computed once per schema, so each table only has to mix its own name into the id.
        const auto prefix = table_node_prefix(view.config->name, group.name);
        if (matching != nullptr) {
            for (std::uint32_t t : *matching) {
                table_row(view, connection, schema, t, child_depth(depth), prefix);
            }
        } else {
            for (std::uint32_t t = 0; t < group.tables.size(); ++t) {
                table_row(view, connection, schema, t, child_depth(depth), prefix);
            }
        }
    }

    void table_row(const ConnectionView& view, std::uint32_t connection, std::uint32_t schema, std::uint32_t table,
                   std::uint8_t depth, const widgets::WidgetId& prefix) {
        const auto& group = view.open->tables[schema];
        const auto& name = group.tables[table];
        ExplorerRow row;
        row.kind = RowKind::Table;
        row.depth = depth;
        row.connection = connection;
        row.schema = schema;
        row.table = table;
        // Unlike folders and schemas, tables follow their stored flag while filtering too, so a
        // filter doesn't open every match and request its details.
        row.open = flag(prefix.with(name).value()).value_or(false);
        out_.rows.push_back(row);
        if (!row.open) {
            return;
        }
        const std::uint8_t inner = child_depth(depth);
        const std::string qualified = qualified_table_name(*view.open, group.name, name);
        auto it = view.open->table_details.find(qualified);
        // No entry means the details were never fetched. The Loading row is shown either way, but
        // the request is queued only if no load is running, which avoids asking twice for the same
        // table.
        if (it == view.open->table_details.end()) {
            simple(RowKind::Loading, inner, connection, schema, table);
            if (!view.open->details_loading.contains(qualified)) {
                out_.detail_requests.emplace_back(connection, qualified);
            }
            return;
        }
        // An entry without a value records a failed load. It gets an error row and no new request,
        // so a failing table isn't queried again at each rebuild.
        if (!it->second) {
            simple(RowKind::TableDetailsError, inner, connection, schema, table);
            return;
        }
        const auto& details = *it->second;
        // MongoDB tables have no Keys section.
        const std::vector<ExplorerSection> sections =
            view.group == 1 ? std::vector{ExplorerSection::Columns, ExplorerSection::Indexes}
                            : std::vector{ExplorerSection::Columns, ExplorerSection::Keys, ExplorerSection::Indexes};
        for (ExplorerSection s : sections) {
            const std::size_t n = section_item_count(details, s);
            ExplorerRow section;
            section.kind = RowKind::Section;
            section.depth = inner;
            section.section = s;
            section.connection = connection;
            section.schema = schema;
            section.table = table;
            section.count = n;
            section.open = flag(section_node_id(view.config->name, group.name, name, s)).value_or(false);
            out_.rows.push_back(section);
            if (!section.open) {
                continue;
            }
            const std::uint8_t item_depth = child_depth(inner);
            for (std::size_t i = 0; i < n; ++i) {
                // Copying the section row keeps its section, connection, schema and table. The
                // fields that apply to the header only, the open state and the count, are then
                // reset.
                ExplorerRow item = section;
                item.kind = RowKind::SectionItem;
                item.depth = item_depth;
                item.open = false;
                item.count.reset();
                item.index = static_cast<std::uint32_t>(i);
                out_.rows.push_back(item);
            }
            // This row is added after the items, not in place of them. If reading the foreign keys
            // failed, a primary key found among the columns still has its item above the notice.
            const bool unavailable = (s == ExplorerSection::Keys && details.foreign_keys_error) ||
                                     (s == ExplorerSection::Indexes && details.indexes_error);
            if (unavailable) {
                ExplorerRow item = section;
                item.kind = RowKind::SectionUnavailable;
                item.depth = item_depth;
                item.open = false;
                item.count.reset();
                out_.rows.push_back(item);
            }
        }
    }

    // The Redis counterpart of schema_rows: the database takes the place of the schema, and below
    // it come key groups and keys.
    void key_rows(const ConnectionView& view, std::uint32_t connection, std::uint32_t schema, std::uint8_t depth,
                  bool only_visible) {
        const auto& group = view.open->tables[schema];
        const auto db = redis::parse_db_index(group.name);
        const auto* tree = key_tree(*view.open, schema);
        ExplorerRow row = schema_row(view, connection, schema, depth);
        row.open = filtering() || flag(schema_node_id(view.config->name, group.name)).value_or(only_visible);
        // This is the number of keys loaded, also while filtering; it stays absent until a tree
        // has loaded successfully.
        if (tree != nullptr && tree->has_value()) {
            row.count = (*tree)->keys.size();
        }
        out_.rows.push_back(row);
        // A name that is no database index can't be loaded, so the row stays without children even
        // when open. Past this point `*db` may be used.
        if (!row.open || !db) {
            return;
        }
        const std::uint8_t inner = child_depth(depth);
        if (tree == nullptr) {
            simple(RowKind::Loading, inner, connection, schema);
            if (!view.open->keys_loading.contains(*db)) {
                out_.key_tree_requests.emplace_back(connection, *db);
            }
            return;
        }
        if (!tree->has_value()) {
            simple(RowKind::KeysError, inner, connection, schema);
            return;
        }
        const auto& keys = (*tree)->keys;
        // No return here: an empty list passes through the steps below without adding keys, and
        // the truncated row can still follow.
        if (keys.empty()) {
            placeholder(kNoKeyText, inner);
        }
        const auto matching = matching_keys(*view.open, schema);
        std::vector<redis::KeyTreeNode> nodes;
        // With every key matching, the full list is grouped as it is and its indexes are already
        // right. Otherwise a subset is copied and grouped, which leaves indexes into the subset
        // that need translating.
        if (matching.size() == keys.size()) {
            nodes = redis::redis_key_tree(keys);
        } else {
            std::vector<redis::KeyInfo> subset;
            subset.reserve(matching.size());
            for (std::size_t i : matching) {
                subset.push_back(keys[i]);
            }
            nodes = redis::redis_key_tree(subset);
            remap_keys(nodes, matching);
        }
        // When grouping yields no nodes, each matching key becomes a leaf of its own, so the keys
        // are still listed, flat. These indexes already refer to the full list and need no
        // remapping.
        if (nodes.empty()) {
            for (std::size_t i : matching) {
                redis::KeyTreeNode leaf;
                leaf.key_index = i;
                leaf.name = redis::display_bytes(keys[i].key);
                leaf.path = leaf.name;
                leaf.key_count = 1;
                nodes.push_back(std::move(leaf));
            }
        }
        key_group_rows(view, connection, schema, nodes, inner);
        if ((*tree)->truncated) {
            simple(RowKind::KeysTruncated, inner, connection, schema);
        }
    }

    // Translates positions in the subset into positions in the full key list. With `matching` =
    // {1, 4}, a node with index 1 ends up with 4. It must run exactly once per tree, since a
    // second pass would translate already translated indexes.
    static void remap_keys(std::vector<redis::KeyTreeNode>& nodes, const std::vector<std::size_t>& matching) {
        for (auto& node : nodes) {
            if (node.key_index && *node.key_index < matching.size()) {
                node.key_index = matching[*node.key_index];
            }
            remap_keys(node.children, matching);
        }
    }

    // Adds one KeyNode for each node it visits, then recurses only into open groups. Nodes under a
    // closed group get neither a row nor a KeyNode.
    void key_group_rows(const ConnectionView& view, std::uint32_t connection, std::uint32_t schema,
                        const std::vector<redis::KeyTreeNode>& nodes, std::uint8_t depth) {
        const auto& database = view.open->tables[schema].name;
        for (const auto& node : nodes) {
            KeyNode kn;
            kn.is_key = node.key_index.has_value();
            // For a pure group this 0 is only a filler, so check `is_key` before using the index.
            kn.key_index = node.key_index.value_or(0);
            kn.name = node.name;
            kn.prefix = node.path;
            kn.key_count = node.key_count;
            // Taken before the push, so it is the position the new entry receives.
            const auto node_index = static_cast<std::uint32_t>(out_.key_nodes.size());
            out_.key_nodes.push_back(std::move(kn));
            ExplorerRow row;
            row.depth = depth;
            row.connection = connection;
            row.schema = schema;
            row.index = node_index;
            // A node can be a key and a prefix of other keys at once. It is then shown as a group,
            // and its KeyNode still has `is_key` set and a usable index.
            if (!node.children.empty() || !node.key_index) {
                row.kind = RowKind::KeyGroup;
                row.open = filtering() ||
                           flag(key_group_node_id(view.config->name, database, node.path)).value_or(false);
                out_.rows.push_back(row);
                if (row.open) {
                    key_group_rows(view, connection, schema, node.children, child_depth(depth));
                }
            } else {
                row.kind = RowKind::Key;
                out_.rows.push_back(row);
            }
        }
    }

    const ExplorerInputs& in_;
    ExplorerRows& out_;
    std::string filter_;
    // Filled in the constructor and not resized later, so the references connection() takes into
    // it stay valid.
    std::vector<ConnectionView> views_;
};

}  // namespace

// Works on whole code points from both ends, since white space such as U+00A0 takes more than one
// byte. Text made up only of white space gives an empty string.
std::string trim_filter(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end) {
        char32_t c = 0;
        bool truncated = false;
        const std::size_t n = base::decode_utf8(text, begin, c, truncated);
        if (!is_white_space(c)) {
            break;
        }
        begin += n;
    }
    while (end > begin) {
        std::size_t start = end - 1;
        // UTF-8 continuation bytes have the form 10xxxxxx. Stepping back over them finds the first
        // byte of the last character: for U+00A0, stored as C2 A0, it moves from A0 to C2. The
        // bound at `begin` keeps it inside the remaining text.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        char32_t c = 0;
        bool truncated = false;
        (void)base::decode_utf8(text, start, c, truncated);
        if (!is_white_space(c)) {
            break;
        }
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

// An empty filter matches everything. Names with non-ASCII bytes need full Unicode lower-casing
// and take the slower branch.
bool name_matches(std::string_view name, std::string_view lowered_filter) {
    if (lowered_filter.empty()) {
        return true;
    }
    const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; });
    if (!ascii) {
        return base::unicode_lower(name).find(lowered_filter) != std::string::npos;
    }
    // Plain ASCII names (nearly all of them) are compared in place, without a lower-cased copy.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // This length test is valid only here, because ASCII lower-casing keeps the byte count.
    if (lowered_filter.size() > name.size()) {
        return false;
    }
    // Tries each start position in turn. For "Users" and "ser", position 0 fails on 'u' against
    // 's', then position 1 matches all three characters.
    for (std::size_t at = 0; at + lowered_filter.size() <= name.size(); ++at) {
        std::size_t i = 0;
        while (i < lowered_filter.size() && lower(name[at + i]) == lowered_filter[i]) {
            ++i;
        }
        if (i == lowered_filter.size()) {
            return true;
        }
    }
    return false;
}

// Anything that affects the rows must reach this hash, or the cache keeps serving old ones. The
// tables, details and key trees of open connections aren't hashed themselves; changes to them
// count only through `connections_revision`.
std::uint64_t explorer_input_hash(const ExplorerInputs& in) {
    Hasher h;
    // Hashed after trimming, as the Builder uses it, so typing a trailing space doesn't cause a
    // rebuild.
    h.add(trim_filter(in.filter));
    h.add(in.flags->revision);
    h.add(in.connections_revision);
    // Each list is preceded by its length, so an entry moving from the end of one list to the
    // start of the next changes the hash.
    h.add(static_cast<std::uint64_t>(in.config->folders.size()));
    for (const auto& f : in.config->folders) {
        h.add(f);
    }
    h.add(static_cast<std::uint64_t>(in.config->connections.size()));
    for (const auto& c : in.config->connections) {
        h.add(c.name);
        // The presence flag sets a connection without a folder apart from one whose folder text
        // equals the fallback used on the next line.
        h.add(std::uint64_t{c.folder.has_value()});
        h.add(c.folder.value_or(""));
        h.add(static_cast<std::uint64_t>(c.hidden_schemas.size()));
        for (const auto& s : c.hidden_schemas) {
            h.add(s);
        }
    }
    // Only the names are hashed, since an error row carries no message text. They are copied as
    // views and sorted because an unordered_map has no fixed iteration order, and equal contents
    // must hash equally. The `connecting` set and `open` map are ordered already.
    std::vector<std::string_view> errors;
    errors.reserve(in.errors->size());
    for (const auto& [name, text] : *in.errors) {
        errors.push_back(name);
    }
    std::sort(errors.begin(), errors.end());
    h.add(static_cast<std::uint64_t>(errors.size()));
    for (auto name : errors) {
        h.add(name);
    }
    h.add(static_cast<std::uint64_t>(in.connecting->size()));
    for (const auto& name : *in.connecting) {
        h.add(name);
    }
    h.add(static_cast<std::uint64_t>(in.open->size()));
    for (const auto& [name, open] : *in.open) {
        h.add(name);
    }
    return h.value();
}

ExplorerRows build_explorer_rows(const ExplorerInputs& inputs) {
    ExplorerRows out;
    const auto tree = cfg::build_folder_tree(*inputs.config);
    // Holds every folder, including those inside closed folders or removed by the filter, whereas
    // `folder_paths` holds only the folders that have a row.
    out.all_folder_paths = collect_folder_paths(tree);
    Builder builder(inputs, out);
    builder.folder(tree, 0);
    return out;
}

// The returned reference, and positions taken from its rows, hold only until a later call rebuilds
// them.
const ExplorerRows& ExplorerCache::update(const ExplorerInputs& inputs) {
    const std::uint64_t h = explorer_input_hash(inputs);
    // The test for missing rows is needed on the first call, because `hash` starts at 0 and that
    // value alone doesn't show that nothing was built.
    if (!rows || h != hash) {
        rows = build_explorer_rows(inputs);
        hash = h;
        ++rebuilds;
    }
    return *rows;
}

// An empty parent stands for the root and adds no slash: "b" under the root stays "b", under "a"
// it becomes "a/b".
std::string join_folder_path(std::string_view parent, std::string_view name) {
    if (parent.empty()) {
        return std::string(name);
    }
    return fmt::format("{}/{}", parent, name);
}

// The first connection with this name decides. An unknown name, a connection without a folder and
// a path that can't be normalized all give an empty string, so callers can't tell these cases
// apart.
std::string folder_path_of_connection(const std::vector<ConnectionConfig>& connections, std::string_view name) {
    for (const auto& c : connections) {
        if (c.name == name) {
            if (!c.folder) {
                return {};
            }
            auto normal = cfg::normalize_folder_path(*c.folder);
            return normal ? *normal : std::string{};
        }
    }
    return {};
}

namespace {
// Parents come before their children. The path of the starting node is not included.
void collect_paths(const cfg::FolderNode& node, std::vector<std::string>& out) {
    for (const auto& sub : node.children) {
        out.push_back(sub.path);
        collect_paths(sub, out);
    }
}
}  // namespace

std::vector<std::string> collect_folder_paths(const cfg::FolderNode& tree) {
    std::vector<std::string> out;
    collect_paths(tree, out);
    return out;
}

// Keeps the existing order and compares names exactly, by a linear search.
void push_unique_name(std::vector<std::string>& list, std::string_view name) {
    if (std::find(list.begin(), list.end(), name) == list.end()) {
        list.emplace_back(name);
    }
}

std::string folder_hover_text(std::string_view path) {
    std::string out;
    for (char c : path) {
        // Going byte by byte is fine for UTF-8, where the byte of '/' never occurs inside a longer
        // character.
        if (c == '/') {
            out += " › ";
        } else {
            out += c;
        }
    }
    return out;
}

// `folders` must hold the paths from before the change. An empty `from` gives no pairs.
std::vector<std::pair<std::uint64_t, std::uint64_t>> remap_folder_ids(const std::vector<std::string>& folders,
                                                                      std::string_view from, std::string_view to) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& path : folders) {
        if (!from.empty() && cfg::is_in_folder(path, from)) {
            // Swaps the leading `from` for `to` and keeps the rest, including its slash: with "a"
            // moved to "x/a", "a/b" becomes "x/a" + "/b".
            const std::string moved = std::string(to) + path.substr(from.size());
            out.emplace_back(folder_node_id(path), folder_node_id(moved));
        }
    }
    return out;
}

// The deleted folder gets no pair, so its own flag isn't carried anywhere.
std::vector<std::pair<std::uint64_t, std::uint64_t>> moved_up_folder_ids(const std::vector<std::string>& folders,
                                                                         std::string_view deleted) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    const std::string prefix = std::string(deleted) + "/";
    const std::string parent = cfg::parent_folder(deleted);
    for (const auto& path : folders) {
        // The slash in the prefix keeps siblings out: deleting "a/b" affects "a/b/c" but not
        // "a/bc". With "a" as the parent, "a/b/c" becomes "a/c".
        if (path.size() > prefix.size() && path.starts_with(prefix)) {
            out.emplace_back(folder_node_id(path), folder_node_id(join_folder_path(parent, path.substr(prefix.size()))));
        }
    }
    return out;
}

// Two passes, because a new id can also be another pair's old id. With pairs 1→2 and 2→3 and flags
// 1 = true, 2 = false, the result is 2 = true, 3 = false; moving them one by one would overwrite
// flag 2 before it was read.
void move_flags(ExplorerFlags& flags, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs) {
    std::vector<std::pair<std::uint64_t, bool>> carried;
    for (const auto& [old_id, new_id] : pairs) {
        if (auto it = flags.values.find(old_id); it != flags.values.end()) {
            carried.emplace_back(new_id, it->second);
            flags.values.erase(it);
        }
    }
    for (const auto& [id, value] : carried) {
        flags.values[id] = value;
    }
    // One bump covers the whole batch, and it happens even when no flag was moved.
    ++flags.revision;
}

std::string redis_count_label(const app::OpenConnection& open, std::string_view schema) {
    const auto db = redis::parse_db_index(schema);
    if (!db) {
        return {};
    }
    // "s" unless the count is exactly 1, so an empty database reads "0 clés".
    if (open.key_counts) {
        auto it = open.key_counts->find(*db);
        // A database absent from the server's counts is taken to hold no keys.
        const std::uint64_t k = it == open.key_counts->end() ? 0 : it->second;
        return fmt::format("{}{} clé{}", "", k, k == 1 ? "" : "s");
    }
    // A tree that failed to load is skipped here, which leaves the label empty.
    if (auto it = open.key_trees.find(*db); it != open.key_trees.end() && it->second) {
        const std::uint64_t k = it->second->keys.size();
        // A scan that stopped early gives only a lower bound: 500 loaded keys read "+500 clés".
        if (it->second->truncated) {
            return fmt::format("+{} clés", k);
        }
        return fmt::format("{} clé{}", k, k == 1 ? "" : "s");
    }
    return {};
}

// A primary key takes one row however many columns it spans: two key columns and two foreign keys
// give 3.
std::size_t key_row_count(const engine::db::TableStructure& structure) {
    const bool has_pk = std::any_of(structure.columns.begin(), structure.columns.end(),
                                    [](const auto& c) { return c.is_primary_key; });
    return structure.foreign_keys.size() + (has_pk ? 1 : 0);
}

// table_row uses this both as the section's count and as its number of item rows, so the two
// agree.
std::size_t section_item_count(const engine::db::TableStructure& structure, ExplorerSection section) {
    switch (section) {
        case ExplorerSection::Columns:
            return structure.columns.size();
        case ExplorerSection::Keys:
            return key_row_count(structure);
        case ExplorerSection::Indexes:
            return structure.indexes.size();
    }
    return 0;
}

// The result is also the key into `table_details` and `details_loading` and the name put in
// `detail_requests`. Loaded details must be stored under exactly this string, or the table stays
// on its Loading row.
std::string qualified_table_name(const app::OpenConnection& open, std::string_view schema, std::string_view table) {
    const auto quotes = engine::sql::identifier_quotes(open.config.db_type);
    return engine::ops::quote_qualified_name(schema, table, quotes.open, quotes.close);
}

}  // namespace ql::gui::explorer
