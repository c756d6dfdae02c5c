/*
 * Decides which folder holds Hogwarts Legacy and stores it as a UTF-8 path in game-folder.txt
 * under the config directory. Every candidate, whether saved, picked or found, passes through
 * mods_folder_for, which canonicalises the folder and requires Phoenix/Content/Paks to exist
 * exactly beneath it; validate_game_folder also requires one known executable. search_game_folder
 * tries four sources in a fixed order: ArcaneMP's JSON, the Windows uninstall entries, Steam
 * libraries and Epic manifests. It returns the first candidate that validates. Files written by
 * other programs are read with a size cap, and leading byte order marks are removed.
 */
#include "game/game_folder.h"

#include <system_error>

#include "base/json.h"
#include "game/arcanemp.h"
#include "base/path_text.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "platform/registry.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

constexpr const char* k_saved_file = "game-folder.txt";
// Paths relative to the game folder. If any one of them exists as something other than a
// directory, the folder counts as a complete install.
constexpr const char* k_game_executables[] = {"HogwartsLegacy.exe", "Phoenix/Binaries/Win64/HogwartsLegacy.exe",
                                              "Phoenix/Binaries/Win64/Phoenix-Win64-Shipping.exe"};

// Strict UTF-8 check that rejects stray continuation bytes, truncated sequences, overlong forms,
// surrogates and code points above U+10FFFF. For example, bytes C0 80 decode to 0, which is below
// the two-byte minimum of 0x80, so they fail.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07;
        } else {
            return false;
        }
        // A lead byte too near the end of the text leaves its sequence cut short.
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // The smallest code point each sequence length may encode, indexed by len. Indexes 0 and 1
        // are never used.
        const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// Removes every repeated byte order mark at the start, not only the first.
std::string_view strip_byte_order_marks(std::string_view s) {
    while (s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
    return s;
}

// Gives nullopt when the file is missing, unreadable or larger than k_outside_file_cap.
std::optional<std::string> read_outside_text(const fs::path& p) {
    auto text = platform::read_file_capped(p, k_outside_file_cap);
    if (!text) return std::nullopt;
    return std::string(strip_byte_order_marks(*text));
}

// An unreadable file gives nullopt without any parsing.
std::optional<Json> read_outside_json(const fs::path& p) {
    auto text = read_outside_text(p);
    if (!text) return std::nullopt;
    return parse_json(*text);
}

// A non-object document, a missing key or a non-string value all give nullopt.
std::optional<std::string> string_member(const Json& j, const char* key) {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Ignoring ASCII case, this matches the exact name, or the name followed by a space and any
// suffix. "Hogwarts Legacy Deluxe" matches; "Hogwarts Legacy2" does not.
bool is_game_display_name(std::string_view name) {
    return equals_ignoring_ascii_case(name, "Hogwarts Legacy") || starts_with_ignoring_ascii_case(name, "Hogwarts Legacy ");
}

// Reads a named value in the given registry view. Non-string types count as absent.
std::optional<std::string> registry_string(const platform::Registry& reg, platform::Hive hive, const std::string& key,
                                           const char* name, platform::RegView view) {
    platform::RegValue v;
    if (reg.get_value(hive, key, name, v, view) != platform::k_reg_ok) return std::nullopt;
    if (v.type != platform::RegType::sz && v.type != platform::RegType::expand_sz) return std::nullopt;
    return v.text();
}

// A value may only ever name one folder inside the library: nothing that climbs out,
// starts elsewhere or hides a second component.
bool is_plain_component(std::string_view v) {
    // "HogwartsLegacy" passes. "..", "a/b", "C:x" and any value containing a NUL are rejected
    // before the value is joined onto a library path.
    if (v.empty() || v == "." || v == "..") return false;
    for (char c : v)
        if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
    return true;
}

// `"key"` + optional white space + `"value"` on a trimmed line; the value without quotes.
std::optional<std::string> vdf_value(std::string_view line, std::string_view key) {
    line = trim_ascii_space(line);
    const std::string quoted_key = "\"" + std::string(key) + "\"";
    // The match includes both quotes, so `"path"` never matches a longer key such as `"paths"`.
    if (line.substr(0, quoted_key.size()) != quoted_key) return std::nullopt;
    line.remove_prefix(quoted_key.size());
    while (!line.empty() && is_ascii_space(line.front())) line.remove_prefix(1);
    if (line.empty() || line.front() != '"') return std::nullopt;
    line.remove_prefix(1);
    // The value runs to the next quote. For `"path"  "D:\\Steam"` the result is `D:\\Steam`, with
    // its backslashes still doubled.
    const auto end = line.find('"');
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(line.substr(0, end));
}

// Collapses each pair of backslashes into one. Four in a row become two, and a lone backslash is
// kept as it is.
std::string undouble_backslashes(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        out += v[i];
        if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '\\') ++i;
    }
    return out;
}

