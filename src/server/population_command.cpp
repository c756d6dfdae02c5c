/*
 * Defines the server-population command, which returns not_available_yet for any core.
 */
#include "core/commands.h"

namespace tolvane {

CommandResult cmd_server_population(Core&) { return not_available_yet(); }

}  // namespace tolvane
