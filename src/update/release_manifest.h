#pragma once
// The release manifest the server publishes at /updates/launcher/latest.json.
//
//   {"version": "0.1.13", "notes": "...", "pub_date": "2026-12-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 .minisig>"}}}
//
// or, for a single platform, "url" and "signature" at the top level. Types are strict:
// a member of the wrong type refuses the whole document.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "update/semver.h"

namespace tolvane {

// The platform key of this build.
#if defined(_WIN32)
inline constexpr const char* k_update_platform = "windows-x86_64";
#else
inline constexpr const char* k_update_platform = "linux-x86_64";
#endif

struct ReleaseManifest {
    SemVer version;
    std::string version_text;  // as published; the signature must name exactly this
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;        // not yet checked beyond being text
    std::string signature;  // base64 of the minisign signature file
};

Result<ReleaseManifest> parse_release_manifest(std::string_view body, std::string_view platform = k_update_platform);

// The release a manifest offers to a launcher of version `current`: nothing when its
// version is not newer (the rest of the document then does not matter: a manifest that
// only holds other platforms' builds offers this one nothing), else the release, which
// must then have this platform's download.
Result<std::optional<ReleaseManifest>> read_release_offer(std::string_view body, const SemVer& current,
                                                          std::string_view platform = k_update_platform);

}  // namespace tolvane
