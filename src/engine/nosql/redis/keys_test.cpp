// The namespace tree of listed keys and its order.
#include "engine/nosql/redis/keys.hpp"

#include <gtest/gtest.h>

namespace ql::engine::nosql::redis {
namespace {

// Only the key is filled in, as the tree reads no other field of KeyInfo.
std::vector<KeyInfo> infos(std::initializer_list<const char*> keys) {
    std::vector<KeyInfo> out;
    for (const char* k : keys) {
        out.push_back(KeyInfo{k, {}, {}, {}});
    }
    return out;
}

// "name(path)[count]{children}" for a compact comparison.
std::string shape(const std::vector<KeyTreeNode>& nodes) {
    std::string out;
    for (const KeyTreeNode& n : nodes) {
        out += n.name + "(" + n.path + ")[" + std::to_string(n.key_count) + "]";
        // Only key nodes carry an index, so "#" tells the key "a:" from the group "a:".
        if (n.key_index) {
            out += "#" + std::to_string(*n.key_index);
        }
        if (!n.children.empty()) {
            out += "{" + shape(n.children) + "}";
        }
        out += " ";
    }
    return out;
}

TEST(RedisKeyTree, NamespacesFirstThenKeysInTreeOrder) {
    // "User:" and "user:" are separate groups, equal once lowered, so the byte order puts the
    // capital first.
    EXPECT_EQ(shape(redis_key_tree(infos({"user:1", "user:2", "User:3", "cart", "a:b:c"}))),
              "a:(a:)[1]{b:(a:b:)[1]{c(a:b:c)[1]#4 } } User:(User:)[1]{3(User:3)[1]#2 } "
              "user:(user:)[2]{1(user:1)[1]#0 2(user:2)[1]#1 } cart(cart)[1]#3 ");
    // A key ending with the separator is both a group and, under its full text, the key inside it.
    EXPECT_EQ(shape(redis_key_tree(infos({"a:"}))), "a:(a:)[1]{a:(a:)[1]#0 } ");
    EXPECT_EQ(shape(redis_key_tree(infos({":x"}))), ":(:)[1]{x(:x)[1]#0 } ");
    EXPECT_EQ(shape(redis_key_tree(infos({"a::b"}))), "a:(a:)[1]{:(a::)[1]{b(a::b)[1]#0 } } ");
    // "aaa" sorts before "z:" by name, yet the group comes first.
    EXPECT_EQ(shape(redis_key_tree(infos({"aaa", "z:1"}))), "z:(z:)[1]{1(z:1)[1]#1 } aaa(aaa)[1]#0 ");
    // Repeated keys are not merged and keep their listed order.
    EXPECT_EQ(shape(redis_key_tree(infos({"k", "k"}))), "k(k)[1]#0 k(k)[1]#1 ");
    EXPECT_TRUE(redis_key_tree({}).empty());
    // Bytes that are not text are grouped by their shown form.
    EXPECT_EQ(shape(redis_key_tree(infos({"\xff:1"}))), "\"\\xff:(\"\\xff:)[1]{1\"(\"\\xff:1\")[1]#0 } ");
}

TEST(RedisKeyTree, NameOrders) {
    EXPECT_TRUE(tree_name_less("Alpha", "alpha"));
    EXPECT_FALSE(tree_name_less("alpha", "Alpha"));
    // With the next line, shows that neither name is less, where tree_name_less does choose.
    EXPECT_FALSE(completion_name_less("Alpha", "alpha"));
    EXPECT_FALSE(completion_name_less("alpha", "Alpha"));
    EXPECT_TRUE(tree_name_less("ab", "abc"));
    // No accent folding: 'z' is the byte 0x7A and "é" starts with 0xC3.
    EXPECT_TRUE(tree_name_less("Zeta", "épée") );
    EXPECT_TRUE(tree_name_less("ÉA", "éb"));  // full lower-casing before bytes
}

}  // namespace
}  // namespace ql::engine::nosql::redis
