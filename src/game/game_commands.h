#pragma once
// The game-folder and game-process commands.
#include "core/commands.h"

namespace tolvane {

CommandResult cmd_find_game_folder(Core& core, const Json& args);
CommandResult cmd_browse_game_folder(Core& core, const Json& args);
CommandResult cmd_kill_game(Core& core, const Json& args);

}  // namespace tolvane
