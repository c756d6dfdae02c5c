#pragma once
// The optional-mod choice commands.
#include "core/commands.h"

namespace tolvane {

CommandResult cmd_mod_choices(Core& core, const Json& args);
// args: {"excluded": [text, …]}, checked before any lock is taken.
Status check_save_mod_choices_args(const Json& args);
CommandResult cmd_save_mod_choices(Core& core, const Json& args);

}  // namespace tolvane
