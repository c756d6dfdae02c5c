#include "core/commands.h"

namespace tolvane {

CommandResult cmd_find_game_folder(Core&) { return not_available_yet(); }

CommandResult cmd_browse_game_folder(Core&) { return not_available_yet(); }

CommandResult cmd_kill_game(Core&) { return not_available_yet(); }

}  // namespace tolvane
