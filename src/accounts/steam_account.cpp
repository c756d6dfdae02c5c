/*
 * Finds the signed-in Steam account from the current user's registry. Both Steam keys must exist,
 * the ActiveProcess pid must name a live steam.exe in this session, and ActiveUser must be
 * nonzero. The SteamID64 is k_steam_id64_base plus ActiveUser. The display name is looked up
 * separately in config/loginusers.vdf under SteamPath, with a line-based scan. A missing or
 * unusable name only leaves `name` empty, while the account is still returned.
 */
#include "accounts/steam_account.h"

#include <fstream>

#include "accounts/display_name.h"
#include "base/path_text.h"
#include "platform/processes.h"
#include "platform/registry.h"

namespace tolvane {

namespace {

constexpr const char* k_steam_key = "Software\\Valve\\Steam";
constexpr const char* k_active_process_key = "Software\\Valve\\Steam\\ActiveProcess";

// A REG_DWORD only: a big-endian or 64-bit value is "another type".
std::optional<std::uint32_t> read_dword(const platform::Registry& reg, const char* key, const char* name) {
    platform::RegValue v;
    if (reg.get_value(platform::Hive::current_user, key, name, v) != platform::k_reg_ok) return std::nullopt;
    // The four bytes are read little-endian: 0x01 0x02 0x00 0x00 gives 0x0201, which is 513.
    if (v.type != platform::RegType::dword || v.data.size() != 4) return std::nullopt;
    return std::uint32_t(v.data[0]) | std::uint32_t(v.data[1]) << 8 | std::uint32_t(v.data[2]) << 16 |
           std::uint32_t(v.data[3]) << 24;
}

// Only A to Z are folded; every other byte, including UTF-8 bytes, must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The search resumes after each match, so inserted `to` text is never matched again.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t i = 0;
    while (true) {
        auto at = s.find(from, i);
        if (at == std::string::npos) break;
        out.append(s, i, at - i);
        out.append(to);
        i = at + from.size();
    }
    out.append(s, i, std::string::npos);
    s = std::move(out);
}

// Drops an incomplete character cut off by the read cap, so a long file does not lose
// every name just because the cap fell inside a multi-byte character.
void drop_cut_character(std::string& s) {
    std::size_t back = 0;
    while (back < 3 && back < s.size() && (static_cast<unsigned char>(s[s.size() - 1 - back]) & 0xC0) == 0x80) ++back;
    if (back < s.size()) {
        const auto lead = static_cast<unsigned char>(s[s.size() - 1 - back]);
        const std::size_t need = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
        if (need > back) s.resize(s.size() - 1 - back);
    }
}

}  // namespace

bool session_process_matches(const platform::ProcessTable* processes, std::uint32_t pid, std::string_view image_name) {
    // A pid of 0 is never accepted, and neither is a missing process table.
    if (pid == 0 || !processes) return false;
    const auto other = processes->find(pid);
    if (!other) return false;
    const auto self = processes->self();
    // The process must share a session with this program, not just exist.
    if (!self || !platform::ProcessTable::same_session(*self, *other)) return false;
    if (!is_valid_utf8(other->image_name)) return false;
    return ascii_iequal(other->image_name, image_name);
}

std::optional<std::string> find_persona_name(const std::filesystem::path& steam_folder, std::string_view steam_id64) {
    std::ifstream f(steam_folder / "config"_path / "loginusers.vdf"_path, std::ios::binary);
    if (!f) return std::nullopt;
    // One byte more than the cap is requested, so a `gcount` above the cap shows that the file was
    // longer and has to be cut.
    std::string text(k_loginusers_read_cap + 1, '\0');
    f.read(text.data(), std::streamsize(text.size()));
    // Only `bad()` fails here: reaching end of file sets failbit on a short file, and that is
    // expected.
    if (f.bad()) return std::nullopt;
    text.resize(std::size_t(f.gcount()));
    if (text.size() > k_loginusers_read_cap) {
        text.resize(k_loginusers_read_cap);
        drop_cut_character(text);
    }
    // Validation runs after the cut, so a file with a bad byte anywhere in the kept part gives no
    // name.
    if (!is_valid_utf8(text)) return std::nullopt;

    std::vector<std::string_view> lines;
    std::string_view rest = text;
    while (true) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Each line loses its CR and surrounding space, so indentation and Windows line ends do
        // not matter; a final newline adds one empty line.
        lines.push_back(trim_unicode_space(line));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }

    const std::string quoted_id = "\"" + std::string(steam_id64) + "\"";
    std::size_t i = 0;
    while (i < lines.size() && lines[i] != quoted_id) ++i;
    if (i >= lines.size()) return std::nullopt;
    if (++i >= lines.size() || lines[i] != "{") return std::nullopt;
    constexpr std::string_view key = "\"PersonaName\"";
    for (++i; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        // The search ends at the first line that is only "}", so a key later than that is not
        // seen.
        if (line == "}") return std::nullopt;
        // The key includes both quotes, so a longer key such as "PersonaNameX" does not match; a
        // line whose value is not quoted is skipped.
        if (line.substr(0, key.size()) != key) continue;
        const std::string_view value = trim_unicode_space(line.substr(key.size()));
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
        std::string name(value.substr(1, value.size() - 2));
        // Escaped quotes are undone first, then escaped backslashes.
        replace_all(name, "\\\"", "\"");
        replace_all(name, "\\\\", "\\");
        return clean_display_name(name);
    }
    return std::nullopt;
}

std::optional<AccountInfo> read_steam_account(const platform::Registry* registry,
                                              const platform::ProcessTable* processes) {
    if (!registry) return std::nullopt;
    if (registry->key_exists(platform::Hive::current_user, k_steam_key) != platform::k_reg_ok ||
        registry->key_exists(platform::Hive::current_user, k_active_process_key) != platform::k_reg_ok)
        return std::nullopt;
    const auto pid = read_dword(*registry, k_active_process_key, "pid");
    const auto active_user = read_dword(*registry, k_active_process_key, "ActiveUser");
    if (!pid || !active_user) return std::nullopt;
    // A stale pid left by an exited client may now name some other program.
    if (*active_user == 0 || !session_process_matches(processes, *pid, "steam.exe")) return std::nullopt;

    AccountInfo account;
    // With ActiveUser 1 the id becomes 76561197960265729.
    account.id = std::to_string(k_steam_id64_base + *active_user);
    platform::RegValue path;
    // Only string registry types are used; any other type leaves `name` absent.
    if (registry->get_value(platform::Hive::current_user, k_steam_key, "SteamPath", path) == platform::k_reg_ok &&
        (path.type == platform::RegType::sz || path.type == platform::RegType::expand_sz)) {
        // An empty or relative folder would read some file under the launcher's own
        // working folder instead.
        const std::filesystem::path folder = path_from_utf8(path.text());
        if (folder.is_absolute()) account.name = find_persona_name(folder, account.id);
    }
    return account;
}

}  // namespace tolvane
