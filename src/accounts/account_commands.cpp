#include "core/commands.h"

namespace tolvane {

CommandResult cmd_sign_in(Core&) { return not_available_yet(); }

CommandResult cmd_reload_accounts(Core&) { return not_available_yet(); }

CommandResult cmd_sign_out(Core&) { return not_available_yet(); }

}  // namespace tolvane
