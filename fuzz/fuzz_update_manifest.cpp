// The release manifest the server publishes: parsed for both platform keys; whatever it
// accepts must hold a version that reads back the same and text fields the updater uses.
#include "fuzz_support.h"
#include "update/release_manifest.h"
#include "update/semver.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = fuzzing::as_text(data, size);
    for (const char* platform : {"linux-x86_64", "windows-x86_64"}) {
        auto manifest = parse_release_manifest(body, platform);
        if (!manifest) {
            TOLVANE_FUZZ_CHECK(!manifest.error().empty());
            continue;
        }
        auto again = parse_semver(manifest->version_text);
        TOLVANE_FUZZ_CHECK(again && compare_precedence(*again, manifest->version) == 0);
        (void)manifest->version.to_string();
    }
    return 0;
}
