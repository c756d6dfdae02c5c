#include "demo_game.h"

#include <fstream>

#include "platform/platform.h"
#include "platform/registry.h"

namespace tolvane::sim {

namespace fs = std::filesystem;

namespace {
constexpr const char* k_scheme_key = "Software\\Classes\\arcanemp\\shell\\open\\command";
constexpr const char* k_uninstall_key = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TolvaneDemoGame";
}  // namespace

Result<std::unique_ptr<DemoGame>> DemoGame::start(const fs::path& folder, int session_seconds) {
#ifndef TOLVANE_DEMO_ARCANEMP
    (void)folder;
    (void)session_seconds;
    return fail("this build has no demo game (dev build with tests only)");
#else
    std::unique_ptr<DemoGame> g(new DemoGame());
    std::error_code ec;
    // The game: the three executables and the pak folder the mods go into. They are never
    // run; the launcher only checks that they are there.
    g->m_game = folder / "Hogwarts Legacy";
    const fs::path win64 = g->m_game / "Phoenix" / "Binaries" / "Win64";
    fs::create_directories(g->m_game / "Phoenix" / "Content" / "Paks", ec);
    fs::create_directories(win64, ec);
    if (ec) return fail("cannot make the demo game folder: " + ec.message());
    for (const fs::path& exe : {g->m_game / "HogwartsLegacy.exe", win64 / "HogwartsLegacy.exe",
                                win64 / "Phoenix-Win64-Shipping.exe"})
        std::ofstream(exe, std::ios::binary) << "MZ demo";

    // ArcaneMP's launcher, under its own name so the launcher accepts the registration.
    g->m_arcanemp = folder / "ArcaneMP" / "ArcaneMPLauncher.exe";
    fs::create_directories(g->m_arcanemp.parent_path(), ec);
    fs::copy_file(TOLVANE_DEMO_ARCANEMP, g->m_arcanemp, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail("cannot copy the stand-in ArcaneMP launcher: " + ec.message());
    fs::permissions(g->m_arcanemp, fs::perms::owner_all, fs::perm_options::add, ec);
    std::ofstream(g->m_arcanemp.string() + ".seconds") << session_seconds << "\n";

    const auto registry = platform::host_platform().registry;
    if (!registry) return fail("no registry stand-in (XDG_CONFIG_HOME and HOME are unset)");
    using platform::Hive;
    using platform::RegValue;
    if (registry->set_value(Hive::current_user, k_scheme_key, "",
                            RegValue::string("\"" + g->m_arcanemp.string() + "\" \"%1\"")) != 0 ||
        registry->set_value(Hive::current_user, k_uninstall_key, "DisplayName", RegValue::string("Hogwarts Legacy")) !=
            0 ||
        registry->set_value(Hive::current_user, k_uninstall_key, "InstallLocation",
                            RegValue::string(g->m_game.string())) != 0)
        return fail("cannot write the demo game into the registry stand-in");
    return g;
#endif
}

DemoGame::~DemoGame() {
    if (const auto registry = platform::host_platform().registry) {
        (void)registry->set_value(platform::Hive::current_user, k_scheme_key, "", platform::RegValue::string(""));
        (void)registry->set_value(platform::Hive::current_user, k_uninstall_key, "InstallLocation",
                                  platform::RegValue::string(""));
    }
}

std::vector<std::string> DemoGame::describe() const {
    return {"game_folder=" + m_game.string(), "arcanemp=" + m_arcanemp.string()};
}

}  // namespace tolvane::sim
