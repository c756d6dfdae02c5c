// Another store's install manifest (a "*.item" file under ProgramData), read by the game
// folder search. The text "@GAME@" stands for a complete game folder in the scratch folder.
#include "fuzz_support.h"
#include "game/game_folder.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto root = fuzzing::scratch_dir() / "store";
    static const auto game = fuzzing::make_game_folder(root / "Game");
    const auto manifests = root / "ProgramData" / "Epic" / "EpicGamesLauncher" / "Data" / "Manifests";
    fuzzing::write_file(manifests / "A1.item", fuzzing::replace_marker(fuzzing::as_text(data, size), "@GAME@", game.string()));

    const auto environment = [&](const std::string& name) -> std::optional<std::string> {
        if (name == "ProgramData") return (root / "ProgramData").string();
        return std::nullopt;
    };
    if (auto found = search_game_folder(nullptr, environment)) TOLVANE_FUZZ_CHECK(validate_game_folder(*found).has_value());
    return 0;
}