// Calls f on each line split at '\n' until f returns true. A text that ends in a newline produces
// no empty final line.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const auto line = text.substr(0, nl);
        if (f(line)) return;
        if (nl == std::string_view::npos) return;
        text.remove_prefix(nl + 1);
    }
}

// Reads "game_path" from ArcaneMP_launcher.json in the folder of the registered
// ArcaneMPLauncher.exe. If any step fails, this source gives nullopt.
template <class Accept>
std::optional<fs::path> from_arcanemp(const platform::Registry* registry, Accept&& accept) {
    auto exe = locate_arcanemp_launcher(registry);
    if (!exe) return std::nullopt;
    auto j = read_outside_json(exe->parent_path() / "ArcaneMP_launcher.json"_path);
    if (!j) return std::nullopt;
    auto path = string_member(*j, "game_path");
    if (!path) return std::nullopt;
    return accept(path_from_utf8(*path));
}

// Scans the current user's native view, then the 64-bit and 32-bit machine views. It returns the
// first entry whose DisplayName names the game and whose InstallLocation validates.
template <class Accept>
std::optional<fs::path> from_uninstall_list(const platform::Registry* registry, Accept&& accept) {
    if (!registry) return std::nullopt;
    const std::string base = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
    const std::pair<platform::Hive, platform::RegView> views[] = {
        {platform::Hive::current_user, platform::RegView::native},
        {platform::Hive::local_machine, platform::RegView::view64},
        {platform::Hive::local_machine, platform::RegView::view32},
    };
    for (const auto& [hive, view] : views) {
        std::vector<std::string> subkeys;
        if (registry->subkeys(hive, base, subkeys, view) != platform::k_reg_ok) continue;
        for (const auto& sub : subkeys) {
            const std::string key = base + "\\" + sub;
            auto name = registry_string(*registry, hive, key, "DisplayName", view);
            if (!name || !is_game_display_name(*name)) continue;
            auto location = registry_string(*registry, hive, key, "InstallLocation", view);
            if (!location) continue;
            // Spaces and any quotes at either end are stripped, so a quoted and an unquoted
            // location give the same candidate.
            std::string_view v = trim_ascii_space(*location);
            while (!v.empty() && v.front() == '"') v.remove_prefix(1);
            while (!v.empty() && v.back() == '"') v.remove_suffix(1);
            if (auto found = accept(path_from_utf8(v))) return found;
        }
    }
    return std::nullopt;
}

// The Steam root comes from the SteamPath registry value, or else from ProgramFiles(x86)\Steam.
// The root is the first library, and each "path" line in its libraryfolders.vdf adds another;
// duplicates are kept.
template <class Accept>
std::optional<fs::path> from_steam(const platform::Registry* registry, const EnvironmentLookup& env, Accept&& accept) {
    std::optional<fs::path> steam;
    if (registry)
        if (auto v = registry_string(*registry, platform::Hive::current_user, "Software\\Valve\\Steam", "SteamPath",
                                     platform::RegView::native))
            steam = path_from_utf8(*v);
    if (!steam)
        if (auto pf = env("ProgramFiles(x86)")) steam = path_from_utf8(*pf) / "Steam"_path;
    if (!steam) return std::nullopt;

    std::vector<fs::path> libraries{*steam};
    if (auto vdf = read_outside_text(*steam / "steamapps"_path / "libraryfolders.vdf"_path))
        for_each_line(*vdf, [&](std::string_view line) {
            if (auto v = vdf_value(line, "path")) libraries.push_back(path_from_utf8(undouble_backslashes(*v)));
            return false;
        });

    for (const auto& library : libraries) {
        if (!library.is_absolute()) continue;
        auto acf = read_outside_text(library / "steamapps"_path / "appmanifest_990080.acf"_path);
        if (!acf) continue;
        std::optional<std::string> installdir;
        // Each line reassigns installdir, and the walk stops at the first line that has the key.
        // If no line has it, installdir ends as nullopt.
        for_each_line(*acf, [&](std::string_view line) {
            installdir = vdf_value(line, "installdir");
            return installdir.has_value();
        });
        // The manifest's folder name is joined under steamapps/common only when it is a single
        // plain component.
        if (!installdir || !is_plain_component(*installdir)) continue;
        if (auto found = accept(library / "steamapps"_path / "common"_path / path_from_utf8(*installdir))) return found;
    }
    return std::nullopt;
}

