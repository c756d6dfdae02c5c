/*
 * Tests how the game folder is checked, saved, reloaded and searched for, and the two commands
 * built on that. mods_folder_for and validate_game_folder decide whether a folder is accepted.
 * save_game_folder and load_saved_game_folder round-trip the chosen path through
 * config/game-folder.txt. search_game_folder tries several sources: a scheme-registered launcher's
 * JSON settings, the registry uninstall views, library files and store manifests. The
 * find_game_folder and browse_game_folder commands run through the dispatcher and combine these
 * steps. Every test builds its own files, file-backed registry and environment map inside a
 * Sandbox, and most are tables that pair a builder with the expected result or the exact error
 * text.
 */
#include <sys/stat.h>

#include <future>

#include <gtest/gtest.h>

#include "fixtures/nesting.h"
#include "game/game_fixture.h"
#include "game/game_folder.h"
#include "platform/fs.h"

using namespace tolvane;
using namespace tolvane::test;

namespace {

// The expected error texts are compared byte for byte with what the code returns, so any change to
// that wording must be copied here.
constexpr const char* k_no_folder = "หาโฟลเดอร์เกมไม่พบ";
constexpr const char* k_no_paks = "เลือกโฟลเดอร์ Hogwarts Legacy ที่มี Phoenix/Content/Paks";
constexpr const char* k_bad_paks = "ตำแหน่งโฟลเดอร์ม็อดไม่ถูกต้อง";
constexpr const char* k_not_game = "เลือกโฟลเดอร์ Hogwarts Legacy ที่มีตัวเกมและ Phoenix/Content/Paks";

// The code under test returns resolved folders with links followed, so expected paths go through
// the same canonical form. For example, box/link comes back as box/game.
fs::path canon(const fs::path& p) { return *platform::canonical_path(p); }

// ---- mods_folder_for ----

struct LayoutCase {
    // The name is passed to the suite's name generator lambda and becomes the test name, so it
    // must stay a valid gtest identifier.
    const char* name;
    void (*build)(const fs::path& root);  // builds the folder "game" under root
    const char* folder;                   // what is passed, relative to root
    const char* text;                     // nullptr: accepted
};

class ModsFolderFor : public ::testing::TestWithParam<LayoutCase> {};

// Each case builds its layout and then passes box/folder. An accepted case must return the
// canonical game folder and the ~mods folder under its Paks. A refused case must fail with exactly
// the listed text.
TEST_P(ModsFolderFor, ChecksThePaksFolderStrictly) {
    const auto& c = GetParam();
    Sandbox box;
    c.build(box.root());
    auto r = mods_folder_for(box / c.folder);
    if (!c.text) {
        ASSERT_TRUE(r) << r.error();
        // The expected value is canon(box/"game") even in the link case, because the result is the
        // resolved folder and not the path that was given.
        EXPECT_EQ(r->game_folder, canon(box / "game"));
        EXPECT_EQ(r->mods_folder, canon(box / "game") / "Phoenix/Content/Paks/~mods");
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.text);
    }
}

void plain(const fs::path& root) { make_game_folder(root / "game"); }
void no_paks(const fs::path& root) { fs::create_directories(root / "game/Phoenix/Content"); }
// Only "paks" exists. On a case-sensitive file system a lookup of "Paks" therefore finds nothing
// and gives k_no_paks rather than k_bad_paks.
void lower_case_paks(const fs::path& root) { fs::create_directories(root / "game/Phoenix/Content/paks"); }
// Paks exists here but resolves outside the game folder. The check must resolve Paks and refuse it
// when it does not stay at game/Phoenix/Content/Paks.
void paks_link_elsewhere(const fs::path& root) {
    fs::create_directories(root / "game/Phoenix/Content");
    fs::create_directories(root / "elsewhere/Paks");
    fs::create_directory_symlink(root / "elsewhere/Paks", root / "game/Phoenix/Content/Paks");
}
// The relative link target "paks" stays inside the same Content folder but names the other
// spelling. Because this is refused too, the resolved path must match the exact spelling, not
// merely lie under the game folder.
void paks_link_to_case_variant(const fs::path& root) {
    fs::create_directories(root / "game/Phoenix/Content/paks");
    fs::create_directory_symlink("paks", root / "game/Phoenix/Content/Paks");
}
// Here it is an intermediate component, Content, that leads elsewhere. Resolving only the last
// component would miss this case.
void content_link_elsewhere(const fs::path& root) {
    fs::create_directories(root / "game/Phoenix");
    fs::create_directories(root / "elsewhere/Content/Paks");
    fs::create_directory_symlink(root / "elsewhere/Content", root / "game/Phoenix/Content");
}
// Paks exists but is a regular file. This counts as a wrong Paks location, not as a missing one.
void paks_is_file(const fs::path& root) {
    fs::create_directories(root / "game/Phoenix/Content");
    std::ofstream(root / "game/Phoenix/Content/Paks") << "x";
}
void game_through_link(const fs::path& root) {
    make_game_folder(root / "game");
    fs::create_directory_symlink(root / "game", root / "link");
}

