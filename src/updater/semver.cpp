/*
 * Parses version text into a SemVer, ranks two versions and writes one back as text. Parsing cuts
 * the text into core, pre-release and build parts, splits each at its dots and checks the pieces;
 * the first failure ends it with a message. Identifiers stay as text, so pre-release numbers have
 * no size limit. Ranking relies on the form that parsing enforces, above all on numbers without
 * leading zeros.
 */
#include "updater/semver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace ql::updater {

namespace {

bool is_digits(std::string_view s) noexcept {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) noexcept {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view part, std::string_view what) {
    if (!is_digits(part)) {
        return std::unexpected(fmt::format("{} version number is not a number: \"{}\"", what, part));
    }
    if (part.size() > 1 && part.front() == '0') {
        return std::unexpected(fmt::format("{} version number has a leading zero: \"{}\"", what, part));
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The digits are already checked, so the failure left is overflow: 18446744073709551615 fits
    // in 64 bits, one more does not.
    if (ec != std::errc() || end != part.data() + part.size()) {
        return std::unexpected(fmt::format("{} version number is too large: \"{}\"", what, part));
    }
    return value;
}

// An empty piece is kept, not skipped: "a..b" gives "a", "", "b" and an empty text gives one empty
// piece, which the callers' checks then refuse. The pieces are views into `text` and must not
// outlive it.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        parts.push_back(
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) {
            return parts;
        }
        start = dot + 1;
    }
}

std::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view text, bool pre) {
    std::vector<std::string> ids;
    for (const std::string_view id : split_dots(text)) {
        const std::string_view what = pre ? "pre-release" : "build metadata";
        if (!is_identifier(id)) {
            return std::unexpected(fmt::format("invalid {} identifier \"{}\"", what, id));
        }
        // Only pre-release numbers are held to this: "01" fails while "0" and "0a" pass, and build
        // metadata may hold "001".
        if (pre && id.size() > 1 && id.front() == '0' && is_digits(id)) {
            return std::unexpected(fmt::format("pre-release identifier has a leading zero: \"{}\"", id));
        }
        ids.emplace_back(id);
    }
    return ids;
}

// Digit strings are compared as text, so their value cannot overflow: "2" ranks below "11" by
// length, "12" above "11" by its characters. Numbers must come without leading zeros for this to
// hold.
int compare_identifier(const std::string& a, const std::string& b) noexcept {
    const bool a_num = is_digits(a);
    const bool b_num = is_digits(b);
    if (a_num && b_num) {
        // No leading zeros, so the longer number is the larger one.
        if (a.size() != b.size()) {
            return a.size() < b.size() ? -1 : 1;
        }
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    if (a_num != b_num) {
        return a_num ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    }
    // Plain character order, in which '-' comes first, then digits, capitals and small letters.
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::string_view strip_leading_v(std::string_view text) noexcept {
    while (text.starts_with('v')) {
        text.remove_prefix(1);
    }
    return text;
}

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
    if (text.empty()) {
        return std::unexpected(std::string("empty string, expected a semver version"));
    }
    SemVer version;
    std::string_view core = text;
    std::string_view pre_text;
    std::string_view build_text;
    bool has_pre = false;
    bool has_build = false;
    // Build metadata is cut off first because it may hold hyphens of its own: in "1.2.3+sha-5" the
    // search for '-' below must not see the one in "sha-5".
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        build_text = core.substr(plus + 1);
        core = core.substr(0, plus);
        has_build = true;
    }
    // The first hyphen ends the core; later ones belong to the identifiers, so "1.2.3-alpha-1"
    // gives "alpha-1".
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        pre_text = core.substr(dash + 1);
        core = core.substr(0, dash);
        has_pre = true;
    }
    const auto numbers = split_dots(core);
    if (numbers.size() != 3) {
        return std::unexpected(fmt::format("expected major.minor.patch, found \"{}\"", core));
    }
    constexpr std::string_view NAMES[] = {"major", "minor", "patch"};
    // Same order as NAMES and the split parts, since one index serves all three.
    std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        auto n = parse_number(numbers[i], NAMES[i]);
        if (!n) {
            return std::unexpected(std::move(n.error()));
        }
        *fields[i] = *n;
    }
    // The flag decides, not the text: "1.2.3-" leaves pre_text empty, and that still has to reach
    // the check and be refused.
    if (has_pre) {
        auto ids = parse_identifiers(pre_text, true);
        if (!ids) {
            return std::unexpected(std::move(ids.error()));
        }
        version.pre = std::move(*ids);
    }
    if (has_build) {
        auto ids = parse_identifiers(build_text, false);
        if (!ids) {
            return std::unexpected(std::move(ids.error()));
        }
        version.build = std::move(*ids);
    }
    return version;
}

int compare_precedence(const SemVer& a, const SemVer& b) noexcept {
    for (const auto& [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    // A version without pre-release ranks above the same version with one.
    if (a.pre.empty() || b.pre.empty()) {
        return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    }
    const std::size_t n = std::min(a.pre.size(), b.pre.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (const int c = compare_identifier(a.pre[i], b.pre[i]); c != 0) {
            return c;
        }
    }
    // All shared identifiers are equal, so the shorter list ranks lower: "alpha" before "alpha.1".
    if (a.pre.size() != b.pre.size()) {
        return a.pre.size() < b.pre.size() ? -1 : 1;
    }
    return 0;
}

// Undoes parse_semver: text it accepted comes back unchanged, because leading zeros in the core
// are refused and identifiers are stored as written.
std::string semver_text(const SemVer& version) {
    std::string text = fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
    if (!version.pre.empty()) {
        text += fmt::format("-{}", fmt::join(version.pre, "."));
    }
    if (!version.build.empty()) {
        text += fmt::format("+{}", fmt::join(version.build, "."));
    }
    return text;
}

}  // namespace ql::updater
