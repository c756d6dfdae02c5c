#include "session/account_detection.h"
#include "session/session_commands.h"

namespace tolvane {

void session_tick(Core& core, Launcher& l) {
    // FIXME: the ended-game step and the signed-in branch (heartbeat, status poll, playing a
    // granted slot) are not built yet; until then a signed-in tick does nothing.
    if (!l.session) redetect_accounts_if_due(core, l);
}

}  // namespace tolvane
