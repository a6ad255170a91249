// The namespace tree of listed keys ('user:42:profile' under 'user:' and 'user:42:') and
// the two name orders of the engine.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/nosql/redis/scan.hpp"

namespace ql::engine::nosql::redis {

struct KeyTreeNode {
    std::optional<std::size_t> key_index;  // a key node: its position in the listed keys
    std::string name;
    std::string path;
    std::vector<KeyTreeNode> children;
    std::size_t key_count = 0;

    bool operator==(const KeyTreeNode&) const = default;
};

[[nodiscard]] std::vector<KeyTreeNode> redis_key_tree(const std::vector<KeyInfo>& keys);
// One level: `entries` are (key position, rest of its display text) under `prefix`.
[[nodiscard]] std::vector<KeyTreeNode> build_key_tree(const std::vector<std::string>& display,
                                                      const std::vector<std::pair<std::size_t, std::string>>& entries,
                                                      std::string_view prefix, char separator);
[[nodiscard]] bool tree_name_less(std::string_view a, std::string_view b);
[[nodiscard]] bool completion_name_less(std::string_view a, std::string_view b);

}  // namespace ql::engine::nosql::redis
