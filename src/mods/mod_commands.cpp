#include "core/commands.h"

namespace tolvane {

CommandResult cmd_queue(Core&, const std::string&) { return not_available_yet(); }

CommandResult cmd_mod_choices(Core&) { return not_available_yet(); }

CommandResult cmd_save_mod_choices(Core&, const std::vector<std::string>&) { return not_available_yet(); }

}  // namespace tolvane
