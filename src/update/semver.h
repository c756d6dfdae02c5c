#pragma once
// Semantic versions (semver.org 2.0.0): parsing and precedence. Build metadata is kept
// but, as the rules say, never decides precedence.
#include <compare>
#include <cstddef>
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

namespace semver_rule {

constexpr bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

constexpr bool identifier(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    return true;
}

// A number without leading zeros that fits in 64 bits.
constexpr bool number(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
    return s.size() < 20 || (s.size() == 20 && s <= "18446744073709551615");
}

constexpr bool pre_release_identifier(std::string_view s) {
    return identifier(s) && !(all_digits(s) && s.size() > 1 && s[0] == '0');
}

// Whether every dot-separated part of `s` passes `check`; `count` receives their number.
template <class Check>
constexpr bool each_part(std::string_view s, Check check, std::size_t& count) {
    count = 0;
    while (true) {
        const auto dot = s.find('.');
        ++count;
        if (!check(s.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        s.remove_prefix(dot + 1);
    }
}

}  // namespace semver_rule

// The version rule: what parse_semver accepts. Strict: no leading "v", no leading zeros in
// numeric parts, no empty identifiers, numbers within 64 bits. Usable at compile time, so
// the build and the release scripts hold versions to this same rule.
constexpr bool is_semver(std::string_view text) {
    using namespace semver_rule;
    std::size_t n = 0;
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        if (!each_part(text.substr(plus + 1), identifier, n)) return false;
        text = text.substr(0, plus);
    }
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        if (!each_part(text.substr(dash + 1), pre_release_identifier, n)) return false;
        text = text.substr(0, dash);
    }
    return each_part(text, number, n) && n == 3;
}

Result<SemVer> parse_semver(std::string_view text);

// Precedence: negative when a < b, zero when equal, positive when a > b.
int compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace tolvane
