// The texts a failed console unit shows.
#include "engine/ops/query.hpp"

#include <gtest/gtest.h>

namespace ql::engine::ops {
namespace {

// The two kinds without data give a fixed sentence. Failed passes its message through unchanged,
// and RolledBack puts a prefix before its own, so "duplicate key" reads as a rolled back
// transaction. Texts are compared exactly, punctuation included.
TEST(CursorQueryErrorText, EachKindHasItsText) {
    const struct {
        ScriptError error;
        const char* text;
    } cases[] = {
        {script::TransactionNotTerminated{}, "Transaction not terminated: add COMMIT or ROLLBACK"},
        {script::NoQueryAtCursor{}, "No query at cursor position"},
        {script::Failed{"relation \"x\" does not exist"}, "relation \"x\" does not exist"},
        {script::RolledBack{"duplicate key"}, "Transaction rolled back: duplicate key"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cursor_query_error_text(c.error), c.text);
    }
}

}  // namespace
}  // namespace ql::engine::ops
