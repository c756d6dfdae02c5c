// The community server's mod manifest: parsed, validated, and turned into the player's
// choices, both directly and through the fetch that receives it.
#include "fuzz_support.h"
#include "mods/manifest.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = fuzzing::as_text(data, size);
    auto parsed = mods::parse_manifest(body);
    bool valid = false;
    if (parsed) {
        // valid stays false whenever parsing fails, so the fetch check below expects a failure for
        // any body that does not parse.
        valid = bool(mods::validate_manifest(*parsed));
        if (valid) {
            for (const auto& f : parsed->files) TOLVANE_FUZZ_CHECK(mods::is_valid_mod_file_name(f.name));
            mods::OptOuts opt_outs;
            // Every optional file is opted out, so the selection may keep only required files, as
            // the next check asserts.
            for (const auto& f : parsed->files)
                if (f.optional) opt_outs.insert(mods::mod_id(f.name));
            const auto selected = mods::select_mod_files(parsed->files, opt_outs);
            for (const auto& f : selected) TOLVANE_FUZZ_CHECK(!f.optional);
            (void)dump_json(mods::build_mod_choices(parsed->files, opt_outs));
        }
    } else {
        TOLVANE_FUZZ_CHECK(!parsed.error().empty());
    }

    // The same bytes are served with status 200, so fetching must succeed exactly when parsing and
    // validation above both did.
    fuzzing::CannedHttp http(200, std::string(body));
    auto fetched = mods::fetch_manifest("https://127.0.0.1:8443", http);
    TOLVANE_FUZZ_CHECK(bool(fetched) == valid);
    return 0;
}
