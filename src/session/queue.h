#pragma once
// The queue command: for "enroll" the checks, the mod synchronisation and its completion,
// then the signed action; for "leave" only the signed action.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/core.h"
#include "base/json.h"
#include "base/result.h"
#include "mods/sync.h"
#include "server/api_client.h"

namespace tolvane::session {

// A refused or failed signed action: the player-facing text and whether the server
// ended the session with it.
struct ActionFailure {
    std::string message;
    bool ends_session = false;
};

struct ActionResult {
    std::optional<Json> answer;  // present on success
    ActionFailure failure;
};

// What the queue command needs from the server, game-folder and game-process code.
struct QueueEnvironment {
    mods::SyncEnvironment sync;
    // Refreshes the game-process state in the record (lock held); true when the game or
    // its multiplayer launcher runs.
    std::function<Result<bool>(Launcher&)> refresh_game_state;
    // `bound`, when set, bounds the whole exchange (challenge and proof together) and
    // lets an abandoning caller keep the key from being used for it afterwards.
    std::function<ActionResult(const ServerSession&, const std::shared_ptr<HttpClient>&, const std::string& action,
                               const std::optional<ExchangeBound>& bound)>
        signed_action;
    // The registered multiplayer launcher's executable, when one is registered.
    std::function<std::optional<std::filesystem::path>()> locate_arcanemp_launcher;
};

// The wiring used by the real command.
QueueEnvironment default_queue_environment(Core& core);

Result<Json> run_queue_command(Core& core, const std::string& action, const QueueEnvironment& env);

// The server half, under the Launcher lock.
Result<Json> run_queue_action(Core& core, Launcher& l, const std::string& action, const QueueEnvironment& env);

// "diag|version|event|exit code|log flag".
std::string diagnostic_text(const std::string& event, std::optional<std::uint32_t> exit_code, bool log_present);

inline constexpr std::chrono::seconds k_diagnostic_limit{3};

// Best effort: the answer, any failure and a slow server are all ignored. Returns within
// the limit even when the exchange does not, and an exchange still running then never
// signs: the caller's hold of the Launcher lock ends when this returns.
void send_diagnostic(const ServerSession& session, const std::shared_ptr<HttpClient>& client, const std::string& event,
                     std::optional<std::uint32_t> exit_code, const QueueEnvironment& env,
                     std::chrono::milliseconds limit = k_diagnostic_limit);

}  // namespace tolvane::session
