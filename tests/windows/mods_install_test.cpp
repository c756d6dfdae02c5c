// A player's own Thai-named mods, in a game folder and a user folder with Thai names,
// go through the install transaction on Windows: backed up byte for byte, gone from the
// mods folder, and nothing else touched.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "game/game_folder.h"
#include "mods/install.h"
#include "mods/scan.h"
#include "platform/fs.h"
#include "platform/windows/wide.h"
#include "sandbox_windows.h"

using namespace tolvane;
using namespace tolvane::test;
namespace fs = std::filesystem;
namespace win = tolvane::platform::windows;

namespace {

const std::string k_thai_mod = "\xE0\xB8\x8A\xE0\xB8\xB8\xE0\xB8\x94\xE0\xB8\x99\xE0\xB8\xB1\xE0\xB8\x81"
                               "\xE0\xB9\x80\xE0\xB8\xA3\xE0\xB8\xB5\xE0\xB8\xA2\xE0\xB8\x99.pak";  // "ชุดนักเรียน.pak"
const std::string k_thai_folder = "\xE0\xB8\x97\xE0\xB8\xA3\xE0\xB8\x87\xE0\xB8\x9C\xE0\xB8\xA1";  // "ทรงผม"
const std::string k_thai_user = "\xE0\xB8\xAA\xE0\xB8\xA1\xE0\xB8\x8A\xE0\xB8\xB2\xE0\xB8\xA2";    // "สมชาย"

mods::ModFile mod_file(const std::string& name, const std::string& content) {
    mods::ModFile f;
    f.name = name;
    f.sha256 = sha256_hex(content);
    f.size = content.size();
    return f;
}

// Relative UTF-8 name -> bytes of every file below `at`; "!" marks anything that is not a
// plain file or folder.
std::map<std::string, std::string> tree_of(const fs::path& at) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(at, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string rel = win::path_to_utf8(it->path().lexically_relative(at));
        if (it->is_symlink()) out[rel] = "!";
        else if (it->is_regular_file()) out[rel] = WinSandbox::read(it->path());
    }
    return out;
}

}  // namespace

// NTFS finds "~mods" in any letter case, so a mods folder the player (or a mod manager)
// made as "~Mods" is the mods folder, not one that points elsewhere.
TEST(WindowsModsInstall, ThaiNamedForeignModsAreBackedUpAndRemovedWhole) {
    for (const wchar_t* on_disk : {L"~mods", L"~Mods", L"~MODS"}) {
        SCOPED_TRACE(win::path_to_utf8(on_disk));
        WinSandbox sb;
        const auto root = platform::canonical_path(sb.root());
        ASSERT_TRUE(root);
        const fs::path game = *root / utf8_path("Games\\" + k_thai_folder + "\\Hogwarts Legacy");
        fs::create_directories(game / L"Phoenix\\Content\\Paks" / on_disk);
        WinSandbox::write_file(game / L"HogwartsLegacy.exe", "MZ");
        const auto pair = mods_folder_for(game);
        ASSERT_TRUE(pair) << pair.error();
        const fs::path mods_folder = pair->mods_folder;
        const fs::path local_data = *root / utf8_path("Users\\" + k_thai_user + "\\AppData\\Local") /
                                    L"com.tavomirkelrp.launcher";
        fs::create_directories(local_data.parent_path());

        const std::string keep = "kept mod bytes", fresh = "new mod bytes";
        WinSandbox::write_file(mods_folder / L"Keep.pak", keep);  // already right: untouched
        const std::map<std::string, std::string> foreign = {
            {k_thai_mod, "thai named mod"},
            {k_thai_folder + "\\" + k_thai_mod, "inside a thai folder"},
            {k_thai_folder + "\\sub\\a.bin", "alpha"},
        };
        for (const auto& [rel, bytes] : foreign) {
            WinSandbox::write_file(mods_folder / utf8_path(rel), bytes);
        }
        const std::vector<mods::ModFile> files = {mod_file("Keep.pak", keep), mod_file("New.pak", fresh)};
        const mods::RunId run = 1700000000123456789ULL;
        const fs::path temporary = mods::temporary_download_path(mods_folder, files[1], run);
        WinSandbox::write_file(temporary, fresh);

        mods::InstallInputs in;
        in.all_files = files;
        in.game_folder = game;
        in.mods_folder = mods_folder;
        in.local_data_dir = local_data;
        in.run = run;
        in.downloads.emplace_back(temporary, mods_folder / L"New.pak");
        auto out = mods::install_mods(std::move(in));
        ASSERT_TRUE(out) << out.error();

        EXPECT_EQ(tree_of(mods_folder), (std::map<std::string, std::string>{{"Keep.pak", keep}, {"New.pak", fresh}}));
        ASSERT_TRUE(out->backup_folder);
        EXPECT_EQ(out->backed_up_count, 2u);
        EXPECT_TRUE(platform::same_path(out->backup_folder->parent_path(), local_data / L"Tolvane Mod Backups"));
        EXPECT_EQ(tree_of(*out->backup_folder), foreign);
    }
}
