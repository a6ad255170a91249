// Documents written in shell syntax, for tests.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "engine/nosql/mongo/value.hpp"

namespace ql::engine::nosql::mongo::testing {

// The document the shell text denotes; a text that does not parse fails the test.
inline BsonDoc doc(std::string_view text) {
    auto parsed = parse_shell_document(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? std::move(*parsed) : BsonDoc{};
}

}  // namespace ql::engine::nosql::mongo::testing
