#pragma once
// The session's commands and the background tick's step.
#include "core/commands.h"

namespace tolvane {

CommandResult cmd_server_population(Core& core, const Json& args);
CommandResult cmd_sign_in(Core& core, const Json& args);
CommandResult cmd_reload_accounts(Core& core, const Json& args);
CommandResult cmd_sign_out(Core& core, const Json& args);
// args: {"action": "enroll" | "leave"}, checked before any lock is taken.
Status check_queue_args(const Json& args);
CommandResult cmd_queue(Core& core, const Json& args);

// One step of the background tick, run with the Launcher lock held.
void session_tick(Core& core, Launcher& launcher);

}  // namespace tolvane