// Walks Epic's manifest directory and reads each .item file, comparing the extension without case.
// Incomplete installs, other titles and entries with no InstallLocation are skipped. Any directory
// error ends the walk quietly.
template <class Accept>
std::optional<fs::path> from_epic(const EnvironmentLookup& env, Accept&& accept) {
    auto program_data = env("ProgramData");
    if (!program_data) return std::nullopt;
    const fs::path dir = path_from_utf8(*program_data) / "Epic"_path / "EpicGamesLauncher"_path / "Data"_path / "Manifests"_path;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string ext = path_to_utf8(it->path().extension());
        // extension() includes the dot, so substr(1) removes it before the comparison.
        if (ext.empty() || !equals_ignoring_ascii_case(std::string_view(ext).substr(1), "item")) continue;
        auto j = read_outside_json(it->path());
        if (!j || !j->is_object()) continue;
        auto incomplete = j->find("bIsIncompleteInstall");
        if (incomplete != j->end() && incomplete->is_boolean() && incomplete->get<bool>()) continue;
        auto name = string_member(*j, "DisplayName");
        if (!name || !is_game_display_name(*name)) continue;
        auto location = string_member(*j, "InstallLocation");
        if (!location) continue;
        if (auto found = accept(path_from_utf8(*location))) return found;
    }
    return std::nullopt;
}

}  // namespace

// Returns the canonical game folder and its mods path. It fails when the folder does not resolve,
// when Phoenix/Content/Paks does not resolve, or when Paks resolves to a different place than the
// literal path under the canonical folder.
Result<GameFolderPair> mods_folder_for(const fs::path& folder) {
    auto game = platform::canonical_path(folder);
    if (!game) return fail("หาโฟลเดอร์เกมไม่พบ");
    const fs::path expected = *game / "Phoenix"_path / "Content"_path / "Paks"_path;
    auto paks = platform::canonical_path(expected);
    if (!paks) return fail("เลือกโฟลเดอร์ Hogwarts Legacy ที่มี Phoenix/Content/Paks");
    // A linked or differently spelled Phoenix, Content or Paks resolves somewhere else.
    if (!platform::is_directory(*paks) || !platform::same_path(*paks, expected))
        return fail("ตำแหน่งโฟลเดอร์ม็อดไม่ถูกต้อง");
    // The ~mods path is only built here; its existence is not checked.
    return GameFolderPair{*game, *paks / "~mods"_path};
}

// Succeeds only for an absolute path that passes mods_folder_for and contains at least one of
// k_game_executables.
std::optional<fs::path> validate_game_folder(const fs::path& folder) {
    if (!folder.is_absolute()) return std::nullopt;
    auto pair = mods_folder_for(folder);
    if (!pair) return std::nullopt;
    for (const char* exe : k_game_executables)
        if (platform::exists_not_directory(pair->game_folder / path_from_utf8(exe))) return pair->game_folder;
    return std::nullopt;
}

// Missing, oversized or non-UTF-8 content gives the browse prompt; a relative path asks for a new
// choice. Only mods_folder_for runs here, so the executables are not checked.
Result<GameFolderPair> load_saved_game_folder(const fs::path& config_dir) {
    auto text = platform::read_file_capped(config_dir / path_from_utf8(k_saved_file), k_outside_file_cap);
    if (!text || !valid_utf8(*text)) return fail("ไม่พบโฟลเดอร์ Hogwarts Legacy กรุณากด Browse เกม");
    // save_game_folder writes the bare path, and the whole file content is read back as that path.
    const fs::path saved = path_from_utf8(*text);
    if (!saved.is_absolute()) return fail("กรุณาตั้งค่าโฟลเดอร์เกมใหม่");
    return mods_folder_for(saved);
}

// Validates the chosen folder, creates the config directory if it is missing, and replaces the
// file's contents with the path as given, not its canonical form.
Status save_game_folder(const fs::path& config_dir, const fs::path& chosen) {
    if (!chosen.is_absolute()) return fail("ระบุพาธเต็มของโฟลเดอร์เกม");
    if (!validate_game_folder(chosen)) return fail("เลือกโฟลเดอร์ Hogwarts Legacy ที่มีตัวเกมและ Phoenix/Content/Paks");
    // A name that is not UTF-8 cannot be written back faithfully; saving a lossy copy would
    // report success for a folder that is never found again.
    if (!valid_utf8(path_to_utf8(chosen))) return fail("บันทึกตำแหน่งเกมไม่สำเร็จ");
    std::error_code ec;
    fs::create_directories(config_dir, ec);
    if (ec || platform::replace_file_contents(config_dir / path_from_utf8(k_saved_file), path_to_utf8(chosen)) != 0)
        return fail("บันทึกตำแหน่งเกมไม่สำเร็จ");
    return {};
}

std::optional<std::string> process_environment(const std::string& name) { return platform::environment_variable(name); }

// Sources are tried in a fixed order and the first valid candidate wins. accept returns its input
// rather than validate_game_folder's canonical result, so the path comes back as found.
std::optional<fs::path> search_game_folder(const platform::Registry* registry, const EnvironmentLookup& environment) {
    const auto accept = [](const fs::path& candidate) -> std::optional<fs::path> {
        if (validate_game_folder(candidate)) return candidate;
        return std::nullopt;
    };
    if (auto f = from_arcanemp(registry, accept)) return f;
    if (auto f = from_uninstall_list(registry, accept)) return f;
    if (auto f = from_steam(registry, environment, accept)) return f;
    if (auto f = from_epic(environment, accept)) return f;
    return std::nullopt;
}

}  // namespace tolvane
