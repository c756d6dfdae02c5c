/*
 * Checks the URL parser and the form-urlencoded codec. The main test loads the web-platform-tests
 * case list and parses each input, with its base when one is given. It compares every component
 * the case lists and counts each case as passed or as refused with the IDNA error, and that sum
 * must equal the total. Smaller tests pin form decoding on edge inputs, a UTF-8 round trip, and
 * resolving a path against an API origin with case folding, default-port removal and an IPv6 host.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/json.h"
#include "server/url.h"

using namespace tolvane;

namespace {

// A missing or unparsable file yields a null Json. The test's is_array check then reports it
// instead of failing while iterating.
Json load_wpt_cases() {
    std::ifstream f(std::string(TOLVANE_TEST_SOURCE_DIR) + "/data/url/urltestdata.json", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), {});
    auto j = parse_json(text);
    return j ? *j : Json();
}

// Maps a case key to the matching Url getter. Only the listed names are passed in, so the "?"
// fallback is not reached from the test.
std::string field(const Url& u, const std::string& name) {
    if (name == "href") return u.href();
    if (name == "origin") return u.origin();
    if (name == "protocol") return u.protocol();
    if (name == "username") return u.username();
    if (name == "password") return u.password();
    if (name == "host") return u.host();
    if (name == "hostname") return u.hostname();
    if (name == "port") return u.port();
    if (name == "pathname") return u.pathname();
    if (name == "search") return u.search();
    if (name == "hash") return u.hash();
    return "?";
}

}  // namespace

// The web-platform-tests URL cases. Hosts that need Unicode (IDNA) mapping are outside this
// parser; such a case may only fail cleanly, with the IDNA text, never parse to something else.
TEST(UrlWpt, EveryCaseWithoutIdnaMatches) {
    const Json cases = load_wpt_cases();
    ASSERT_TRUE(cases.is_array()) << "tests/data/url/urltestdata.json missing or unreadable";
    int total = 0, passed = 0, idna_refused = 0;
    for (const auto& c : cases) {
        // Non-object entries are skipped and not counted in total.
        if (!c.is_object()) continue;  // section comments
        ++total;
        const std::string input = c["input"].get<std::string>();
        std::optional<Url> base;
        if (c["base"].is_string()) {
            auto b = parse_url(c["base"].get<std::string>());
            // A base that fails to parse stops the whole test, since every later case would be
            // unreliable.
            ASSERT_TRUE(b) << "base of " << input;
            base = *b;
        }
        auto r = parse_url(input, base ? &*base : nullptr);
        const bool expect_failure = c.value("failure", false);
        SCOPED_TRACE("input: " + input + (base ? "  base: " + base->href() : std::string()));
        if (expect_failure) {
            // The streamed message runs only when the assertion fails, so r->href() is read only
            // when r holds a value.
            EXPECT_FALSE(r) << "parsed to " << r->href();
            if (!r) ++passed;
            continue;
        }
        if (!r) {
            // Only the exact IDNA error text counts as refused. Any other error counts as a
            // failure with the expected href shown.
            if (r.error() == std::string(k_url_needs_idna)) {
                ++idna_refused;
                continue;
            }
            ADD_FAILURE() << "failed: " << r.error() << ", expected " << c["href"];
            continue;
        }
        bool all = true;
        for (const char* name : {"href", "origin", "protocol", "username", "password", "host", "hostname", "port",
                                 "pathname", "search", "hash"}) {
            // Cases list only some components; absent ones are not compared.
            if (!c.contains(name)) continue;
            const std::string got = field(*r, name);
            EXPECT_EQ(got, c[name].get<std::string>()) << name;
            // passed counts a case only if every listed component matched, not just the last one.
            all = all && got == c[name].get<std::string>();
        }
        if (c.contains("searchParams")) {
            // A URL with no query is compared as an empty query. Parsing and then re-serializing
            // normalizes it the same way the case's searchParams string is written.
            const std::string query = r->query().value_or("");
            EXPECT_EQ(serialize_form_urlencoded(parse_form_urlencoded(query)), c["searchParams"].get<std::string>());
        }
        if (all) ++passed;
    }
    std::printf("WPT URL cases: %d total, %d passed, %d refused as needing IDNA\n", total, passed, idna_refused);
    RecordProperty("wpt_total", total);
    RecordProperty("wpt_passed", passed);
    RecordProperty("wpt_idna_refused", idna_refused);
    // A single mismatching case makes this fail too, on top of its own EXPECT.
    EXPECT_EQ(passed + idna_refused, total);
}

struct FormCase {
    const char* input;
    FormPairs pairs;
};

class FormDecoding : public ::testing::TestWithParam<FormCase> {};

TEST_P(FormDecoding, DecodesLikeTheStandard) {
    EXPECT_EQ(parse_form_urlencoded(GetParam().input), GetParam().pairs);
}

// The cases show these rules: "+" becomes a space and "%2B" becomes "+". Empty segments are
// dropped, and a name with no "=" gets an empty value. Only the first "=" splits a pair. Malformed
// escapes are kept literally, and an escape that forms invalid UTF-8 becomes U+FFFD (EF BF BD).
INSTANTIATE_TEST_SUITE_P(
    Cases, FormDecoding,
    ::testing::Values(FormCase{"code=abc&state=xyz", {{"code", "abc"}, {"state", "xyz"}}},
                      FormCase{"a+b=c%20d%2B", {{"a b", "c d+"}}},
                      FormCase{"&&=x&flag&", {{"", "x"}, {"flag", ""}}},
                      FormCase{"a=1=2", {{"a", "1=2"}}},
                      FormCase{"bad=%zz%4", {{"bad", "%zz%4"}}},
                      FormCase{"th=%E0%B8%81", {{"th", "\xE0\xB8\x81"}}},
                      FormCase{"broken=%FF", {{"broken", "\xEF\xBF\xBD"}}},
                      FormCase{"", {}}));

TEST(FormEncoding, RoundTripsEveryByteOfUtf8) {
    // The second pair has non-ASCII name and value, so multi-byte UTF-8 must survive the round
    // trip.
    FormPairs pairs{{"redirect uri", "http://127.0.0.1:5/cb?x=1&y=~*"}, {"ชื่อ", "ค่า"}};
    const std::string s = serialize_form_urlencoded(pairs);
    EXPECT_EQ(s.substr(0, 52), "redirect+uri=http%3A%2F%2F127.0.0.1%3A5%2Fcb%3Fx%3D1");
    EXPECT_EQ(parse_form_urlencoded(s), pairs);
}

TEST(UrlResolve, OriginsAndPathsAgainstAnApiOrigin) {
    // Scheme and host are lowercased, the default port 443 is dropped, and the empty path becomes
    // "/".
    auto origin = parse_url("HTTPS://Example.COM:443");
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->href(), "https://example.com/");
    EXPECT_EQ(origin->origin(), "https://example.com");
    // A path starting with "/" replaces the base's path and keeps its origin.
    auto api = parse_url("/api/launcher/start", &*origin);
    ASSERT_TRUE(api);
    EXPECT_EQ(api->href(), "https://example.com/api/launcher/start");

    // A non-default port stays in the origin, the brackets around the IPv6 host are kept, and
    // port_number gives it as an integer.
    auto ported = parse_url("https://[::1]:8443/");
    ASSERT_TRUE(ported);
    EXPECT_EQ(ported->origin(), "https://[::1]:8443");
    EXPECT_EQ(ported->port_number(), std::optional<std::uint16_t>(8443));

    // Percent-encoded Unicode hosts need IDNA: refused cleanly, never passed through.
    auto idna = parse_url("https://%E0%B8%81.example/");
    ASSERT_FALSE(idna);
    EXPECT_EQ(idna.error(), std::string(k_url_needs_idna));
}
