// Steam's config/loginusers.vdf, read for the signed-in account's persona name.
#include "accounts/display_name.h"
#include "accounts/steam_account.h"
#include "fuzz_support.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Each run overwrites config/loginusers.vdf under the per-process scratch Steam folder with
    // the raw input.
    const auto steam = fuzzing::scratch_dir() / "Steam";
    fuzzing::write_file(steam / "config" / "loginusers.vdf", fuzzing::as_text(data, size));
    // A name found for this account ID must be non-empty, valid UTF-8 text.
    if (auto name = find_persona_name(steam, "76561198000000001")) {
        TOLVANE_FUZZ_CHECK(!name->empty());
        TOLVANE_FUZZ_CHECK(is_valid_utf8(*name));
    }
    return 0;
}
