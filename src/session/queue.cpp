/*
 * Runs the queue command. A "leave" goes straight to the signed action under the Launcher lock. An
 * "enroll" first checks that the game is closed and the player is signed in. It then copies the
 * session's origin, token and client and releases the lock for the mod synchronisation. Afterwards
 * it relocks, records the sync outcome and re-checks the account before the signed action. A
 * failed sync is also reported to the server as a best-effort diagnostic with a time bound.
 */
#include "session/queue.h"

#include "core/texts.h"

#include <cstdio>
#include <future>
#include <thread>

#include "base/path_text.h"
#include "base/settings.h"
#include "net/http_client.h"
#include "platform/fs.h"

namespace tolvane::session {

using namespace tolvane::mods;

namespace {



}  // namespace

std::string diagnostic_text(const std::string& event, std::optional<std::uint32_t> exit_code, bool log_present) {
    std::string code = "-";
    if (exit_code) {
        char buf[9];
        // Eight uppercase hex digits and the terminator fill the nine-byte buffer; exit code 1
        // becomes 00000001.
        std::snprintf(buf, sizeof buf, "%08X", *exit_code);
        code = buf;
    }
    return std::string("diag|") + k_version + "|" + event + "|" + code + "|" + (log_present ? "true" : "false");
}

void send_diagnostic(const ServerSession& session, const std::shared_ptr<HttpClient>& client, const std::string& event,
                     std::optional<std::uint32_t> exit_code, const QueueEnvironment& env,
                     std::chrono::milliseconds limit) {
    if (!env.signed_action) return;
    bool log_present = false;
    // The log flag stays false when no launcher is registered or no logs/ArcaneMP.log exists
    // beside its executable.
    if (env.locate_arcanemp_launcher) {
        if (auto exe = env.locate_arcanemp_launcher())
            log_present = platform::is_regular_file(exe->parent_path() / "logs"_path / "ArcaneMP.log"_path);
    }
    const std::string text = diagnostic_text(event, exit_code, log_present);
    // The exchange runs on its own thread with its own copies, so it can be abandoned
    // at the deadline. Both sides use the same deadline, and the gate is closed before
    // returning, so an abandoned exchange cannot sign once the caller has let go.
    const ExchangeBound bound{std::chrono::steady_clock::now() + limit, std::make_shared<SigningGate>()};
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    try {
        std::thread([done, session, client, text, bound, action = env.signed_action]() {
            try {
                (void)action(session, client, text, bound);
            } catch (...) {
            }
            // Reached even when the action throws, so the waiting caller is released before the
            // deadline.
            done->set_value();
        }).detach();
    } catch (...) {
        // If the thread cannot be started, the diagnostic is simply dropped.
        return;
    }
    (void)finished.wait_until(bound.deadline);
    bound.gate->close();
}

Result<Json> run_queue_action(Core& core, Launcher& l, const std::string& action, const QueueEnvironment& env) {
    if (!l.session) return fail(texts::k_sign_in_first);
    // A launcher-specific client, when set, is used instead of the core's shared one.
    auto client = l.client ? l.client : core.http;
    ActionResult r = env.signed_action(*l.session, client, action, std::nullopt);
    if (r.answer) {
        // Only a successful enroll arms the automatic join, and a leave disarms it. Setting the
        // status poll due now makes the next tick ask the server at once.
        l.session->join_armed = action == "enroll";
        l.session->status_due = core.now();
        apply_server_status(l, *r.answer, &core.shell, core.now());
        return Json(nullptr);
    }
    // When the server ended the session the record returns to signed-out; otherwise the session
    // stays and only the error text changes.
    if (r.failure.ends_session) reset_signed_out(l, r.failure.message, core.now());
    else l.error = r.failure.message;
    return fail(r.failure.message);
}

Result<Json> run_queue_command(Core& core, const std::string& action, const QueueEnvironment& env) {
    if (action == "leave") {
        auto guard = core.state.lock();
        return run_queue_action(core, *guard, action, env);
    }
    if (action != "enroll") return fail(texts::k_invalid_queue_action);

    auto guard = core.state.lock();
    // An open game, or a failed process scan, stops the enroll before any files are touched.
    auto running = env.refresh_game_state(*guard);
    if (!running) return running.failure();
    if (*running) return fail(texts::k_game_already_open);
    guard->launchError.reset();
    if (!guard->session) return fail(texts::k_sign_in_first);
    const std::string origin = guard->session->origin.origin();
    const std::string token = guard->session->token;
    const auto client = guard->client ? guard->client : core.http;
    // The lock is released for the mod sync, which can take long. The copied origin, token and
    // client stand in for the record meanwhile.
    guard.unlock();

    if (!core.platform.config_dir) return fail(texts::k_no_config_folder);
    if (!core.platform.local_data_dir) return fail("หาโฟลเดอร์สำรองใน Windows ไม่ได้");
    auto outcome = sync_mods(core.shell, origin, *client, *core.platform.config_dir, *core.platform.local_data_dir,
                             env.sync);

    // After relocking, the session may have ended or been replaced; the token copied before the
    // sync tells the two apart.
    guard.relock();
    Launcher& l = *guard;
    if (!outcome) {
        // The diagnostic is sent only when the same session is still signed in.
        if (l.session && l.session->token == token) send_diagnostic(*l.session, client, "mod-sync", std::nullopt, env);
        return outcome.failure();
    }
    // Recorded before the account check: the files are in place whatever happens next.
    l.verifiedMods = outcome->selected_count;
    l.modBackup.reset();
    if (outcome->backup_folder)
        l.modBackup = "ตรวจพบม็อดไม่ตรงกัน สำรอง " + std::to_string(outcome->backed_up_count) + " รายการไว้ที่ " +
                      path_to_utf8(*outcome->backup_folder);
    if (!l.session) return fail(texts::k_sign_in_first);
    if (l.session->token != token) return fail("บัญชีเปลี่ยนระหว่างตรวจม็อด กรุณาลองใหม่");
    return run_queue_action(core, l, action, env);
}

}  // namespace tolvane::session
