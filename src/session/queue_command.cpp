/*
 * Wires the queue command to the real game-folder, process, registry and server code, and
 * validates its arguments. cmd_queue relies on check_queue_args having passed, because it reads
 * "action" and "fullCheck" without checking their types. Each call builds a fresh environment and
 * hands it to the queue command.
 */
#include "session/session_commands.h"

#include "core/texts.h"
#include "game/arcanemp.h"
#include "game/game_folder.h"
#include "game/game_process.h"
#include "server/api_client.h"
#include "server/device_key.h"
#include "session/queue.h"

namespace tolvane {

namespace session {

using namespace tolvane::mods;

QueueEnvironment default_queue_environment(Core& core) {
    QueueEnvironment env;
    env.sync.load_game_folder = [](const std::filesystem::path& config_dir) -> Result<GameFolders> {
        auto saved = load_saved_game_folder(config_dir);
        if (!saved) return saved.failure();
        return GameFolders{std::move(saved->game_folder), std::move(saved->mods_folder)};
    };
    // The lambdas capture a pointer to the core's platform, so the environment must not outlive
    // the core.
    const platform::Platform* platform = &core.platform;
    // The game counts as running when the scan finds any process; a failed scan is passed on as a
    // failure.
    env.sync.game_running = [platform]() -> Result<bool> {
        auto pids = scan_game_processes(*platform);
        if (!pids) return pids.failure();
        return !pids->empty();
    };
    env.refresh_game_state = [platform](Launcher& l) { return refresh_game_state(*platform, l); };
    env.signed_action = [](const ServerSession& session, const std::shared_ptr<HttpClient>& client,
                           const std::string& action, const std::optional<ExchangeBound>& bound) {
        ActionResult r;
        // Every signed-in session carries its key and the shared client; without them
        // nothing can be signed and the player has to sign in again.
        if (!client || !session.key) {
            r.failure = {texts::k_sign_in_first, true};
            return r;
        }
        // A bound selects the overload that takes the deadline and signing gate; without one the
        // plain overload is used.
        ApiResult answer = bound ? signed_action(*client, session.origin, session.token, *session.key, action, *bound)
                                 : signed_action(*client, session.origin, session.token, *session.key, action);
        // On success the server's answer is kept. On failure the result keeps the message and
        // whether the session was ended, which callers use to sign the player out.
        if (answer) r.answer = std::move(answer.value());
        else r.failure = {answer.error().message, answer.error().ends_session};
        return r;
    };
    env.locate_arcanemp_launcher = [platform]() -> std::optional<std::filesystem::path> {
        // A failed lookup is reported the same as no registered launcher: no path.
        auto exe = locate_arcanemp_launcher(platform->registry.get());
        if (!exe) return std::nullopt;
        return std::move(exe.value());
    };
    return env;
}

}  // namespace session

Status check_queue_args(const Json& args) {
    if (!args.is_object() || !args.contains("action") || !args["action"].is_string())
        return fail("คำสั่ง queue ต้องมีค่า \"action\" เป็นข้อความ");
    const auto& action = args["action"].get_ref<const std::string&>();
    // Only these two actions are accepted; "fullCheck" is optional but must be a boolean when
    // present.
    if (action != "enroll" && action != "leave") return fail(texts::k_invalid_queue_action);
    if (args.contains("fullCheck") && !args["fullCheck"].is_boolean())
        return fail("คำสั่ง queue ต้องมีค่า \"fullCheck\" เป็น true หรือ false");
    return {};
}

CommandResult cmd_queue(Core& core, const Json& args) {
    auto env = session::default_queue_environment(core);
    // The page's "check every file" link: this enroll takes no digest from earlier syncs.
    env.sync.full_check = args.contains("fullCheck") && args["fullCheck"].get<bool>();
    return session::run_queue_command(core, args["action"].get<std::string>(), env);
}


}  // namespace tolvane
