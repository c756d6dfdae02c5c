#include "core/core.h"

#include "core/texts.h"
#include "game/launch.h"
#include "platform/job.h"
#include "session/account_detection.h"
#include "session/play.h"
#include "session/session_commands.h"

namespace tolvane {

namespace session {

namespace {

std::shared_ptr<HttpClient> client_of(Core& core, const Launcher& l) { return l.client ? l.client : core.http; }

// The game this session started has ended: report an early end, give the slot back and
// bring the window back.
void handle_game_end(Core& core, Launcher& l, const PlayEnvironment& env) {
    // Read before the refresh, which drops the job once nothing runs in it.
    std::optional<std::uint32_t> exit_code;
    if (l.game_job)
        if (auto code = l.game_job->exit_code(); code && *code != platform::k_still_active) exit_code = *code;
    auto running = env.queue.refresh_game_state(l);
    if (!running) {
        l.error = running.error();
        return;
    }
    if (!l.session || !l.session->game_started || *running) return;
    l.session->game_started.reset();
    const auto client = client_of(core, l);
    if (!l.connected) send_diagnostic(*l.session, client, "game-exit", exit_code, env.queue);
    (void)env.queue.signed_action(*l.session, client, "leave", std::nullopt);
    core.shell.show_main_window();
}

// Empty on success, else the text for the player.
std::optional<std::string> start_slot(Core& core, Launcher& l, const PlayEnvironment& env) {
    auto running = env.queue.refresh_game_state(l);
    if (!running) return running.error();
    if (*running) return std::string(texts::k_game_already_open);
    if (!l.session) return std::string(texts::k_sign_in_first);
    ActionResult play = env.queue.signed_action(*l.session, client_of(core, l), "play", std::nullopt);
    if (!play.answer) return play.failure.message;
    const Json& answer = *play.answer;
    auto join = answer.is_object() ? answer.find("join") : answer.end();
    if (!answer.is_object() || join == answer.end() || !join->is_string())
        return std::string("สล็อตเข้าเกมหมดอายุ กรุณาเข้าคิวใหม่");
    auto link = env.validate_link(join->get_ref<const std::string&>());
    if (!link) return link.error();
    if (auto probed = env.probe_game_server(); !probed) return probed.error();
    auto job = env.launch(*link);
    if (!job) return job.error();

    // Replacing an earlier job closes it, which ends whatever was left in it.
    l.game_job = std::move(job.value());
    l.session->game_started = core.now();
    l.session->join_armed = false;
    l.canKill = true;
    l.gameAddress = launch_link_authority(*link);
    apply_server_status(l, answer, &core.shell, core.now());
    return std::nullopt;
}

// The server ended the session: the game goes with it, so a player who was playing with
// the window hidden must see the window again and the reason in it.
void end_session(Core& core, Launcher& l, std::string message) {
    reset_signed_out(l, std::move(message), core.now());
    core.shell.show_main_window();
}

}  // namespace

void play_slot(Core& core, Launcher& l, const PlayEnvironment& env) {
    auto failure = start_slot(core, l, env);
    if (!failure || !l.session) return;
    l.session->join_armed = false;
    const auto client = client_of(core, l);
    send_diagnostic(*l.session, client, "game-start", std::nullopt, env.queue);
    (void)env.queue.signed_action(*l.session, client, "leave", std::nullopt);
    if (l.session) {
        l.state = "idle";
        l.error = std::move(*failure);
    }
}

void run_session_tick(Core& core, Launcher& l, const PlayEnvironment& env) {
    handle_game_end(core, l, env);
    const Instant now = core.now();
    if (!l.session) {
        redetect_accounts_if_due(core, l);
        return;
    }
    const auto client = client_of(core, l);

    if (now >= l.session->heartbeat_due) {
        l.session->heartbeat_due = now + k_heartbeat_retry;
        ActionResult beat = env.queue.signed_action(*l.session, client, "heartbeat", std::nullopt);
        if (!beat.answer) {
            // No status poll on this tick: the server is not answering or has ended us.
            if (beat.failure.ends_session) end_session(core, l, beat.failure.message);
            else l.error = beat.failure.message;
            return;
        }
        l.session->heartbeat_due = now + k_heartbeat_interval;
    }

    if (now >= l.session->status_due) {
        l.session->status_due = now + k_status_interval;
        ActionResult status = env.queue.signed_action(*l.session, client, "status", std::nullopt);
        if (!status.answer) {
            if (status.failure.ends_session) end_session(core, l, status.failure.message);
            else l.error = status.failure.message;
            return;
        }
        apply_server_status(l, *status.answer, &core.shell, core.now());
        if (l.state == "ready" && l.session && l.session->join_armed) play_slot(core, l, env);
    }
}

PlayEnvironment default_play_environment(Core& core) {
    PlayEnvironment env;
    env.queue = default_queue_environment(core);
    const Settings* settings = &core.settings;
    const platform::Platform* platform = &core.platform;
    env.validate_link = [settings](const std::string& link) { return validate_launch_link(link, *settings); };
    env.probe_game_server = [settings]() { return probe_game_server(*settings); };
    env.launch = [platform](const Url& link) { return launch_arcanemp(*platform, link); };
    return env;
}

}  // namespace session

void session_tick(Core& core, Launcher& l) { session::run_session_tick(core, l, session::default_play_environment(core)); }

}  // namespace tolvane
