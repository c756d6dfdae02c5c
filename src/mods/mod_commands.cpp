#include "core/commands.h"
#include "game/arcanemp.h"
#include "game/game_process.h"
#include "mods/game_folder.h"
#include "mods/manifest.h"
#include "mods/queue.h"
#include "net/http_client.h"
#include "server/api_client.h"
#include "server/device_key.h"

namespace tolvane {

namespace mods {

QueueEnvironment default_queue_environment(Core& core) {
    QueueEnvironment env;
    env.sync.load_game_folder = [](const std::filesystem::path& config_dir) -> Result<GameFolders> {
        auto saved = load_saved_game_folder(config_dir);
        if (!saved) return saved.failure();
        return GameFolders{std::move(saved->game_folder), std::move(saved->mods_folder)};
    };
    const platform::Platform* platform = &core.platform;
    env.sync.game_running = [platform]() -> Result<bool> {
        auto pids = scan_game_processes(*platform);
        if (!pids) return pids.failure();
        return !pids->empty();
    };
    env.refresh_game_state = [platform](Launcher& l) { return refresh_game_state(*platform, l); };
    env.signed_action = [](const ServerSession& session, const std::shared_ptr<HttpClient>& client,
                           const std::string& action, std::optional<std::chrono::milliseconds> limit) {
        ActionResult r;
        // Every signed-in session carries its key and the shared client; without them
        // nothing can be signed and the player has to sign in again.
        if (!client || !session.key) {
            r.failure = {"เข้าสู่ระบบก่อน", true};
            return r;
        }
        ApiResult answer =
            signed_action(*client, session.origin, session.token, *session.key, action, std::nullopt, limit);
        if (answer) r.answer = std::move(answer.value());
        else r.failure = {answer.error().message, answer.error().ends_session};
        return r;
    };
    env.locate_arcanemp_launcher = [platform]() -> std::optional<std::filesystem::path> {
        auto exe = locate_arcanemp_launcher(platform->registry.get());
        if (!exe) return std::nullopt;
        return std::move(exe.value());
    };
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
