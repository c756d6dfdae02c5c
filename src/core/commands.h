#pragma once
// The bodies of the page's commands. Each gets the decoded arguments and returns one
// JSON value or one text. The dispatcher has already taken the mod-operation lock for
// the commands that hold it for their whole run; bodies take the Launcher lock
// themselves, at the points their rules name.
#include "core/core.h"
#include "core/json.h"
#include "core/result.h"

namespace tolvane {

using CommandResult = Result<Json>;

// Commands whose rules are not built into this version answer this.
CommandResult not_available_yet();

CommandResult cmd_snapshot(Core& core);
CommandResult cmd_server_population(Core& core);
CommandResult cmd_find_game_folder(Core& core);
CommandResult cmd_browse_game_folder(Core& core);
CommandResult cmd_sign_in(Core& core);
CommandResult cmd_reload_accounts(Core& core);
// `action` is exactly "enroll" or "leave" (the dispatcher refuses anything else).
CommandResult cmd_queue(Core& core, const std::string& action);
CommandResult cmd_sign_out(Core& core);
CommandResult cmd_kill_game(Core& core);
CommandResult cmd_hide_window(Core& core);
CommandResult cmd_check_update(Core& core);
CommandResult cmd_mod_choices(Core& core);
CommandResult cmd_save_mod_choices(Core& core, const std::vector<std::string>& excluded);

// One step of the background tick, run with the Launcher lock held.
void session_tick(Core& core, Launcher& launcher);

}  // namespace tolvane
