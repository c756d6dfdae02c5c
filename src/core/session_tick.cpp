#include "accounts/detect_accounts.h"
#include "core/commands.h"

namespace tolvane {

void session_tick(Core& core, Launcher& l) {
    // A game that has ended is handled here first, signed in or not.

    if (!l.session) {
        redetect_accounts_if_due(core, l);
        return;
    }

    // Signed in: heartbeat, status poll and playing a granted slot go here.
}

}  // namespace tolvane
