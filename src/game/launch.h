#pragma once
// Starting ArcaneMP's own launcher with a one-time join link: the link check, the game
// server check and the start inside a kill-on-close job.
#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/settings.h"
#include "server/url.h"

namespace tolvane {

namespace platform {
struct Platform;
class GameJob;
}  // namespace platform

// Accepts only "arcanemp://<game_host>:<game_port>?ticket=<43 base64url characters>".
// The link returned is rebuilt from the checked parts, so nothing else from the server's
// text reaches the started program.
Result<Url> validate_launch_link(const std::string& text, const Settings& settings);

// "host:port" of a validated link, as shown to the player.
std::string launch_link_authority(const Url& link);

// Checks that the game server answers a plain-HTTP GET of "/" at game_host:game_port
// within 2 seconds with {"mod_slug":"hogwarts-mp","port":game_port}.
Status probe_game_server(const Settings& settings);

// `"program" "argument"` split back by Windows programs into exactly these two values;
// fails when the program path cannot be written that way (it holds a double quote).
Result<std::string> windows_command_line(const std::filesystem::path& program, const std::string& argument);

// Starts the registered ArcaneMPLauncher.exe with the link as its one argument, in its
// own folder, inside a new job that ends everything in it when dropped.
Result<std::unique_ptr<platform::GameJob>> launch_arcanemp(const platform::Platform& platform, const Url& link);

}  // namespace tolvane