// "game\n" is taken literally, with no trimming. The line break makes it a name that does not
// exist, so the case fails like "nothing".
INSTANTIATE_TEST_SUITE_P(
    Table, ModsFolderFor,
    ::testing::Values(LayoutCase{"Plain", plain, "game", nullptr},
                      LayoutCase{"GameFolderThroughLink", game_through_link, "link", nullptr},
                      LayoutCase{"MissingFolder", plain, "nothing", k_no_folder},
                      LayoutCase{"TrailingLineBreak", plain, "game\n", k_no_folder},
                      LayoutCase{"NoPaks", no_paks, "game", k_no_paks},
                      // Case-sensitive file system: the other spelling is simply not there.
                      LayoutCase{"LowerCasePaks", lower_case_paks, "game", k_no_paks},
                      LayoutCase{"PaksLinkedElsewhere", paks_link_elsewhere, "game", k_bad_paks},
                      LayoutCase{"PaksLinkedToOtherSpelling", paks_link_to_case_variant, "game", k_bad_paks},
                      LayoutCase{"ContentLinkedElsewhere", content_link_elsewhere, "game", k_bad_paks},
                      LayoutCase{"PaksIsAFile", paks_is_file, "game", k_bad_paks}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- validate_game_folder ----

struct ExeCase {
    const char* name;
    void (*build)(const fs::path& game);
    bool valid;
};

class ValidateGameFolder : public ::testing::TestWithParam<ExeCase> {};

// The Paks and Win64 folders exist in every case, so only what the builder adds decides the
// result.
TEST_P(ValidateGameFolder, NeedsOneGameExecutable) {
    Sandbox box;
    const auto game = box / "game";
    fs::create_directories(game / "Phoenix/Content/Paks");
    fs::create_directories(game / "Phoenix/Binaries/Win64");
    GetParam().build(game);
    auto v = validate_game_folder(game);
    EXPECT_EQ(v.has_value(), GetParam().valid);
    // A valid folder is returned in canonical form, which the next three sources also rely on.
    if (v) EXPECT_EQ(*v, canon(game));
}

// Any of the three executable names is enough. A link to a regular file counts, while folders with
// those names and a dangling link do not, so the check follows links and needs a regular file at
// the end.
INSTANTIATE_TEST_SUITE_P(
    Table, ValidateGameFolder,
    ::testing::Values(
        ExeCase{"TopLevel", [](const fs::path& g) { std::ofstream(g / "HogwartsLegacy.exe") << "MZ"; }, true},
        ExeCase{"Win64Game", [](const fs::path& g) { std::ofstream(g / "Phoenix/Binaries/Win64/HogwartsLegacy.exe") << "MZ"; }, true},
        ExeCase{"Win64Shipping",
                [](const fs::path& g) { std::ofstream(g / "Phoenix/Binaries/Win64/Phoenix-Win64-Shipping.exe") << "MZ"; }, true},
        ExeCase{"LinkToAFile",
                [](const fs::path& g) {
                    std::ofstream(g / "real.bin") << "MZ";
                    fs::create_symlink(g / "real.bin", g / "HogwartsLegacy.exe");
                },
                true},
        ExeCase{"FoldersNamedLikeExecutables",
                [](const fs::path& g) {
                    fs::create_directories(g / "HogwartsLegacy.exe");
                    fs::create_directories(g / "Phoenix/Binaries/Win64/Phoenix-Win64-Shipping.exe");
                },
                false},
        ExeCase{"DanglingLink", [](const fs::path& g) { fs::create_symlink(g / "gone.bin", g / "HogwartsLegacy.exe"); }, false},
        ExeCase{"NoExecutable", [](const fs::path&) {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// "game" would resolve to a valid folder from the changed working directory, yet it must be
// refused for being relative. EXPECT is used rather than ASSERT so that the old working directory
// is always put back for later tests.
TEST(ValidateGameFolder, RefusesRelativePaths) {
    Sandbox box;
    make_game_folder(box / "game");
    const auto cwd = fs::current_path();
    fs::current_path(box.root());
    EXPECT_FALSE(validate_game_folder("game"));
    fs::current_path(cwd);
}

// ---- saved folder ----

TEST(SavedGameFolder, SavesThePathAsGivenAndLoadsIt) {
    // The link path is saved as typed, not resolved, into config/deeper, which does not exist yet,
    // so saving must create missing parent folders. Loading then resolves the link to box/real.
    Sandbox box;
    make_game_folder(box / "real");
    fs::create_directory_symlink(box / "real", box / "via link");
    const auto chosen = box / "via link";
    const auto config = box / "config/deeper";
    ASSERT_TRUE(save_game_folder(config, chosen));
    // The file holds only the path: no trailing line break and no quoting.
    EXPECT_EQ(Sandbox::read(config / "game-folder.txt"), chosen.string());  // exact, no line break
    auto loaded = load_saved_game_folder(config);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->game_folder, canon(box / "real"));
    EXPECT_EQ(loaded->mods_folder, canon(box / "real") / "Phoenix/Content/Paks/~mods");
}

// Three kinds of refusal: a relative path, a folder that is not a game folder (k_not_game), and a
// config folder that is really a file, which gives the write-failure text.
TEST(SavedGameFolder, SaveRefusals) {
    Sandbox box;
    make_game_folder(box / "game");
    fs::create_directories(box / "empty");
    box.write("config-is-a-file", "x");
    const auto config = box / "config";
    EXPECT_EQ(save_game_folder(config, "game").error(), "ระบุพาธเต็มของโฟลเดอร์เกม");
    EXPECT_EQ(save_game_folder(config, box / "empty").error(), k_not_game);
    EXPECT_EQ(save_game_folder(box / "config-is-a-file", box / "game").error(), "บันทึกตำแหน่งเกมไม่สำเร็จ");
    // No refused save may leave a file behind.
    EXPECT_FALSE(fs::exists(config / "game-folder.txt"));

    // A failed save keeps what was saved before.
    ASSERT_TRUE(save_game_folder(config, box / "game"));
    // The earlier good save must still be on disk, so a refused save has to fail before it
    // overwrites the file.
    EXPECT_FALSE(save_game_folder(config, box / "empty"));
    EXPECT_EQ(Sandbox::read(config / "game-folder.txt"), (box / "game").string());
}

// The folder itself is a valid game folder; only its name holds a byte that is not valid UTF-8,
// and that alone makes the save fail.
TEST(SavedGameFolder, RefusesToSaveANameThatIsNotUtf8) {
    Sandbox box;
    const auto odd = box / "game\xff";
    make_game_folder(odd);
    EXPECT_EQ(save_game_folder(box / "config", odd).error(), "บันทึกตำแหน่งเกมไม่สำเร็จ");
}

struct LoadCase {
    const char* name;
    // A content of "-" means no file is written at all, so the Missing case really has no file.
    std::string content;  // "{game}" is replaced; nullptr-like "-" means no file
    const char* text;
};

class LoadSavedGameFolder : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadSavedGameFolder, Refusals) {
    Sandbox box;
    make_game_folder(box / "game");
    std::string content = GetParam().content;
    // Only the first "{game}" is replaced; 6 is the length of that marker.
    if (auto at = content.find("{game}"); at != std::string::npos) content.replace(at, 6, (box / "game").string());
    if (content != "-") box.write("config/game-folder.txt", content);
    auto r = load_saved_game_folder(box / "config");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GetParam().text);
}

// Text that is not UTF-8 is treated like a missing file. An empty or relative path asks for the
// folder to be set again. A trailing line break or an embedded NUL is read literally, so the path
// names no folder. The length 9 keeps the NUL in place: "{game}" is 6 bytes, then NUL, "/" and
// "x".
INSTANTIATE_TEST_SUITE_P(
    Table, LoadSavedGameFolder,
    ::testing::Values(LoadCase{"Missing", "-", "ไม่พบโฟลเดอร์ Hogwarts Legacy กรุณากด Browse เกม"},
                      LoadCase{"NotUtf8", "{game}\xc3(", "ไม่พบโฟลเดอร์ Hogwarts Legacy กรุณากด Browse เกม"},
                      LoadCase{"Relative", "game", "กรุณาตั้งค่าโฟลเดอร์เกมใหม่"},
                      LoadCase{"Empty", "", "กรุณาตั้งค่าโฟลเดอร์เกมใหม่"},
                      LoadCase{"TrailingLineBreak", "{game}\n", k_no_folder},
                      LoadCase{"EmbeddedNul", std::string("{game}\0/x", 9), k_no_folder}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- search ----

struct SearchWorld {
    Sandbox box;
    // The registry is file-backed under the sandbox, so registry writes in a test never reach the
    // real system.
    std::shared_ptr<platform::Registry> reg = platform::make_file_registry(box / "registry");
    // This map stands in for the process environment; search() looks variables up here.
    std::map<std::string, std::string> env;

    // The lookup lambda returns nullopt for any variable not in env. This is how a test leaves
    // ProgramData or ProgramFiles(x86) unset.
    std::optional<fs::path> search() {
        return search_game_folder(reg.get(), [this](const std::string& n) -> std::optional<std::string> {
            auto it = env.find(n);
            if (it == env.end()) return std::nullopt;
            return it->second;
        });
    }
    fs::path game(const std::string& rel) { return make_game_folder(box / rel); }
    // Builds the uninstall key under the 64-bit view (Software) or the 32-bit view
    // (Software\WOW6432Node), with sub as the entry name. Only DisplayName and InstallLocation are
    // set.
    void uninstall(platform::Hive hive, const std::string& sub, const std::string& name, const std::string& location,
                   bool wow64 = false) {
        const std::string base = std::string(wow64 ? "Software\\WOW6432Node" : "Software") +
                                 "\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + sub;
        set_string(*reg, hive, base, "DisplayName", name);
        set_string(*reg, hive, base, "InstallLocation", location);
    }
    // Registers a fake launcher as the default value of the scheme key, as the quoted executable
    // path followed by "%1", and writes the settings JSON beside it. The search is expected to
    // find the settings next to the executable named in that command.
    void arcanemp(const std::string& json) {
        box.write("ArcaneMP/ArcaneMPLauncher.exe", "MZ");
        set_string(*reg, platform::Hive::current_user, k_scheme_key_user, "",
                   "\"" + (box / "ArcaneMP/ArcaneMPLauncher.exe").string() + "\" \"%1\"");
        box.write("ArcaneMP/ArcaneMP_launcher.json", json);
    }
};

// Produces a JSON string literal with any needed escaping, ready to paste as a value.
std::string json_path(const fs::path& p) { return dump_json(Json(p.string())); }

struct NameCase {
    const char* display_name;
    bool matches;
};

class UninstallDisplayName : public ::testing::TestWithParam<NameCase> {};

// The uninstall entry is the only source here, so the search result depends on the display name
// alone.
TEST_P(UninstallDisplayName, MatchesTheGameAndItsEditionsOnly) {
    SearchWorld w;
    const auto game = w.game("Games/HL");
    w.uninstall(platform::Hive::current_user, "{1}", GetParam().display_name, game.string());
    auto found = w.search();
    EXPECT_EQ(found.has_value(), GetParam().matches);
    if (found) EXPECT_EQ(*found, game);
}

// The name must start with the game's name, ignoring case, and either end there or go on after a
// space. "…Legacy2" and a leading space or word are refused.
INSTANTIATE_TEST_SUITE_P(Table, UninstallDisplayName,
                         ::testing::Values(NameCase{"Hogwarts Legacy", true}, NameCase{"hOGWARTS lEGACY", true},
                                           NameCase{"Hogwarts Legacy Deluxe Edition", true},
                                           NameCase{"HOGWARTS LEGACY ", true}, NameCase{"Hogwarts Legacy2", false},
                                           NameCase{"The Hogwarts Legacy", false}, NameCase{"Hogwarts", false},
                                           NameCase{" Hogwarts Legacy", false}));

// Surrounding spaces and quotes are stripped from InstallLocation, but the space inside the folder
// name is kept.
TEST(SearchGameFolder, InstallLocationLosesQuotesAndSpacesButNotTheRest) {
    SearchWorld w;
    const auto game = w.game("Games/Hogwarts Legacy");
    w.uninstall(platform::Hive::current_user, "{1}", "Hogwarts Legacy", "  \"" + game.string() + "\" ");
    EXPECT_EQ(w.search(), game);
}

// Entry {1} is not a game folder and {2} is relative, so both are skipped. That leaves the 32-bit
// view's {3}. Adding {4} to the 64-bit view then wins, because that view is searched first.
TEST(SearchGameFolder, UninstallViewsInOrderAndInvalidEntriesSkipped) {
    SearchWorld w;
    const auto a = w.game("A"), b = w.game("B");
    fs::create_directories(w.box / "NotAGame");
    w.uninstall(platform::Hive::current_user, "{1}", "Hogwarts Legacy", (w.box / "NotAGame").string());
    w.uninstall(platform::Hive::current_user, "{2}", "Hogwarts Legacy", "relative/A");
    w.uninstall(platform::Hive::local_machine, "{3}", "Hogwarts Legacy", b.string(), /*wow64=*/true);
    EXPECT_EQ(w.search(), b);  // only the 32-bit view holds a valid one
    w.uninstall(platform::Hive::local_machine, "{4}", "Hogwarts Legacy", a.string());
    EXPECT_EQ(w.search(), a);  // the 64-bit view comes first
}

// Two byte-order marks in a row are skipped before the JSON. The settings file wins even though a
// valid registry entry exists.
TEST(SearchGameFolder, ArcaneMpSettingsComeFirstAndTolerateByteOrderMarks) {
    SearchWorld w;
    const auto from_arcanemp = w.game("FromArcaneMP"), from_registry = w.game("FromRegistry");
    w.uninstall(platform::Hive::current_user, "{1}", "Hogwarts Legacy", from_registry.string());
    w.arcanemp("\xEF\xBB\xBF\xEF\xBB\xBF{\"game_path\": " + json_path(from_arcanemp) + "}");
    EXPECT_EQ(w.search(), from_arcanemp);
}

struct BadSettingsCase {
    const char* name;
    std::string json;  // "{p}" replaced with the JSON text of a valid game folder
};

class ArcaneMpSettingsSkipped : public ::testing::TestWithParam<BadSettingsCase> {};

// Each bad settings file must be ignored without failing the search, so the valid registry entry
// is found next.
TEST_P(ArcaneMpSettingsSkipped, FallsThroughToTheNextSource) {
    SearchWorld w;
    const auto other = w.game("FromArcaneMP"), from_registry = w.game("FromRegistry");
    std::string json = GetParam().json;
    if (auto at = json.find("{p}"); at != std::string::npos) json.replace(at, 3, json_path(other));
    w.uninstall(platform::Hive::current_user, "{1}", "Hogwarts Legacy", from_registry.string());
    w.arcanemp(json);
    EXPECT_EQ(w.search(), from_registry);
}

// The cases cover JSON that does not parse, a wrong type or key, bytes that are not UTF-8, an
// array at the top, nesting 100000 levels deep that must not exhaust the stack, and a valid object
// padded past the 2 MiB read limit.
INSTANTIATE_TEST_SUITE_P(
    Table, ArcaneMpSettingsSkipped,
    ::testing::Values(BadSettingsCase{"NotJson", "game_path={p}"},
                      BadSettingsCase{"TrailingGarbage", "{\"game_path\": {p}} x"},
                      BadSettingsCase{"NumberValue", "{\"game_path\": 5}"},
                      BadSettingsCase{"WrongKey", "{\"gamePath\": {p}}"},
                      BadSettingsCase{"InvalidUtf8", "{\"game_path\": \"/tmp/\xff\"}"},
                      BadSettingsCase{"Array", "[{p}]"},
                      BadSettingsCase{"DeepNesting", std::string(100000, '[') + std::string(100000, ']')},
                      BadSettingsCase{"OverTwoMebibytes", "{\"game_path\": {p}}" + std::string(2097152, ' ')}),
    [](const auto& info) { return std::string(info.param.name); });

// 2097152 bytes is 2 MiB. The JSON is padded with spaces to exactly that size, which must still be
// read. One byte more must be skipped, which shows the limit is inclusive.
TEST(SearchGameFolder, ReadCapIsExactlyTwoMebibytes) {
    for (std::size_t size : {std::size_t(2097152), std::size_t(2097153)}) {
        SearchWorld w;
        const auto game = w.game("Game");
        std::string json = "{\"game_path\": " + json_path(game) + "}";
        json.append(size - json.size(), ' ');
        w.arcanemp(json);
        EXPECT_EQ(w.search().has_value(), size == 2097152) << size;
    }
}

// The library file lists three libraries: the install folder itself, a relative path, and "Library
// Two" written with CRLF line endings. The working directory is moved into the sandbox so the
// relative library would resolve to a real game, and it must still be ignored.
TEST(SearchGameFolder, SteamLibrariesSkipRelativePathsAndFindTheManifest) {
    SearchWorld w;
    const auto steam = w.box / "Steam";
    const auto library = w.box / "Library Two";
    const auto game = w.game("Library Two/steamapps/common/Hogwarts Legacy");
    set_string(*w.reg, platform::Hive::current_user, "Software\\Valve\\Steam", "SteamPath", steam.string());
    w.box.write("Steam/steamapps/libraryfolders.vdf",
                "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam.string() +
                    "\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"relative/lib\"\n\t}\n\t\"2\"\r\n\t{\r\n\t\t\"path\"\t\t\"" +
                    library.string() + "\"\r\n\t}\n}\n");
    // A relative library holding a valid game is still not used.
    w.game("relative/lib/steamapps/common/Hogwarts Legacy");
    // This manifest sits in the relative library that must be skipped. Only the one in "Library
    // Two" may lead to the result.
    w.box.write("relative/lib/steamapps/appmanifest_990080.acf", "\"installdir\" \"Hogwarts Legacy\"\n");
    w.box.write("Library Two/steamapps/appmanifest_990080.acf",
                "\"AppState\"\n{\n\t\"appid\"\t\t\"990080\"\n\t\"installdir\"\t\t\"Hogwarts Legacy\"\n}\n");
    const auto cwd = fs::current_path();
    fs::current_path(w.box.root());
    auto found = w.search();
    fs::current_path(cwd);
    EXPECT_EQ(found, game);
}

// With nothing registered, the install folder is only tried under ProgramFiles(x86). The same
// files give no result until that variable is set.
TEST(SearchGameFolder, SteamFolderFromProgramFilesWhenNotRegistered) {
    SearchWorld w;
    const auto game = w.game("PF86/Steam/steamapps/common/HL");
    w.box.write("PF86/Steam/steamapps/appmanifest_990080.acf", "\"installdir\"\t\"HL\"\n");
    EXPECT_FALSE(w.search());
    w.env["ProgramFiles(x86)"] = (w.box / "PF86").string();
    EXPECT_EQ(w.search(), game);
}

class SteamInstallDir : public ::testing::TestWithParam<const char*> {};

// The first installdir line holds the tested value, and a valid game folder is built wherever that
// value would point. The search must still fail, so the value is refused by its form alone and the
// later valid line is never used.
TEST_P(SteamInstallDir, AnythingButOnePlainNameIsSkipped) {
    SearchWorld w;
    const auto steam = w.box / "Steam";
    set_string(*w.reg, platform::Hive::current_user, "Software\\Valve\\Steam", "SteamPath", steam.string());
    const std::string dir = GetParam();
    // Whatever the value would name, make it a valid game folder: only the rule refuses it.
    make_game_folder((steam / "steamapps" / "common" / dir).lexically_normal());
    w.box.write("Steam/steamapps/appmanifest_990080.acf",
                "\"installdir\" \"" + dir + "\"\n\"installdir\" \"Hogwarts Legacy\"\n");
    make_game_folder(steam / "steamapps/common/Hogwarts Legacy");  // a later line does not count
    EXPECT_FALSE(w.search()) << dir;
}

INSTANTIATE_TEST_SUITE_P(Table, SteamInstallDir, ::testing::Values("..", ".", "a/b", "a\\b", "C:HL", "", "../../Escape"));

struct EpicCase {
    const char* name;
    const char* file;
    std::string json;  // "{p}" replaced with the JSON text of a valid game folder
    bool found;
};

class EpicManifest : public ::testing::TestWithParam<EpicCase> {};

// The manifest folder is only found through ProgramData in the env map.
TEST_P(EpicManifest, Rules) {
    const auto& c = GetParam();
    SearchWorld w;
    const auto game = w.game("Epic Games/HogwartsLegacy");
    std::string json = c.json;
    if (auto at = json.find("{p}"); at != std::string::npos) json.replace(at, 3, json_path(game));
    w.box.write(std::string("ProgramData/Epic/EpicGamesLauncher/Data/Manifests/") + c.file, json);
    w.env["ProgramData"] = (w.box / "ProgramData").string();
    EXPECT_EQ(w.search().has_value(), c.found);
}

// The file extension is matched ignoring case. A byte-order mark is skipped. An install marked
// incomplete, another extension, another game's name or a non-string DisplayName each cause the
// entry to be skipped.
INSTANTIATE_TEST_SUITE_P(
    Table, EpicManifest,
    ::testing::Values(
        EpicCase{"Complete", "A1.item", R"({"DisplayName":"Hogwarts Legacy","InstallLocation":{p}})", true},
        EpicCase{"UpperCaseExtension", "A1.ITEM", R"({"DisplayName":"Hogwarts Legacy","InstallLocation":{p}})", true},
        EpicCase{"ExplicitlyComplete", "A1.item",
                 R"({"bIsIncompleteInstall":false,"DisplayName":"Hogwarts Legacy Deluxe","InstallLocation":{p}})", true},
        EpicCase{"WithByteOrderMark", "A1.item", "\xEF\xBB\xBF{\"DisplayName\":\"Hogwarts Legacy\",\"InstallLocation\":{p}}",
                 true},
        EpicCase{"Incomplete", "A1.item",
                 R"({"bIsIncompleteInstall":true,"DisplayName":"Hogwarts Legacy","InstallLocation":{p}})", false},
        EpicCase{"OtherExtension", "A1.json", R"({"DisplayName":"Hogwarts Legacy","InstallLocation":{p}})", false},
        EpicCase{"OtherGame", "A1.item", R"({"DisplayName":"Hogwarts Legacy2","InstallLocation":{p}})", false},
        EpicCase{"NameNotText", "A1.item", R"({"DisplayName":["Hogwarts Legacy"],"InstallLocation":{p}})", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A directory and a named pipe both carry the .item extension. Opening a FIFO for reading blocks
// until a writer appears, so this test would hang if the search opened it instead of skipping
// entries that are not regular files.
TEST(SearchGameFolder, EpicEntriesThatAreNotFilesAreSkippedWithoutHanging) {
    SearchWorld w;
    const auto manifests = w.box / "ProgramData/Epic/EpicGamesLauncher/Data/Manifests";
    fs::create_directories(manifests / "folder.item");
    ASSERT_EQ(::mkfifo((manifests / "pipe.item").c_str(), 0600), 0);
    w.env["ProgramData"] = (w.box / "ProgramData").string();
    EXPECT_FALSE(w.search());
}

TEST(SearchGameFolder, NestedStoreManifestsAreSkippedAndTheNextOneRead) {
    SearchWorld w;
    const auto game = w.game("Epic Games/HogwartsLegacy");
    const std::string manifests = "ProgramData/Epic/EpicGamesLauncher/Data/Manifests/";
    // The largest file read, and one nested inside an otherwise good manifest.
    w.box.write(manifests + "A1.item", test::nested_arrays(k_outside_file_cap));
    // This manifest is nested 40000 levels deep inside an object that otherwise names the game, so
    // its depth alone must cause it to be refused.
    w.box.write(manifests + "A2.item", test::nested_arrays(40000, R"({"DisplayName":"Hogwarts Legacy","x":)", "}"));
    // B1 is the only usable manifest. Finding it shows that the bad files before it are skipped
    // without ending the search.
    w.box.write(manifests + "B1.item", R"({"DisplayName":"Hogwarts Legacy","InstallLocation":)" + json_path(game) + "}");
    w.env["ProgramData"] = (w.box / "ProgramData").string();
    EXPECT_EQ(w.search(), game);
}

// ---- the commands ----

TEST(GameFolderCommands, FindKeepsAValidSavedFolderUntouched) {
    // The file's time is moved one hour back, so a rewrite during the test would show as a changed
    // time even within the same second.
    GameCore f;
    const auto game = make_game_folder(f.sandbox / "game");
    const auto file = f.sandbox.write("config/game-folder.txt", game.string());
    const auto old_time = fs::last_write_time(file) - std::chrono::hours(1);
    fs::last_write_time(file, old_time);
    auto r = f.dispatcher->invoke_sync("find_game_folder");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Json(true));
    // An unchanged time shows that a valid saved folder is kept without being written again.
    EXPECT_EQ(fs::last_write_time(file), old_time);
}

struct StaleCase {
    const char* name;
    void (*spoil)(const fs::path& saved_game, const fs::path& file);
};

class FindGameFolderSearchesAgain : public ::testing::TestWithParam<StaleCase> {};

// The saved file points at "old", and each case spoils it in one way. The uninstall entry offers
// "new". find_game_folder must search again, answer true and overwrite the file with the new path.
TEST_P(FindGameFolderSearchesAgain, AndRewritesTheSavedFolder) {
    GameCore f;
    const auto old_game = make_game_folder(f.sandbox / "old");
    const auto new_game = make_game_folder(f.sandbox / "new");
    const auto file = f.sandbox / "config/game-folder.txt";
    f.sandbox.write("config/game-folder.txt", old_game.string());
    GetParam().spoil(old_game, file);
    set_string(*f.registry, platform::Hive::current_user,
               "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Hogwarts Legacy", "DisplayName", "Hogwarts Legacy");
    set_string(*f.registry, platform::Hive::current_user,
               "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Hogwarts Legacy", "InstallLocation", new_game.string());
    auto r = f.dispatcher->invoke_sync("find_game_folder");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Json(true));
    EXPECT_EQ(Sandbox::read(file), new_game.string());
}

// The cases are: the saved game lost its executable, the file gained a trailing line break, or the
// file is gone.
INSTANTIATE_TEST_SUITE_P(
    Table, FindGameFolderSearchesAgain,
    ::testing::Values(StaleCase{"LostItsExecutable", [](const fs::path& g, const fs::path&) { fs::remove(g / "HogwartsLegacy.exe"); }},
                      StaleCase{"TrailingLineBreak",
                                [](const fs::path& g, const fs::path& file) { std::ofstream(file) << g.string() << "\n"; }},
                      StaleCase{"NoSavedFile", [](const fs::path&, const fs::path& file) { fs::remove(file); }}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty world answers false and writes no file. Without a config folder, both commands fail
// with the same config-folder text.
TEST(GameFolderCommands, FindAnswersFalseWhenNothingIsFoundAndNeedsTheConfigFolder) {
    GameCore f;
    auto r = f.dispatcher->invoke_sync("find_game_folder");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Json(false));
    EXPECT_FALSE(fs::exists(f.sandbox / "config/game-folder.txt"));

    f.core->platform.config_dir.reset();
    EXPECT_EQ(f.dispatcher->invoke_sync("find_game_folder").error(), "หาโฟลเดอร์ตั้งค่า Launcher ไม่พบ");
    EXPECT_EQ(f.dispatcher->invoke_sync("browse_game_folder").error(), "หาโฟลเดอร์ตั้งค่า Launcher ไม่พบ");
}

// Holding mod_operation must keep both commands waiting. After 200 ms neither has answered, and
// the folder picker has not been opened. Once the lock is released, both answer false: the search
// finds nothing, and the empty next_pick acts as a cancelled picker.
TEST(GameFolderCommands, WaitForARunningModOperation) {
    GameCore f;
    f.shell.next_pick = std::optional<fs::path>{};
    std::unique_lock mod(f.core->mod_operation);
    std::promise<CommandResult> find, browse;
    f.dispatcher->invoke("find_game_folder", Json::object(), [&](CommandResult r) { find.set_value(std::move(r)); });
    f.dispatcher->invoke("browse_game_folder", Json::object(), [&](CommandResult r) { browse.set_value(std::move(r)); });
    auto find_answer = find.get_future(), browse_answer = browse.get_future();
    EXPECT_EQ(find_answer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_TRUE(f.shell.picker_titles.empty());
    mod.unlock();
    ASSERT_EQ(find_answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(browse_answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(*find_answer.get(), Json(false));
    EXPECT_EQ(*browse_answer.get(), Json(false));
}

// The picked folder is saved exactly as returned, and the picker is opened once with the listed
// title.
TEST(GameFolderCommands, BrowseSavesThePickedFolder) {
    GameCore f;
    const auto game = make_game_folder(f.sandbox / "picked");
    f.shell.next_pick = std::optional<fs::path>(game);
    auto r = f.dispatcher->invoke_sync("browse_game_folder");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Json(true));
    EXPECT_EQ(Sandbox::read(f.sandbox / "config/game-folder.txt"), game.string());
    EXPECT_EQ(f.shell.picker_titles, (std::vector<std::string>{"เลือกโฟลเดอร์ Hogwarts Legacy"}));
}

struct BrowseCase {
    const char* name;
    Result<std::optional<fs::path>> pick;
    const char* text;  // nullptr: answers false
};

class BrowseGameFolder : public ::testing::TestWithParam<BrowseCase> {};

// In every case nothing is saved. A cancel answers false, while a relative path, a non-game folder
// or a picker failure returns the listed error text.
TEST_P(BrowseGameFolder, SavesNothingWhen) {
    GameCore f;
    make_game_folder(f.sandbox / "picked");
    f.shell.next_pick = GetParam().pick;
    auto r = f.dispatcher->invoke_sync("browse_game_folder");
    if (GetParam().text) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), GetParam().text);
    } else {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, Json(false));
    }
    EXPECT_FALSE(fs::exists(f.sandbox / "config/game-folder.txt"));
}

// fail(...) makes the picker itself return an error, and that text must reach the caller
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, BrowseGameFolder,
    ::testing::Values(BrowseCase{"Cancelled", std::optional<fs::path>{}, nullptr},
                      BrowseCase{"RelativePathTyped", std::optional<fs::path>{"picked"}, "ระบุพาธเต็มของโฟลเดอร์เกม"},
                      BrowseCase{"NotAGameFolder", std::optional<fs::path>{"/"}, k_not_game},
                      BrowseCase{"NoWindow", fail("ไม่พบหน้าต่าง Launcher"), "ไม่พบหน้าต่าง Launcher"},
                      BrowseCase{"PickerNotStarted", fail("เปิดหน้าต่างเลือกโฟลเดอร์ไม่ได้"),
                                 "เปิดหน้าต่างเลือกโฟลเดอร์ไม่ได้"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
