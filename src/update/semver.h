#pragma once
// Semantic versions (semver.org 2.0.0): parsing and precedence. Build metadata is kept
// but, as the rules say, never decides precedence.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tolvane {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers; empty for a release
    std::string build;                     // after "+", without it

    std::string to_string() const;
};

// Strict: no leading "v", no leading zeros in numeric parts, no empty identifiers.
Result<SemVer> parse_semver(std::string_view text);

// Precedence: negative when a < b, zero when equal, positive when a > b.
int compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace tolvane
