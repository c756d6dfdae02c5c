/*
 * Commands that locate, pick or record the Hogwarts Legacy folder, and one that ends a running
 * game. The folder commands answer true when a valid folder is saved and false when none was found
 * or the picker was cancelled.
 */
#include "game/game_commands.h"

#include "core/texts.h"
#include "game/game_process.h"
#include "game/game_folder.h"

namespace tolvane {

namespace {
}

// The dispatcher holds the mod-operation lock for both folder commands and runs them on
// their own thread, where the blocking search belongs.
CommandResult cmd_find_game_folder(Core& core, const Json&) {
    if (!core.platform.config_dir) return fail(texts::k_no_config_folder);
    const auto& config_dir = *core.platform.config_dir;
    // A saved folder that still validates answers at once, without rewriting the file. A missing,
    // unreadable or stale one falls through to a fresh search.
    if (auto saved = load_saved_game_folder(config_dir); saved && validate_game_folder(saved->game_folder))
        return Json(true);
    auto found = search_game_folder(core.platform.registry.get());
    if (!found) return Json(false);
    if (auto s = save_game_folder(config_dir, *found); !s) return s.failure();
    return Json(true);
}

CommandResult cmd_browse_game_folder(Core& core, const Json&) {
    if (!core.platform.config_dir) return fail(texts::k_no_config_folder);
    auto picked = core.shell.pick_folder("เลือกโฟลเดอร์ Hogwarts Legacy");
    if (!picked) return picked.failure();
    // The picker succeeded but returned nullopt: the player cancelled, which is an answer and not
    // an error.
    if (!*picked) return Json(false);
    if (auto s = save_game_folder(*core.platform.config_dir, **picked); !s) return s.failure();
    return Json(true);
}

CommandResult cmd_kill_game(Core& core, const Json&) {
    // Waits for the Launcher lock, since ending the game changes canKill, the job and the session.
    auto guard = core.state.lock();
    if (auto r = kill_game(core, *guard); !r) return r.failure();
    return Json(nullptr);
}

}  // namespace tolvane
