// Semantic Versioning 2.0.0 versions: strict parsing, release precedence and the
// canonical text that messages show.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ql::updater {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // pre-release identifiers
    std::vector<std::string> build;  // build metadata identifiers

    // Every part equal, build metadata included.
    friend bool operator==(const SemVer&, const SemVer&) = default;
};

// "1.2.3", "1.2.3-rc.1+build.7"; the error says what is wrong with the text.
[[nodiscard]] std::expected<SemVer, std::string> parse_semver(std::string_view text);

// The text without any leading letters "v" ("vv1.2.3" -> "1.2.3").
[[nodiscard]] std::string_view strip_leading_v(std::string_view text) noexcept;

// Release precedence: numbers, then pre-release; build metadata does not take part, so a
// rebuild of the running version is never offered as newer. Negative, zero or positive.
[[nodiscard]] int compare_precedence(const SemVer& a, const SemVer& b) noexcept;

// "1.2.3-rc.1+build.7".
[[nodiscard]] std::string semver_text(const SemVer& version);

}  // namespace ql::updater
