#pragma once
// Whether the game runs, what to tell the player when it closed early, and stopping it.
// Every operation here runs with the Launcher lock held by its caller.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tolvane {

namespace platform {
struct Platform;
class GameJob;
}  // namespace platform
struct Launcher;
class Core;

// Ids of game processes (HogwartsLegacy.exe, Phoenix-Win64-Shipping.exe,
// ArcaneMPLauncher.exe, letter case ignored) in the launcher's own session.
Result<std::vector<std::uint32_t>> scan_game_processes(const platform::Platform& platform);

// True while the game runs; updates canKill, game_job and launchError.
Result<bool> refresh_game_state(const platform::Platform& platform, Launcher& launcher);

// The player's hint after ArcaneMP closed before connecting.
std::string game_exit_message(const platform::Platform& platform, platform::GameJob& job);

// Ends the game processes the launcher may end: the registered ArcaneMPLauncher.exe and,
// with a game folder, the game's own executables in it. Same-named programs elsewhere are
// never touched.
Status kill_game_processes(const platform::Platform& platform, const std::optional<std::filesystem::path>& game_folder);

// The work of the kill button; the caller holds the Launcher lock.
Status kill_game(Core& core, Launcher& launcher);

}  // namespace tolvane
