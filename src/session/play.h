#pragma once
// The signed-in half of the background tick: the game's end, the heartbeat, the status
// poll and playing a granted slot.
#include <functional>
#include <memory>
#include <string>

#include "server/url.h"
#include "session/queue.h"

namespace tolvane {
namespace platform {
class GameJob;
}
}  // namespace tolvane

namespace tolvane::session {

inline constexpr std::chrono::seconds k_heartbeat_interval{60};
inline constexpr std::chrono::seconds k_heartbeat_retry{10};
inline constexpr std::chrono::seconds k_status_interval{4};

// What playing a slot needs besides the server and the game-process state.
struct PlayEnvironment {
    QueueEnvironment queue;
    std::function<Result<Url>(const std::string& link)> validate_link;
    std::function<Status()> probe_game_server;
    std::function<Result<std::unique_ptr<platform::GameJob>>(const Url& link)> launch;
};

// The wiring used by the running launcher.
PlayEnvironment default_play_environment(Core& core);

// One background step, the Launcher lock held throughout.
void run_session_tick(Core& core, Launcher& l, const PlayEnvironment& env);

// Asks for the slot and starts ArcaneMP with it; a failure gives the slot back and
// returns to "idle" with the reason in `error`.
void play_slot(Core& core, Launcher& l, const PlayEnvironment& env);

}  // namespace tolvane::session
