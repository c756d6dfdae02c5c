// Other launchers' files read by the game folder search: a store's install manifest (a
// "*.item" file under ProgramData) and the ArcaneMP launcher's settings beside its program.
// Each run writes the input to both. The text "@GAME@" stands for a complete game folder in
// the scratch folder.
#include "fuzz_support.h"
#include "game/game_folder.h"
#include "platform/registry.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto root = fuzzing::scratch_dir() / "store";
    static const auto game = fuzzing::make_game_folder(root / "Game");
    static const auto registry = [&] {
        auto reg = platform::make_file_registry(root / "registry");
        const auto exe = root / "ArcaneMP" / "ArcaneMPLauncher.exe";
        fuzzing::write_file(exe, "MZ");
        reg->set_value(platform::Hive::current_user, "Software\\Classes\\arcanemp\\shell\\open\\command", "",
                       platform::RegValue::string("\"" + exe.string() + "\" \"%1\""));
        return reg;
    }();
    const std::string text = fuzzing::replace_marker(fuzzing::as_text(data, size), "@GAME@", game.string());
    fuzzing::write_file(root / "ProgramData" / "Epic" / "EpicGamesLauncher" / "Data" / "Manifests" / "A1.item", text);
    fuzzing::write_file(root / "ArcaneMP" / "ArcaneMP_launcher.json", text);

    const auto environment = [&](const std::string& name) -> std::optional<std::string> {
        if (name == "ProgramData") return (root / "ProgramData").string();
        return std::nullopt;
    };
    if (auto found = search_game_folder(registry.get(), environment))
        TOLVANE_FUZZ_CHECK(validate_game_folder(*found).has_value());
    return 0;
}
