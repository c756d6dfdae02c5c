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

bool required_text(const Json& doc, const char* key, std::string& out) {
    if (!doc.contains(key) || !doc[key].is_string()) return false;
    out = doc[key].get<std::string>();
    return !out.empty();
}

}  // namespace

Result<ReleaseManifest> parse_release_manifest(std::string_view body, std::string_view platform) {
    auto doc = parse_json(body);
    if (!doc || !doc->is_object()) return fail("release manifest is not a JSON object");
    ReleaseManifest m;
    if (!required_text(*doc, "version", m.version_text)) return fail("release manifest has no version");
    auto version = parse_semver(m.version_text);
    if (!version) return fail("release version is not a semantic version");
    m.version = std::move(version).value();
    if (!optional_text(*doc, "notes", m.notes) || !optional_text(*doc, "pub_date", m.pub_date))
        return fail("release notes or date are not text");
    if (doc->contains("platforms")) {
        const Json& platforms = (*doc)["platforms"];
        if (!platforms.is_object()) return fail("release platforms is not an object");
        const std::string key(platform);
        if (!platforms.contains(key) || !platforms[key].is_object()) return fail("release has no " + key + " build");
        const Json& entry = platforms[key];
        if (!required_text(entry, "url", m.url) || !required_text(entry, "signature", m.signature))
            return fail("release platform entry lacks url or signature");
    } else if (!required_text(*doc, "url", m.url) || !required_text(*doc, "signature", m.signature)) {
        return fail("release manifest lacks url or signature");
    }
    return m;
}

}  // namespace tolvane
