#pragma once
// Brings the mods folder in line with the server before the player queues: manifest and
// opt-outs, first scan, streamed and verified downloads under temporary names, a last
// check that the game is closed, then the install transaction. Progress goes to the page
// as "tolvane-mod-progress".
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "mods/digest_cache.h"
#include "mods/install.h"
#include "mods/manifest.h"
#include "mods/scan.h"

namespace tolvane {
class HttpClient;
class ShellPort;
}  // namespace tolvane

namespace tolvane::mods {

void emit_mod_progress(ShellPort& shell, const char* stage, std::optional<int> percent);

struct GameFolders {
    stdfs::path game_folder;  // canonical
    stdfs::path mods_folder;
};

// What the run needs from the game-folder and game-process code.
struct SyncEnvironment {
    // The saved game folder and its mods folder, or the player-facing text.
    std::function<Result<GameFolders>(const stdfs::path& config_dir)> load_game_folder;
    // True when the game or its multiplayer launcher runs; a failure text ends the run.
    std::function<Result<bool>()> game_running;
    // The player asked to check every file: no digest is taken from earlier syncs.
    bool full_check = false;
    // The clock the digest cache judges file times by; empty = the system clock.
    DigestCache::Clock digest_clock;
};

struct DownloadProgress {
    ShellPort* shell = nullptr;
    std::uint64_t total = 0;    // bytes of every file this run downloads
    std::uint64_t overall = 0;  // bytes received so far in this run
    std::uint8_t last_percent = 0;
};

inline constexpr std::chrono::seconds k_download_time_limit{900};

Result<DownloadedFile> download_mod_file(const ModFile& file, const stdfs::path& mods_folder, const std::string& origin,
                                         HttpClient& http, RunId run, DownloadProgress& progress);

Result<InstallOutcome> sync_mods(ShellPort& shell, const std::string& origin, HttpClient& http,
                                 const stdfs::path& config_dir, const stdfs::path& local_data_dir,
                                 const SyncEnvironment& env);

}  // namespace tolvane::mods
