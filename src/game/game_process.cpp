/*
 * Tracks and ends the game's processes. refresh_game_state decides whether the game runs: it asks
 * the launcher's own job first, then scans this session's process table for known image names.
 * kill_game runs with the Launcher lock held. It refreshes that state, clears the session's start
 * markers, and ends the job. It then ends each scanned process whose canonical image is on a kill
 * list built from the registered ArcaneMP launcher and the saved game folder. Finally it gives the
 * queue slot back and rescans to confirm. game_exit_message words the error shown when the game
 * closes before connecting.
 */
#include "game/game_process.h"

#include <algorithm>
#include <cstdio>

#include "core/core.h"
#include "core/launcher.h"
#include "game/arcanemp.h"
#include "base/path_text.h"
#include "base/text.h"
#include "game/game_leave.h"
#include "game/game_folder.h"
#include "platform/fs.h"
#include "platform/job.h"
#include "platform/os_error.h"
#include "platform/platform.h"
#include "platform/processes.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// A matching name only puts a process in the scan. Ending it also requires its canonical image to
// be on the kill list.
constexpr const char* k_game_images[] = {"HogwartsLegacy.exe", "Phoenix-Win64-Shipping.exe", "ArcaneMPLauncher.exe"};

bool is_game_image(std::string_view name) {
    return std::any_of(std::begin(k_game_images), std::end(k_game_images),
                       [&](const char* g) { return equals_ignoring_ascii_case(name, g); });
}

// Formats as eight uppercase hex digits; 255 becomes "000000FF".
std::string hex8(std::uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

// Canonical paths of the executables the launcher may end. A candidate counts only when
// it exists and still carries its own name once links are resolved, so a link named like
// the game that points at another program never puts that program on the list.
std::vector<fs::path> build_kill_list(const platform::Platform& platform, const std::optional<fs::path>& game_folder) {
    std::vector<fs::path> list;
    auto add = [&](const fs::path& candidate) {
        auto c = platform::canonical_path(candidate);
        if (c && equals_ignoring_ascii_case(path_to_utf8(c->filename()), path_to_utf8(candidate.filename()))) list.push_back(*c);
    };
    // The registered ArcaneMP launcher joins the list even when no game folder is saved.
    if (auto exe = locate_arcanemp_launcher(platform.registry.get())) add(*exe);
    if (game_folder) {
        add(*game_folder / "HogwartsLegacy.exe"_path);
        const fs::path win64 = *game_folder / "Phoenix"_path / "Binaries"_path / "Win64"_path;
        add(win64 / "HogwartsLegacy.exe"_path);
        add(win64 / "Phoenix-Win64-Shipping.exe"_path);
    }
    return list;
}

}  // namespace

// Returns the ids of processes with a game image name in the same Windows session as this process.
// A missing process table fails with the not-supported suffix; failing to read this process or the
// list adds the OS code.
Result<std::vector<std::uint32_t>> scan_game_processes(const platform::Platform& platform) {
    if (!platform.processes) return fail("ตรวจโปรเซสเกมไม่สำเร็จ" + platform::os_error_suffix(platform::k_os_not_supported));
    const auto& table = *platform.processes;
    const auto self = table.self();
    if (!self) return fail("ตรวจเซสชัน Windows ไม่สำเร็จ" + platform::os_error_suffix(self.os_code()));
    const auto games = table.list_named(is_game_image);
    if (!games) return fail("ตรวจโปรเซสเกมไม่สำเร็จ" + platform::os_error_suffix(games.os_code()));
    std::vector<std::uint32_t> pids;
    for (const auto& p : *games)
        if (platform::ProcessTable::same_session(*self, p)) pids.push_back(p.pid);
    return pids;
}

// Returns true while the game runs, and sets canKill to match. A job with live processes answers
// without a scan. Otherwise the scan decides. When nothing is left and a job existed, the job is
// dropped. If the session had started the game and the server never reported it connected,
// launchError gets the exit message.
Result<bool> refresh_game_state(const platform::Platform& platform, Launcher& l) {
    if (l.game_job) {
        auto active = l.game_job->active_process_count();
        if (!active) return fail("อ่านโปรเซสของ Launcher ไม่สำเร็จ: " + active.error());
        if (*active != 0) {
            l.canKill = true;
            return true;
        }
    }
    auto pids = scan_game_processes(platform);
    if (!pids) return pids.failure();
    l.canKill = !pids->empty();
    if (!pids->empty()) return true;
    if (l.game_job) {
        // The moved-out job lives until the end of this block, so game_exit_message can still read
        // its exit code.
        auto job = std::move(l.game_job);
        if (!l.connected && l.session && l.session->game_started) l.launchError = game_exit_message(platform, *job);
    }
    return false;
}

