#include "core/commands.h"

namespace tolvane {

void session_tick(Core&, Launcher&) {}

}  // namespace tolvane
