/*
 * Turns a flat list of keys into a tree cut at a separator, and defines the two name comparisons.
 * redis_key_tree makes the display text of each key once and hands it to build_key_tree, which
 * groups one level and calls itself on each group with the text left after the separator. Key
 * nodes refer to their key by position, so a tree is only meaningful beside the list it was built
 * from, in the same order.
 */
#include "engine/nosql/redis/keys.hpp"

#include <algorithm>

#include "engine/nosql/redis/bytes_text.hpp"

namespace ql::engine::nosql::redis {

namespace {

// Nodes sorted by tree order, lower-casing each name once.
void sort_tree_order(std::vector<KeyTreeNode>& nodes) {
    // Sorts pairs of lowered name and index rather than the nodes, so that lower_full runs once
    // per node and not at each comparison.
    std::vector<std::pair<std::string, std::size_t>> order;
    order.reserve(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        order.emplace_back(lower_full(nodes[i].name), i);
    }
    // The comparison reads names from `nodes`, so nothing may be moved out of it before the sort
    // ends. Being stable, the sort keeps two keys with the same text in their listed order.
    std::stable_sort(order.begin(), order.end(), [&nodes](const auto& a, const auto& b) {
        if (a.first != b.first) {
            return a.first < b.first;
        }
        return nodes[a.second].name < nodes[b.second].name;
    });
    std::vector<KeyTreeNode> sorted;
    sorted.reserve(nodes.size());
    for (const auto& [lowered, i] : order) {
        sorted.push_back(std::move(nodes[i]));
    }
    nodes = std::move(sorted);
}

}  // namespace

// Case only decides between names that are otherwise equal: "Alpha" comes before "alpha" because
// 'A' is the smaller byte. sort_tree_order applies the same rule and must change with it.
bool tree_name_less(std::string_view a, std::string_view b) {
    const std::string la = lower_full(a);
    const std::string lb = lower_full(b);
    if (la != lb) {
        return la < lb;
    }
    return a < b;
}

// Names that differ only in case are equivalent here, neither being less than the other.
bool completion_name_less(std::string_view a, std::string_view b) {
    return lower_full(a) < lower_full(b);
}

std::vector<KeyTreeNode> build_key_tree(const std::vector<std::string>& display,
                                        const std::vector<std::pair<std::size_t, std::string>>& entries,
                                        std::string_view prefix, char separator) {
    struct Group {
        std::string segment;
        std::vector<std::pair<std::size_t, std::string>> entries;
    };
    std::vector<Group> groups;
    std::vector<KeyTreeNode> keys;
    for (const auto& [position, rest] : entries) {
        const auto cut = rest.find(separator);
        if (cut == std::string::npos) {
            KeyTreeNode node;
            node.key_index = position;
            // The rest is empty when the key ends with the separator: "a:" sits inside the group
            // "a:" and shows its whole text instead of a blank name.
            node.name = rest.empty() ? display[position] : rest;
            node.path = display[position];
            node.key_count = 1;
            keys.push_back(std::move(node));
            continue;
        }
        // The segment keeps its separator, so prefix + segment is the exact start of the keys
        // below. "a::b" gives "a:", then ":", then the key "b".
        std::string segment = rest.substr(0, cut + 1);
        auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.segment == segment; });
        if (group == groups.end()) {
            groups.push_back(Group{std::move(segment), {}});
            group = std::prev(groups.end());
        }
        group->entries.emplace_back(position, rest.substr(cut + 1));
    }
    std::vector<KeyTreeNode> spaces;
    spaces.reserve(groups.size());
    for (Group& group : groups) {
        KeyTreeNode node;
        node.path = std::string(prefix) + group.segment;
        // Each call passes on texts shorter by at least the separator, so the recursion ends; its
        // depth is the largest number of separators in a key.
        node.children = build_key_tree(display, group.entries, node.path, separator);
        for (const KeyTreeNode& child : node.children) {
            node.key_count += child.key_count;
        }
        // Moved last, since the path above is built from the segment.
        node.name = std::move(group.segment);
        spaces.push_back(std::move(node));
    }
    sort_tree_order(spaces);
    sort_tree_order(keys);
    // Keys are appended after the sorted groups, so groups come first whatever the names.
    for (KeyTreeNode& key : keys) {
        spaces.push_back(std::move(key));
    }
    return spaces;
}

std::vector<KeyTreeNode> redis_key_tree(const std::vector<KeyInfo>& keys) {
    std::vector<std::string> display;
    std::vector<std::pair<std::size_t, std::string>> entries;
    display.reserve(keys.size());
    entries.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        display.push_back(display_bytes(keys[i].key));
        entries.emplace_back(i, display.back());
    }
    return build_key_tree(display, entries, "", ':');
}

}  // namespace ql::engine::nosql::redis
