#pragma once
// The self-update command.
#include "core/commands.h"

namespace tolvane {

CommandResult cmd_check_update(Core& core, const Json& args);

}  // namespace tolvane