std::string game_exit_message(const platform::Platform& platform, platform::GameJob& job) {
    std::string suffix;
    auto code = job.exit_code();
    // A zero code or the still-active marker adds no suffix. Code 255 adds " (ArcaneMP
    // 0x000000FF)".
    if (code && *code != 0 && *code != platform::k_still_active) suffix = " (ArcaneMP 0x" + hex8(*code) + ")";
    // Points the player to ArcaneMP.log beside the registered launcher when that file exists, and
    // otherwise to the Windows Application log.
    if (auto exe = locate_arcanemp_launcher(platform.registry.get())) {
        const fs::path log = exe->parent_path() / "logs"_path / "ArcaneMP.log"_path;
        if (platform::is_regular_file(log)) return "ArcaneMP ปิดก่อนเชื่อมต่อ" + suffix + " ตรวจ " + path_to_utf8(log);
    }
    return "ArcaneMP ปิดก่อนเชื่อมต่อ" + suffix + " ตรวจ Event Viewer → Windows Logs → Application ในเวลาที่เกมปิด";
}

// Ends each scanned process whose canonical image is on the kill list, waiting for each one to
// exit. The first failure returns at once, leaving later processes untouched.
Status kill_game_processes(const platform::Platform& platform, const std::optional<fs::path>& game_folder) {
    const auto kill_list = build_kill_list(platform, game_folder);
    auto pids = scan_game_processes(platform);
    if (!pids) return pids.failure();
    const auto& table = *platform.processes;
    const auto self = table.self();
    if (!self) return fail("ตรวจเซสชัน Windows ไม่สำเร็จ" + platform::os_error_suffix(self.os_code()));
    for (std::uint32_t pid : *pids) {
        int open_error = 0;
        auto process = platform::open_process(pid, open_error);
        // A process that cannot be opened is skipped without an error.
        if (!process) continue;
        // Read after opening, so the details belong to the opened process and not to a
        // later one that reused the id.
        auto info = table.find(pid);
        if (!info || !platform::ProcessTable::same_session(*self, *info) || info->image_path.empty()) continue;
        auto image = platform::canonical_path(info->image_path);
        if (!image) continue;
        if (std::none_of(kill_list.begin(), kill_list.end(), [&](const fs::path& k) { return platform::same_path(k, *image); }))
            continue;
        if (process->has_exited()) continue;
        // Terminates with code 1. A failed terminate still passes if the process exits within 500
        // ms; after that, it gets up to 2 s more to finish.
        if (int e = process->terminate(1); e != 0 && !process->wait_exit(500))
            return fail("ปิดโปรเซสเกมไม่สำเร็จ" + platform::os_error_suffix(e));
        if (!process->wait_exit(2000)) return fail("โปรเซสเกมยังปิดไม่เสร็จ กรุณารอสักครู่");
    }
    return {};
}

// If no game is running, this succeeds with only canKill refreshed. Otherwise game_started and
// join_armed are cleared first, so they stay reset even when a later step fails.
Status kill_game(Core& core, Launcher& l) {
    auto running = refresh_game_state(core.platform, l);
    if (!running) return running.failure();
    if (!*running) return {};
    if (l.session) {
        l.session->game_started.reset();
        l.session->join_armed = false;
    }
    if (l.game_job) {
        // Dropping the job on any path below closes it, which ends what is left in it.
        auto job = std::move(l.game_job);
        // Processes still in the job are terminated with code 1. The job itself is released when
        // `job` leaves scope.
        auto active = job->active_process_count();
        if (!active) return fail("อ่านโปรเซสของ Launcher ไม่สำเร็จ: " + active.error());
        if (*active != 0)
            if (auto t = job->terminate(1); !t) return fail("ปิดเกมที่ Launcher เปิดไว้ไม่สำเร็จ: " + t.error());
    }
    std::optional<fs::path> game_folder;
    // The saved folder only adds its executables to the kill list. Without one, only the ArcaneMP
    // launcher's image can match.
    if (core.platform.config_dir)
        if (auto saved = load_saved_game_folder(*core.platform.config_dir)) game_folder = saved->game_folder;
    if (auto k = kill_game_processes(core.platform, game_folder); !k) return k;
    l.launchError.reset();
    if (l.session) {
        leave_queue_after_kill(core, l);
        // The session is checked again after the leave call; its status poll is then marked due
        // now.
        if (l.session) l.session->status_due = core.now();
    }
    // Any process still running, for example one whose image is missing from the kill list, keeps
    // canKill true and fails the command.
    auto left = scan_game_processes(core.platform);
    if (!left) return left.failure();
    if (!left->empty()) {
        l.canKill = true;
        return fail("ยังมีโปรเซสเกมเปิดอยู่ ตรวจตำแหน่งโฟลเดอร์เกม หรือปิดจาก Task Manager");
    }
    l.canKill = false;
    return {};
}

}  // namespace tolvane
