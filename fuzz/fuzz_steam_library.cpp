// Steam's steamapps/libraryfolders.vdf and appmanifest_990080.acf, read by the game folder
// search. The input is the library list, then "\n@@acf@@\n", then the app manifest; the
// text "@ROOT@" stands for this process's scratch folder.
#include "fuzz_support.h"
#include "game/game_folder.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto root = fuzzing::scratch_dir() / "library";
    static const bool prepared = [&] {
        fuzzing::make_game_folder(root / "Steam" / "steamapps" / "common" / "Hogwarts Legacy");
        fuzzing::make_game_folder(root / "Games" / "steamapps" / "common" / "HL");
        return true;
    }();
    (void)prepared;
    const auto [vdf, acf] = fuzzing::split_once(fuzzing::as_text(data, size), "\n@@acf@@\n");
    const auto steam = root / "Steam";
    fuzzing::write_file(steam / "steamapps" / "libraryfolders.vdf", fuzzing::replace_marker(vdf, "@ROOT@", root.string()));
    fuzzing::write_file(steam / "steamapps" / "appmanifest_990080.acf", acf);
    fuzzing::write_file(root / "Games" / "steamapps" / "appmanifest_990080.acf", acf);

    const auto environment = [&](const std::string& name) -> std::optional<std::string> {
        if (name == "ProgramFiles(x86)") return root.string();
        return std::nullopt;
    };
    if (auto found = search_game_folder(nullptr, environment)) {
        // Only a folder inside one of the libraries, never one a value climbed out to.
        TOLVANE_FUZZ_CHECK(found->parent_path().filename() == "common");
        TOLVANE_FUZZ_CHECK(validate_game_folder(*found).has_value());
    }
    return 0;
}
