// The release manifest the server publishes, parsed for both platform keys. The document is
// also read here by the format's own rules, without the parser: the parser accepts exactly
// the documents that follow every rule, and what it accepts carries the published version
// text with the numbers and identifiers that text spells, the notes and date as published,
// and the url and signature of this platform's entry (or of the top level) unchanged.
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "fuzz_support.h"
#include "update/release_manifest.h"
#include "update/semver.h"

using namespace tolvane;

namespace {

// A semantic version as semver.org 2.0.0 spells it, read left to right.
struct SpelledVersion {
    std::uint64_t numbers[3] = {};
    bool numbers_fit = true;
    std::string pre_release;  // between "-" and "+" or the end, without the "-"
    std::string build;        // after "+"
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

std::optional<SpelledVersion> spell(std::string_view text) {
    SpelledVersion v;
    std::size_t i = 0;
    for (int n = 0; n < 3; ++n) {
        if (n > 0) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
        const std::size_t start = i;
        while (i < text.size() && is_digit(text[i])) {
            const std::uint64_t digit = std::uint64_t(text[i] - '0');
            if (v.numbers[n] > (UINT64_MAX - digit) / 10) v.numbers_fit = false;
            v.numbers[n] = v.numbers[n] * 10 + digit;
            ++i;
        }
        if (i == start || (i - start > 1 && text[start] == '0')) return std::nullopt;
    }
    // Dot-separated identifiers up to `stop` or the end; numeric ones in a pre-release may
    // not have leading zeros.
    const auto identifiers = [&](char stop, bool numeric_rule, std::string& out) {
        const std::size_t begin = i;
        while (true) {
            const std::size_t start = i;
            bool all_digits = true;
            while (i < text.size() && is_identifier_char(text[i])) all_digits = is_digit(text[i++]) && all_digits;
            if (i == start) return false;
            if (numeric_rule && all_digits && i - start > 1 && text[start] == '0') return false;
            if (i == text.size() || text[i] == stop) break;
            if (text[i] != '.') return false;
            ++i;
        }
        out = std::string(text.substr(begin, i - begin));
        return true;
    };
    if (i < text.size() && text[i] == '-') {
        ++i;
        if (!identifiers('+', true, v.pre_release)) return std::nullopt;
    }
    if (i < text.size() && text[i] == '+') {
        ++i;
        if (!identifiers('\0', false, v.build) || i != text.size()) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    return v;
}

// A member that is text; nullopt when absent or of another type.
std::optional<std::string> text_of(const Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Absent and null both mean "none"; any other type breaks the format.
bool optional_text_ok(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() || it->is_null() || it->is_string();
}

std::string joined(const std::vector<std::string>& ids) {
    std::string out;
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? "." : "") + ids[i];
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = fuzzing::as_text(data, size);
    const auto doc = parse_json(body);
    for (const char* platform : {"linux-x86_64", "windows-x86_64"}) {
        auto manifest = parse_release_manifest(body, platform);

        // The reading by the rules.
        const bool object = doc && doc->is_object();
        const auto version_text = object ? text_of(*doc, "version") : std::nullopt;
        const auto spelled = version_text ? spell(*version_text) : std::nullopt;
        const Json* entry = nullptr;
        if (object) {
            const auto platforms = doc->find("platforms");
            if (platforms == doc->end()) entry = &*doc;
            else if (platforms->is_object() && platforms->contains(platform) && (*platforms)[platform].is_object())
                entry = &(*platforms)[platform];
        }
        const auto url = entry ? text_of(*entry, "url") : std::nullopt;
        const auto signature = entry ? text_of(*entry, "signature") : std::nullopt;
        const bool follows_every_rule = object && spelled && spelled->numbers_fit && optional_text_ok(*doc, "notes") &&
                                        optional_text_ok(*doc, "pub_date") && url && !url->empty() && signature &&
                                        !signature->empty();

        if (!manifest) {
            TOLVANE_FUZZ_CHECK(!manifest.error().empty());
            TOLVANE_FUZZ_CHECK(!follows_every_rule);
            continue;
        }
        TOLVANE_FUZZ_CHECK(follows_every_rule);
        TOLVANE_FUZZ_CHECK(manifest->version_text == *version_text);
        TOLVANE_FUZZ_CHECK(manifest->version.major == spelled->numbers[0]);
        TOLVANE_FUZZ_CHECK(manifest->version.minor == spelled->numbers[1]);
        TOLVANE_FUZZ_CHECK(manifest->version.patch == spelled->numbers[2]);
        TOLVANE_FUZZ_CHECK(joined(manifest->version.pre_release) == spelled->pre_release);
        TOLVANE_FUZZ_CHECK(manifest->version.build == spelled->build);
        TOLVANE_FUZZ_CHECK(manifest->notes == text_of(*doc, "notes"));
        TOLVANE_FUZZ_CHECK(manifest->pub_date == text_of(*doc, "pub_date"));
        // Nothing invented: the url and signature are exactly the ones the document gives.
        TOLVANE_FUZZ_CHECK(manifest->url == *url);
        TOLVANE_FUZZ_CHECK(manifest->signature == *signature);
    }
    return 0;
}
