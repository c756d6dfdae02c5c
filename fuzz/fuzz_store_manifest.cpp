// Other launchers' files read by the game folder search: a store's install manifest (a
// "*.item" file under ProgramData) and the ArcaneMP launcher's settings beside its program.
// Each run writes the input to both. The text "@GAME@" stands for a complete game folder in
// the scratch folder. The input is also read here by the search's rules, without its code:
// the folder found must be exactly the first candidate that names the game folder, or none.
#include <system_error>

#include "base/json.h"
#include "fuzz_support.h"
#include "game/game_folder.h"
#include "platform/registry.h"

using namespace tolvane;

namespace {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

std::optional<std::string> text_member(const Json& j, const char* key) {
    if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return std::nullopt;
    return j[key].get<std::string>();
}

// The ArcaneMP candidate, then the store's: a store install still in progress, or of
// another product, names nothing.
std::vector<std::string> candidates(std::string_view text) {
    std::vector<std::string> out;
    if (text.size() > k_outside_file_cap) return out;
    while (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    const auto doc = parse_json(text);
    if (!doc || !doc->is_object()) return out;
    if (auto p = text_member(*doc, "game_path")) out.push_back(*p);
    const bool incomplete = doc->contains("bIsIncompleteInstall") && (*doc)["bIsIncompleteInstall"] == Json(true);
    const auto name = text_member(*doc, "DisplayName");
    const bool game_name =
        name && (ascii_lower(*name) == "hogwarts legacy" || ascii_lower(*name).rfind("hogwarts legacy ", 0) == 0);
    if (!incomplete && game_name)
        if (auto p = text_member(*doc, "InstallLocation")) out.push_back(*p);
    return out;
}

bool names_the_game(const std::string& candidate, const std::filesystem::path& game) {
    std::error_code ec;
    return !candidate.empty() && candidate.front() == '/' && std::filesystem::equivalent(candidate, game, ec) && !ec;
}

}  // namespace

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
    std::optional<std::string> expected;
    for (const auto& c : candidates(text))
        if (!expected && names_the_game(c, game)) expected = c;
    const auto found = search_game_folder(registry.get(), environment);
    TOLVANE_FUZZ_CHECK(found.has_value() == expected.has_value());
    if (found) TOLVANE_FUZZ_CHECK(found->string() == *expected);
    return 0;
}
