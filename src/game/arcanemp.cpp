/*
 * Finds ArcaneMP's launcher by reading the command registered for the `arcanemp` URL scheme. It
 * accepts only the exact form `"<absolute path to ArcaneMPLauncher.exe>" "%1"`, and the quoted
 * file must exist. The current user's class key is read first; the machine-wide classes root is
 * read only when the current user's key has no string default.
 */
#include "game/arcanemp.h"

#include "base/path_text.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/registry.h"

namespace tolvane {

namespace {

constexpr const char* k_not_installed = "ติดตั้ง ArcaneMP Launcher ทางการก่อนเข้าเกม";
constexpr const char* k_unsupported = "รูปแบบการลงทะเบียน ArcaneMP Launcher ไม่รองรับ";
constexpr const char* k_not_found = "หา ArcaneMPLauncher.exe ที่ลงทะเบียนกับ Windows ไม่พบ";

// Reads the unnamed default value of `key`. A failed read or a non-string type gives nullopt, so a
// numeric or binary default counts as no registration.
std::optional<std::string> read_default_string(const platform::Registry& reg, platform::Hive hive, const char* key) {
    platform::RegValue v;
    if (reg.get_value(hive, key, "", v) != platform::k_reg_ok) return std::nullopt;
    if (v.type != platform::RegType::sz && v.type != platform::RegType::expand_sz) return std::nullopt;
    return v.text();
}

}  // namespace

Result<std::filesystem::path> locate_arcanemp_launcher(const platform::Registry* registry) {
    if (!registry) return fail(k_not_installed);
    // A current-user registration wins even when it turns out unusable: it is what the
    // shell itself would run for the scheme.
    auto command = read_default_string(*registry, platform::Hive::current_user,
                                       "Software\\Classes\\arcanemp\\shell\\open\\command");
    if (!command) command = read_default_string(*registry, platform::Hive::classes_root, "arcanemp\\shell\\open\\command");
    if (!command) return fail(k_not_installed);

    const std::string& s = *command;
    // The path must be the first token, in quotes. For `"C:\A\ArcaneMPLauncher.exe" "%1"`, the
    // path is the text between the first two quotes; an unquoted command is reported as
    // unsupported.
    if (s.empty() || s[0] != '"') return fail(k_unsupported);
    const auto second = s.find('"', 1);
    if (second == std::string::npos) return fail(k_unsupported);
    const std::filesystem::path path = path_from_utf8(std::string_view(s).substr(1, second - 1));
    // After the closing quote, only `"%1"` with optional spaces around it is accepted.
    if (trim_ascii_space(std::string_view(s).substr(second + 1)) != "\"%1\"") return fail(k_not_found);
    if (!path.is_absolute() || !platform::is_regular_file(path) ||
        !equals_ignoring_ascii_case(path_to_utf8(path.filename()), "ArcaneMPLauncher.exe"))
        return fail(k_not_found);
    return path;
}

}  // namespace tolvane
