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

CommandResult cmd_check_update(Core& core, const Json& args);

}  // namespace tolvane
