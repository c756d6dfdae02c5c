/*
 * Checks the semantic-version parser and its precedence order, the release-manifest reader, and
 * the rule that a minisign trusted comment names one exact version. The compare helper turns a
 * parse failure into a test failure and a neutral 0, so the ordering test can run every
 * neighbouring pair in both directions. The manifest tests cover which members supply url and
 * signature, and the refusal of wrongly typed or missing members.
 */
#include <gtest/gtest.h>

#include "update/minisign.h"
#include "update/release_manifest.h"
#include "update/semver.h"

namespace tolvane {
namespace {

// Returns the sign from compare_precedence for two parsed versions. When either fails to parse, it
// records a failure naming both inputs and returns 0, which then also fails the LT and GT checks
// that follow.
int compare(const char* a, const char* b) {
    auto x = parse_semver(a), y = parse_semver(b);
    EXPECT_TRUE(x && y) << a << " " << b;
    return x && y ? compare_precedence(*x, *y) : 0;
}

TEST(SemVer, PrecedenceFollowsTheRules) {
    // Each version is newer than the one before it.
    const char* ordered[] = {"0.1.11", "0.1.12-alpha", "0.1.12-alpha.1", "0.1.12-alpha.beta", "0.1.12-beta",
                             "0.1.12-beta.2", "0.1.12-beta.11", "0.1.12-rc.1", "0.1.12", "0.1.13-rc.1",
                             "0.1.13", "0.2.0", "1.0.0", "10.0.0"};
    // Only neighbours are compared, each pair both ways, and the chain covers the pre-release
    // rules: numeric identifiers compare as numbers (beta.2 before beta.11), a shorter identifier
    // list sorts first (alpha before alpha.1), and a pre-release sorts before its own release.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        EXPECT_LT(compare(ordered[i], ordered[i + 1]), 0) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_GT(compare(ordered[i + 1], ordered[i]), 0) << ordered[i + 1] << " > " << ordered[i];
    }
    EXPECT_EQ(compare("0.1.12", "0.1.12"), 0);
    EXPECT_EQ(compare("0.1.12+build.7", "0.1.12"), 0);  // build metadata never counts
}

TEST(SemVer, RefusesWhatIsNotASemanticVersion) {
    // Refused: missing or extra components, a leading v, leading zeros in numeric parts, empty or
    // invalid pre-release and build parts, surrounding spaces, a sign, and a major too large to
    // hold.
    for (const char* bad : {"", "0.1", "0.1.12.0", "v0.1.13", "01.1.13", "0.1.013", "0.1.13-", "0.1.13-rc..1",
                            "0.1.13-01", "0.1.13+", "0.1.13-rc_1", " 0.1.13", "0.1.13 ", "-1.0.0",
                            "99999999999999999999.0.0"})
        EXPECT_FALSE(parse_semver(bad)) << '"' << bad << '"';
    // A valid version carrying both pre-release and build metadata must print back exactly as it
    // was given.
    auto v = parse_semver("1.2.3-rc.1+linux.64");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->to_string(), "1.2.3-rc.1+linux.64");
}

// When platforms is present, the linux-x86_64 entry supplies url and signature. Otherwise the
// top-level members do, and an absent notes stays empty.
TEST(ReleaseManifest, ReadsPlatformEntryOrTopLevel) {
    auto m = parse_release_manifest(R"({"version":"0.1.13","notes":"n","pub_date":"2026-12-01T10:00:00Z",
        "platforms":{"windows-x86_64":{"url":"https://a/w.exe","signature":"W"},
                     "linux-x86_64":{"url":"https://a/l.run","signature":"L"}}})");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->version_text, "0.1.13");
    EXPECT_EQ(m->url, "https://a/l.run");
    EXPECT_EQ(m->signature, "L");
    EXPECT_EQ(m->notes, "n");

    auto top = parse_release_manifest(R"({"version":"0.2.0","url":"https://a/l.run","signature":"S"})");
    ASSERT_TRUE(top) << top.error();
    EXPECT_EQ(top->url, "https://a/l.run");
    EXPECT_FALSE(top->notes);
}

// Each document must be refused: a non-object, a missing or non-string version, url or signature,
// wrongly typed optional members, a platforms that is not an object, a non-string signature in the
// platform entry, and a version that is not semantic.
TEST(ReleaseManifest, StrictTypes) {
    for (const char* bad : {
             R"([])",
             R"({"url":"https://a/l","signature":"S"})",
             R"({"version":13,"url":"https://a/l","signature":"S"})",
             R"({"version":"0.1.13","url":"https://a/l"})",
             R"({"version":"0.1.13","url":["https://a/l"],"signature":"S"})",
             R"({"version":"0.1.13","url":"https://a/l","signature":"S","notes":5})",
             R"({"version":"0.1.13","url":"https://a/l","signature":"S","pub_date":{}})",
             R"({"version":"0.1.13","platforms":[],"url":"https://a/l","signature":"S"})",
             // A platforms object without this build is not rescued by top-level members.
             R"({"version":"0.1.13","platforms":{"windows-x86_64":{"url":"https://a/w","signature":"W"}},
                 "url":"https://a/l","signature":"S"})",
             R"({"version":"0.1.13","platforms":{"linux-x86_64":{"url":"https://a/l","signature":7}}})",
             R"({"version":"latest","url":"https://a/l","signature":"S"})",
         })
        EXPECT_FALSE(parse_release_manifest(bad)) << bad;
}

// The offered version must appear as a whole tab-separated version: field, exactly once. A space
// as separator, a prefix on the key, extra version digits, or a second version field each make it
// false.
TEST(TrustedComment, MustNameExactlyTheOfferedVersion) {
    EXPECT_TRUE(trusted_comment_names_version("timestamp:1\tfile:x.run\tversion:0.1.13", "0.1.13"));
    EXPECT_TRUE(trusted_comment_names_version("version:0.1.13", "0.1.13"));
    EXPECT_FALSE(trusted_comment_names_version("timestamp:1\tfile:x.run", "0.1.13"));
    EXPECT_FALSE(trusted_comment_names_version("timestamp:1\tversion:0.1.12", "0.1.13"));
    EXPECT_FALSE(trusted_comment_names_version("version:0.1.13.1", "0.1.13"));
    EXPECT_FALSE(trusted_comment_names_version("xversion:0.1.13", "0.1.13"));
    EXPECT_FALSE(trusted_comment_names_version("timestamp:1 version:0.1.13", "0.1.13"));
    EXPECT_FALSE(trusted_comment_names_version("version:0.1.13\tversion:0.1.12", "0.1.13"));
}

}  // namespace
}  // namespace tolvane
