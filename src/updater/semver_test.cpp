/*
 * Checks that parsing is strict, that accepted text survives a parse and a print, and that ranking
 * matches a table of version pairs. The table-driven tests add the row's text to their messages,
 * so a failure can be traced to its row.
 */
#include "updater/semver.hpp"

#include <gtest/gtest.h>

namespace ql::updater {
namespace {

TEST(SemVer, ParsesStrictSyntaxAndPrintsCanonicalText) {
    // The long row has hyphens on both sides of '+' and a build number with leading zeros; the
    // last row is the largest 64-bit number.
    const std::vector<std::pair<std::string, std::string>> good = {
        {"0.23.0", "0.23.0"},
        {"1.2.3-rc.1", "1.2.3-rc.1"},
        {"1.2.3+build.7", "1.2.3+build.7"},
        {"1.2.3-alpha-1.0a+001.sha-5114f85", "1.2.3-alpha-1.0a+001.sha-5114f85"},
        {"18446744073709551615.0.0", "18446744073709551615.0.0"},
    };
    for (const auto& [text, canonical] : good) {
        auto v = parse_semver(text);
        ASSERT_TRUE(v) << text << ": " << v.error();
        EXPECT_EQ(semver_text(*v), canonical);
    }
    for (const std::string bad :
         {"", "latest", "0.24", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b",
          "1.2.3-a_b", " 1.2.3", "1.2.3 ", "v1.2.3", "18446744073709551616.0.0"}) {
        auto v = parse_semver(bad);
        EXPECT_FALSE(v) << bad;
        if (!v) {
            EXPECT_FALSE(v.error().empty()) << bad;
        }
    }
}

TEST(SemVer, StripsEveryLeadingV) {
    EXPECT_EQ(strip_leading_v("0.24.0"), "0.24.0");
    EXPECT_EQ(strip_leading_v("v0.24.0"), "0.24.0");
    EXPECT_EQ(strip_leading_v("vv0.24.0"), "0.24.0");
    EXPECT_EQ(strip_leading_v("V0.24.0"), "V0.24.0");
}

// Semantic Versioning's precedence; build metadata takes no part in it, so a rebuild of
// the running version is never offered as newer.
TEST(SemVer, PrecedenceFollowsSemanticVersioning) {
    // The third value is the result for the first version against the second. "beta.2" against
    // "beta.11" would come out reversed in plain text order.
    const std::vector<std::tuple<std::string, std::string, int>> cases = {
        {"0.24.0", "0.23.0", 1},
        {"0.22.9", "0.23.0", -1},
        {"1.0.0", "0.99.99", 1},
        {"0.23.10", "0.23.9", 1},
        {"0.23.0-rc.1", "0.23.0", -1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
        {"1.0.0-alpha.beta", "1.0.0-beta", -1},
        {"1.0.0-beta.2", "1.0.0-beta.11", -1},
        {"1.0.0-rc.1", "1.0.0", -1},
        {"0.23.0+build.7", "0.23.0", 0},
        {"0.23.0+build.7", "0.23.0+build.8", 0},
        {"0.23.0-rc.1+x", "0.23.0-rc.1", 0},
    };
    for (const auto& [a, b, expected] : cases) {
        const auto va = parse_semver(a);
        const auto vb = parse_semver(b);
        ASSERT_TRUE(va && vb) << a << " " << b;
        EXPECT_EQ(compare_precedence(*va, *vb), expected) << a << " vs " << b;
        // Swapping the arguments must flip the sign, so each row also tests the mirrored order.
        EXPECT_EQ(compare_precedence(*vb, *va), -expected) << b << " vs " << a;
    }
}

}  // namespace
}  // namespace ql::updater
