/*
 * Runs session_tick each period only if the lock is free; `core` is captured by reference and must
 * outlive the Ticker.
 */
#include "app/session_ticker.h"

#include "session/session_commands.h"

namespace tolvane {

std::unique_ptr<Ticker> start_session_tick(Core& core) {
    return std::make_unique<Ticker>(*core.platform.clock, k_tick_period, [&core] {
        if (auto guard = core.state.try_lock()) session_tick(core, **guard);
    });
}

}  // namespace tolvane
