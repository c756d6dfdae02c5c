/*
 * Builds a SemVer from text that is_semver has approved, and orders two versions. parse_semver
 * splits the build off at the first '+', the pre-release off at the first '-' of what remains,
 * then reads the three core numbers. compare_precedence compares the core numbers, then the
 * pre-release identifiers by the semver rules, and never looks at the build.
 */
#include "update/semver.h"

#include <charconv>
#include <limits>

namespace tolvane {

namespace {

bool all_digits(std::string_view s) { return semver_rule::all_digits(s); }

// Empty parts are kept: "a..b" gives ["a","","b"]. parse_semver only calls this after is_semver
// has refused empty identifiers.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

std::uint64_t to_number(std::string_view s) {
    std::uint64_t out = 0;
    (void)std::from_chars(s.data(), s.data() + s.size(), out);
    return out;
}

}  // namespace

std::string SemVer::to_string() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    // Example: pre_release ["rc","1"] and build "x" give "1.2.3-rc.1+x".
    for (std::size_t i = 0; i < pre_release.size(); ++i) out += (i == 0 ? "-" : ".") + pre_release[i];
    if (!build.empty()) out += "+" + build;
    return out;
}

Result<SemVer> parse_semver(std::string_view text) {
    if (!is_semver(text)) return fail("not a semantic version");
    SemVer v;
    // The build is cut first because build identifiers may hold '-'. In "1.0.0+a-b" the dash then
    // never reaches the pre-release split.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        text = text.substr(0, plus);
    }
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto id : split_dots(text.substr(dash + 1))) v.pre_release.emplace_back(id);
        text = text.substr(0, dash);
    }
    // is_semver required exactly three core parts, so indices 0 to 2 exist.
    const auto core = split_dots(text);
    v.major = to_number(core[0]);
    v.minor = to_number(core[1]);
    v.patch = to_number(core[2]);
    return v;
}

int compare_precedence(const SemVer& a, const SemVer& b) {
    auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(a.major, b.major)) return c;
    if (int c = cmp(a.minor, b.minor)) return c;
    if (int c = cmp(a.patch, b.patch)) return c;
    // A pre-release comes before the release it leads to.
    if (a.pre_release.empty() || b.pre_release.empty())
        return a.pre_release.empty() == b.pre_release.empty() ? 0 : (a.pre_release.empty() ? 1 : -1);
    const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& x = a.pre_release[i];
        const std::string& y = b.pre_release[i];
        const bool xn = all_digits(x), yn = all_digits(y);
        if (xn && yn) {
            // No leading zeros, so the longer number is the larger one (and no overflow).
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            // Digit strings of equal length compare the same as text and as numbers.
            if (int c = x.compare(y)) return c < 0 ? -1 : 1;
        } else if (xn != yn) {
            return xn ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
        } else if (int c = x.compare(y)) {
            return c < 0 ? -1 : 1;
        }
    }
    // When all shared identifiers are equal, the longer list is larger: 1.0.0-alpha is less than
    // 1.0.0-alpha.1.
    return cmp(a.pre_release.size(), b.pre_release.size());
}

}  // namespace tolvane
