/*
 * Turns the JSON body of the release manifest into a ReleaseManifest. Three steps share one parsed
 * document. parse_release_document insists on an object, parse_release_head reads the version and
 * the optional notes and date, and parse_release_download fills url and signature from the
 * platform's entry under "platforms" or from the top level. parse_release_manifest runs all three,
 * while read_release_offer stops after the head when the version is not newer than the running
 * one.
 */
#include "update/release_manifest.h"

#include "base/json.h"

namespace tolvane {

namespace {

// Absent and null read as absent; any other non-text type refuses the document.
bool optional_text(const Json& doc, const char* key, std::optional<std::string>& out) {
    if (!doc.contains(key) || doc[key].is_null()) return true;
    if (!doc[key].is_string()) return false;
    out = doc[key].get<std::string>();
    return true;
}

// A missing member, one of another type and an empty string all fail alike.
bool required_text(const Json& doc, const char* key, std::string& out) {
    if (!doc.contains(key) || !doc[key].is_string()) return false;
    out = doc[key].get<std::string>();
    return !out.empty();
}

// Everything but the download: the version and the texts beside it.
Result<ReleaseManifest> parse_release_head(const Json& doc) {
    ReleaseManifest m;
    if (!required_text(doc, "version", m.version_text)) return fail("release manifest has no version");
    // The version text must pass the strict semantic version rule, and the text is kept as
    // published beside its parsed form.
    auto version = parse_semver(m.version_text);
    if (!version) return fail("release version is not a semantic version");
    m.version = std::move(version).value();
    if (!optional_text(doc, "notes", m.notes) || !optional_text(doc, "pub_date", m.pub_date))
        return fail("release notes or date are not text");
    return m;
}

Status parse_release_download(const Json& doc, std::string_view platform, ReleaseManifest& m) {
    // When "platforms" is present, top-level url and signature are not consulted even if they
    // exist.
    if (doc.contains("platforms")) {
        const Json& platforms = doc["platforms"];
        if (!platforms.is_object()) return fail("release platforms is not an object");
        const std::string key(platform);
        // A missing platform key and an entry that is not an object both give the same message,
        // naming the platform key.
        if (!platforms.contains(key) || !platforms[key].is_object()) return fail("release has no " + key + " build");
        const Json& entry = platforms[key];
        if (!required_text(entry, "url", m.url) || !required_text(entry, "signature", m.signature))
            return fail("release platform entry lacks url or signature");
    } else if (!required_text(doc, "url", m.url) || !required_text(doc, "signature", m.signature)) {
        return fail("release manifest lacks url or signature");
    }
    return {};
}

Result<Json> parse_release_document(std::string_view body) {
    auto doc = parse_json(body);
    if (!doc || !doc->is_object()) return fail("release manifest is not a JSON object");
    return std::move(doc).value();
}

}  // namespace

Result<ReleaseManifest> parse_release_manifest(std::string_view body, std::string_view platform) {
    auto doc = parse_release_document(body);
    if (!doc) return doc.failure();
    auto m = parse_release_head(*doc);
    if (!m) return m;
    // The head is parsed before the download, so a bad version is reported before a missing build.
    if (auto s = parse_release_download(*doc, platform, *m); !s) return s.failure();
    return m;
}

Result<std::optional<ReleaseManifest>> read_release_offer(std::string_view body, const SemVer& current,
                                                          std::string_view platform) {
    auto doc = parse_release_document(body);
    if (!doc) return doc.failure();
    auto m = parse_release_head(*doc);
    if (!m) return m.failure();
    // A release that is not newer is no offer, whichever platforms it was built for.
    if (compare_precedence(m->version, current) <= 0) return std::optional<ReleaseManifest>();
    if (auto s = parse_release_download(*doc, platform, *m); !s) return s.failure();
    return std::optional<ReleaseManifest>(std::move(m).value());
}

}  // namespace tolvane
