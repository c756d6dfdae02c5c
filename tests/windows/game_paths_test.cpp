// The game's files found through text other programs left on the machine (the registry,
// the environment, JSON and VDF files) when the names on the way are Thai: every one of
// them must reach Windows as the same name.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/path_text.h"
#include "game/arcanemp.h"
#include "game/game_folder.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "platform/windows/registry_windows.h"
#include "sandbox_windows.h"

using namespace tolvane;
using namespace tolvane::test;
namespace fs = std::filesystem;

namespace {

const std::string k_thai_user = "\xE0\xB8\xAA\xE0\xB8\xA1\xE0\xB8\x8A\xE0\xB8\xB2\xE0\xB8\xA2";  // "สมชาย"
const std::string k_thai_games = "\xE0\xB9\x80\xE0\xB8\x81\xE0\xB8\xA1";                       // "เกม"

fs::path make_game_folder(const fs::path& at) {
    fs::create_directories(at / L"Phoenix\\Content\\Paks");
    WinSandbox::write_file(at / L"HogwartsLegacy.exe", "MZ");
    return at;
}

// JSON string of a path: backslashes doubled.
std::string json_text(const fs::path& p) {
    std::string out;
    for (char c : path_to_utf8(p)) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return "\"" + out + "\"";
}

// Sets an environment variable for this process (both the C runtime's copies and the
// process block, as a parent would have handed it over) and puts the old value back.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::wstring name, const std::wstring& value) : m_name(std::move(name)) {
        if (const wchar_t* old = ::_wgetenv(m_name.c_str())) m_old = old;
        set(value);
    }
    ~ScopedEnvironment() { set(m_old.value_or(L"")); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    void set(const std::wstring& value) { ::_wputenv((m_name + L"=" + value).c_str()); }
    std::wstring m_name;
    std::optional<std::wstring> m_old;
};

const wchar_t k_user_registration[] = L"Software\\Classes\\arcanemp";

}  // namespace

TEST(WindowsGamePaths, ArcaneMpRegisteredInAThaiFolderIsFoundAndLeadsToTheGame) {
    HKEY existing = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, k_user_registration, 0, KEY_READ, &existing) == ERROR_SUCCESS) {
        ::RegCloseKey(existing);
        GTEST_SKIP() << "ArcaneMP is registered for this Windows user; the test would replace that registration";
    }
    struct Cleanup {
        ~Cleanup() { ::RegDeleteTreeW(HKEY_CURRENT_USER, k_user_registration); }
    } cleanup;

    WinSandbox sb;
    const fs::path exe = sb.write(k_thai_user + "\\ArcaneMP\\ArcaneMPLauncher.exe", "MZ");
    const fs::path game = make_game_folder(sb / (k_thai_games + "\\Hogwarts Legacy"));
    WinSandbox::write_file(exe.parent_path() / L"ArcaneMP_launcher.json", "{\"game_path\": " + json_text(game) + "}");

    const std::wstring command = L"\"" + exe.native() + L"\" \"%1\"";
    HKEY k = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, (std::wstring(k_user_registration) + L"\\shell\\open\\command").c_str(),
                                0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ::RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                     DWORD((command.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(k);

    const auto registry = platform::make_windows_registry();
    auto found = locate_arcanemp_launcher(registry.get());
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->native(), exe.native());

    const auto no_environment = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    auto folder = search_game_folder(registry.get(), no_environment);
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->native(), game.native());
}

TEST(WindowsGamePaths, SteamAndEpicFoldersComeFromTheEnvironmentAsWindowsHasThem) {
    WinSandbox sb;
    // Steam under "Program Files (x86)", Epic's manifests under ProgramData, both in Thai folders.
    const fs::path program_files = sb / (k_thai_user + "\\Program Files (x86)");
    const fs::path steam_game = make_game_folder(program_files / L"Steam\\steamapps\\common\\Hogwarts Legacy");
    WinSandbox::write_file(program_files / L"Steam\\steamapps\\appmanifest_990080.acf",
                           "\"AppState\"\n{\n\t\"installdir\"\t\t\"Hogwarts Legacy\"\n}\n");
    const fs::path program_data = sb / (k_thai_user + "\\ProgramData");
    const fs::path epic_game = make_game_folder(sb / (k_thai_games + "\\Epic\\Hogwarts Legacy"));
    WinSandbox::write_file(program_data / L"Epic\\EpicGamesLauncher\\Data\\Manifests\\game.item",
                           "{\"DisplayName\": \"Hogwarts Legacy\", \"InstallLocation\": " + json_text(epic_game) + "}");

    const struct {
        const wchar_t* variable;
        fs::path value;
        fs::path game;
    } cases[] = {
        {L"ProgramFiles(x86)", program_files, steam_game},
        {L"ProgramData", program_data, epic_game},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(path_to_utf8(fs::path(c.variable)));
        ScopedEnvironment other_one(c.variable == cases[0].variable ? cases[1].variable : cases[0].variable,
                                    L"C:\\nothing here");
        ScopedEnvironment set(c.variable, c.value.native());
        auto folder = search_game_folder(nullptr);
        ASSERT_TRUE(folder);
        EXPECT_EQ(folder->native(), c.game.native());
    }

    // Windows allows any UTF-16 in a variable, unpaired surrogates included: the text the
    // search reads names the same folder again.
    const std::wstring odd = L"C:\\odd\xD800name";
    ScopedEnvironment set(L"ProgramData", odd);
    auto text = process_environment("ProgramData");
    ASSERT_TRUE(text);
    EXPECT_EQ(path_from_utf8(*text).native(), odd);
    EXPECT_FALSE(process_environment("TOLVANE_NOT_SET_ANYWHERE"));
}
