#include "core/commands.h"
#include "mods/manifest.h"
#include "mods/queue.h"
#include "net/http_client.h"
#include "platform/processes.h"

namespace tolvane {

namespace {

// FIXME: interim stand-in until the game-process scan is merged; it looks for the same
// three programs in this session and is replaced by scan_game_processes.
Result<bool> interim_game_running(const platform::Platform& p) {
    if (!p.processes) return false;
    const auto self = p.processes->self();
    for (const auto& proc : p.processes->list()) {
        std::string name = proc.image_name;
        for (auto& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if ((name == "hogwartslegacy.exe" || name == "phoenix-win64-shipping.exe" || name == "arcanemplauncher.exe") &&
            platform::ProcessTable::same_session(proc, self))
            return true;
    }
    return false;
}

}  // namespace

namespace mods {

QueueEnvironment default_queue_environment(Core& core) {
    QueueEnvironment env;
    env.sync.load_game_folder = [](const std::filesystem::path&) -> Result<GameFolders> {
        // FIXME: load_saved_game_folder once the game-folder code is merged.
        return fail("ไม่พบโฟลเดอร์ Hogwarts Legacy กรุณากด Browse เกม");
    };
    const platform::Platform* platform = &core.platform;
    env.sync.game_running = [platform]() { return interim_game_running(*platform); };
    // FIXME: refresh_game_state once the game-process code is merged.
    env.refresh_game_state = [platform](Launcher&) { return interim_game_running(*platform); };
    env.signed_action = [](const ServerSession&, const std::shared_ptr<HttpClient>&, const std::string&) {
        // FIXME: signed_action once the server API client is merged.
        ActionResult r;
        r.failure.message = not_available_yet().error();
        return r;
    };
    // FIXME: locate_arcanemp_launcher once merged.
    env.locate_arcanemp_launcher = []() -> std::optional<std::filesystem::path> { return std::nullopt; };
    return env;
}

}  // namespace mods

CommandResult cmd_queue(Core& core, const std::string& action) {
    return mods::run_queue_command(core, action, mods::default_queue_environment(core));
}

CommandResult cmd_mod_choices(Core& core) {
    std::string origin;
    std::shared_ptr<HttpClient> client;
    {
        auto guard = core.state.lock();
        if (!guard->session) return fail("เข้าสู่ระบบก่อน");
        origin = guard->session->origin.origin();
        client = guard->client ? guard->client : core.http;
    }
    if (!core.platform.config_dir) return fail("หาโฟลเดอร์ตั้งค่า Launcher ไม่พบ");
    auto manifest = mods::fetch_manifest(origin, *client);
    if (!manifest) return manifest.failure();
    auto opt_outs = mods::read_opt_outs(*core.platform.config_dir);
    if (!opt_outs) return opt_outs.failure();
    return mods::build_mod_choices(manifest->files, *opt_outs);
}

CommandResult cmd_save_mod_choices(Core& core, const std::vector<std::string>& excluded) {
    if (!core.platform.config_dir) return fail("หาโฟลเดอร์ตั้งค่า Launcher ไม่พบ");
    auto written = mods::write_opt_outs(*core.platform.config_dir, excluded);
    if (!written) return written.failure();
    return Json(nullptr);
}

}  // namespace tolvane
