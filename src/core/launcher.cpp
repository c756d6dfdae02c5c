/*
 * Copies the player-visible fields of the Launcher into a snapshot and writes them as JSON in a
 * fixed member order. It also holds the state changes for sign-out, detected accounts and server
 * status, each applied to a Launcher the caller already holds.
 */
#include "core/launcher.h"

#include "core/shell_port.h"

namespace tolvane {

LauncherSnapshot take_snapshot(const Launcher& l) {
    return LauncherSnapshot{l.discord,    l.steam,       l.checkingApps, l.state,     l.connected,
                            l.canKill,    l.position,    l.version,      l.gameAddress, l.verifiedMods,
                            l.modBackup,  l.launchError, l.error};
}

namespace {
// An empty optional is written as JSON null, so every key is always present.
template <class T>
Json optional_json(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}
}  // namespace

Json to_json(const LauncherSnapshot& s) {
    Json j = Json::object();
    j["discord"] = to_json(s.discord);
    j["steam"] = to_json(s.steam);
    j["checkingApps"] = s.checkingApps;
    j["state"] = s.state;
    j["connected"] = s.connected;
    j["canKill"] = s.canKill;
    j["position"] = s.position;
    j["version"] = s.version;
    j["gameAddress"] = optional_json(s.gameAddress);
    j["verifiedMods"] = optional_json(s.verifiedMods);
    j["modBackup"] = optional_json(s.modBackup);
    j["launchError"] = optional_json(s.launchError);
    j["error"] = optional_json(s.error);
    return j;
}

// Any game job is told to end with code 1 and dropped, whatever terminate returns. The session is
// cleared, and the next account check is due at once.
void reset_signed_out(Launcher& l, std::optional<std::string> message, Instant now) {
    if (l.game_job) {
        (void)l.game_job->terminate(1);
        l.game_job.reset();
    }
    l.session.reset();
    l.state = "signedout";
    l.connected = false;
    l.canKill = false;
    l.gameAddress.reset();
    l.verifiedMods.reset();
    l.launchError.reset();
    l.error = std::move(message);
    l.next_account_check = now;
}

void apply_detected_accounts(Launcher& l, DetectedAccounts result) {
    l.discord = result.discord;
    l.steam = result.steam;
    l.checkingApps = false;
    l.detected = std::move(result);
}

// Connected only when status carries a boolean true. hide_while_playing is called only on the
// change from not connected to connected, and only when a shell is given.
void apply_server_status(Launcher& l, const Json& status, ShellPort* shell, Instant now) {
    const bool c = status.is_object() && status.contains("connected") && status["connected"].is_boolean() &&
                   status["connected"].get<bool>();
    if (c && !l.connected && shell) shell->hide_while_playing();
    l.connected = c;

    // Position falls back to 0 unless it is a non-negative integer; -3 or 2.5 both give 0.
    l.position = 0;
    if (status.is_object() && status.contains("position")) {
        const Json& p = status["position"];
        if (p.is_number_unsigned()) l.position = p.get<std::uint64_t>();
        else if (p.is_number_integer() && p.get<std::int64_t>() >= 0) l.position = p.get<std::uint64_t>();
    }

    bool connecting = false;
    // State precedence: connected first. Then connecting while the game can be killed and started
    // less than k_connecting_window ago. Then the server's own state text. Otherwise idle.
    if (l.session && l.session->game_started && l.canKill) {
        const auto elapsed = std::chrono::duration_cast<seconds>(now - *l.session->game_started);
        connecting = elapsed < k_connecting_window;
    }
    if (c) l.state = "connected";
    else if (connecting) l.state = "connecting";
    else if (status.is_object() && status.contains("state") && status["state"].is_string())
        l.state = status["state"].get<std::string>();
    else l.state = "idle";
    // Any status received clears the error shown to the player.
    l.error.reset();
}

}  // namespace tolvane
