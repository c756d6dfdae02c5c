#pragma once
// The background tick of a running launcher: `session_tick` once a second under a
// try-lock of the Launcher lock; a tick that finds the lock held is skipped.
#include <memory>

#include "base/ticker.h"
#include "core/core.h"

namespace tolvane {

inline constexpr std::chrono::seconds k_tick_period{1};

std::unique_ptr<Ticker> start_session_tick(Core& core);

}  // namespace tolvane
