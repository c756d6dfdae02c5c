#pragma once
// The self-update command.
#include <optional>
#include <string>

#include "core/commands.h"

namespace tolvane {

struct Launcher;
class Core;

// Whether the launcher may replace itself now; the refusal text otherwise. The caller
// holds the Launcher lock.
std::optional<std::string> check_update_guard(const Core& core, const Launcher& launcher);

// At start, before the page's first check: see tidy_update_files.
void tidy_update_files(const Core& core);

// Optional argument "asked": true when the player pressed the update button.
Status check_update_args(const Json& args);
CommandResult cmd_check_update(Core& core, const Json& args);

}  // namespace tolvane
