#include "game/game_leave.h"

#include "core/core.h"
#include "server/api_client.h"

namespace tolvane {

void leave_queue_after_kill(Core&, Launcher& l) {
    if (!l.session || !l.session->key || !l.client) return;
    // The answer changes nothing here: the next status poll reports where the player stands.
    (void)signed_action(*l.client, l.session->origin, l.session->token, *l.session->key, "leave");
}

}  // namespace tolvane
