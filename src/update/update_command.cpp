#include "core/commands.h"

namespace tolvane {

CommandResult cmd_check_update(Core&) { return not_available_yet(); }

}  // namespace tolvane
