#include "game/game_leave.h"

#include "core/core.h"

namespace tolvane {

void leave_queue_after_kill(Core&, Launcher&) {
    // FIXME: send the signed "leave" once the signed-action client is in the tree; until
    // then the server learns of the stopped game from the next status poll.
}

}  // namespace tolvane
