#include <memory>
#include <optional>

#include "session/account_detection.h"
#include "accounts/discord_authorize.h"
#include "session/play.h"
#include "session/session_commands.h"
#include "server/api_client.h"
#include "server/device_key.h"

namespace tolvane {

namespace {

constexpr const char* k_no_connection = "ติดต่อเซิร์ฟเวอร์ HTTPS ไม่ได้";
constexpr const char* k_already_linking = "กำลังเชื่อมบัญชีอยู่แล้ว";
constexpr const char* k_cancelled_by_sign_out = "ยกเลิกการเชื่อมบัญชีแล้ว เพราะออกจากระบบระหว่างรอ";

bool is_string_of(const Json& answer, const char* member, std::size_t size) {
    return answer.is_object() && answer.contains(member) && answer[member].is_string() &&
           answer[member].get_ref<const std::string&>().size() == size;
}

// The part of sign-in that runs without the Launcher lock, on the link taken out of the
// record. A device key opened here is released when the attempt fails.
Result<ServerSession> link_accounts(Core& core, HttpClient* http, std::unique_ptr<DiscordLink>& link) {
    auto origin = parse_api_origin(core.settings.api_origin);
    if (!origin) return origin.failure();

    const AccountSources sources = account_sources(core);
    const DetectedAccounts first = detect_accounts(sources, k_background_handshake_limit, link);
    if (!first.discord) return fail("เปิด Discord บน Windows แล้วเข้าสู่ระบบก่อน");
    if (!first.steam) return fail("เปิด Steam บน Windows แล้วเข้าสู่ระบบก่อน");

    auto opened = open_device_key(core.platform, core.settings);
    if (!opened) return opened.failure();
    auto key = std::make_shared<DeviceKey>(std::move(opened.value()));
    auto public_key = export_public_key(*key);
    if (!public_key) return public_key.failure();

    if (!http) return fail(k_no_connection);
    Json body = Json::object();
    body["publicKey"] = public_key.value();
    body["discordId"] = first.discord->id;
    body["steamId"] = first.steam->id;
    auto started = call_launcher_api(*http, origin.value(), "start", body);
    if (!started) return fail(started.error().message);
    if (!is_string_of(started.value(), "session", 43)) return fail("เซิร์ฟเวอร์ส่งเซสชันไม่ถูกต้อง");
    // Only the in-app approval is supported; a server that asks for the browser flow
    // has not enabled it.
    if (started.value().contains("browser")) return fail("เซิร์ฟเวอร์ยังไม่ได้เปิดการเชื่อมบัญชีจาก Discord Client");
    const std::string token = started.value()["session"].get<std::string>();

    auto authorization = authorize_with_discord(core.platform.program_dir, core.settings.discord_app_id);
    if (!authorization) return authorization.failure();

    // The accounts the server linked must still be the ones on the machine.
    const DetectedAccounts second = detect_accounts(sources, k_background_handshake_limit, link);
    if (!second.discord || !second.steam || second.discord->id != first.discord->id ||
        second.steam->id != first.steam->id)
        return fail("บัญชี Discord หรือ Steam เปลี่ยนระหว่างเชื่อมบัญชี");

    ServerSession session;
    session.origin = origin.value();
    session.token = token;
    session.discord = *first.discord;
    session.steam = *first.steam;
    session.heartbeat_due = core.now() + session::k_heartbeat_interval;
    session.status_due = core.now();
    session.key = key;
    session.join_armed = false;

    auto activated = signed_action(*http, session.origin, session.token, *key, "activatesdk", authorization.value());
    if (!activated) return fail(activated.error().message);
    const Json& state = activated.value();
    if (!state.is_object() || !state.contains("state") || !state["state"].is_string() ||
        state["state"].get_ref<const std::string&>() != "ready")
        return fail("เซิร์ฟเวอร์ยังยืนยันบัญชีไม่สำเร็จ");

    // The server has activated the session already; a failure here still fails the
    // sign-in and sends no logout.
    auto recorded = record_software_key(core.platform, *key);
    if (!recorded) return recorded.failure();
    return session;
}

}  // namespace

CommandResult cmd_sign_in(Core& core, const Json&) {
    auto l = core.state.lock();
    if (l->session || l->state == "authorizing" || l->sign_in_running) return fail(k_already_linking);
    if (!l->detected.discord || !l->detected.steam) return fail("เปิด Discord และ Steam บน Windows แล้วเข้าสู่ระบบก่อน");
    const std::uint64_t attempt = ++l->sign_in_generation;
    l->sign_in_running = true;
    std::unique_ptr<DiscordLink> link = std::move(l->discord_link);
    l->state = "authorizing";
    l->error.reset();
    const std::shared_ptr<HttpClient> http = l->client;
    // The player approves in Discord meanwhile; the page must be able to show that.
    l.unlock();

    std::optional<Result<ServerSession>> outcome;
    try {
        outcome.emplace(link_accounts(core, http.get(), link));
    } catch (...) {
        // Never leave the record stuck in "authorizing" without its link.
        l.relock();
        l->sign_in_running = false;
        if (!l->discord_link) l->discord_link = std::move(link);
        if (l->sign_in_generation == attempt) reset_signed_out(*l, std::nullopt, core.now());
        throw;
    }

    l.relock();
    l->sign_in_running = false;
    // A link the background checks opened after a sign-out is as good as ours.
    if (!l->discord_link) l->discord_link = std::move(link);
    if (l->sign_in_generation != attempt) {
        // The player signed out while approving: this attempt stores nothing, and the
        // server is told to drop the session it made for it.
        l.unlock();
        if (*outcome && outcome->value().key && http)
            (void)signed_action(*http, outcome->value().origin, outcome->value().token, *outcome->value().key,
                                "logout");
        return fail(k_cancelled_by_sign_out);
    }
    if (!*outcome) {
        reset_signed_out(*l, outcome->error(), core.now());
        return outcome->failure();
    }
    ServerSession& session = outcome->value();
    apply_detected_accounts(*l, DetectedAccounts{session.discord, session.steam});
    // Accounts are not re-detected while signed in.
    l->discord_link.reset();
    l->session = std::move(session);
    l->state = "idle";
    return Json(nullptr);
}

CommandResult cmd_reload_accounts(Core& core, const Json&) {
    auto l = core.state.lock();
    // A sign-in still running owns the Discord link, even after a sign-out.
    if (l->state != "signedout" || l->sign_in_running) return fail("ตรวจบัญชีใหม่ได้ก่อนเชื่อมบัญชี");
    // A fresh scan and handshake every time: the player pressed the button because
    // what is shown looks wrong.
    l->discord_link.reset();
    DetectedAccounts found = detect_accounts(account_sources(core), k_reload_handshake_limit, l->discord_link);
    apply_detected_accounts(*l, std::move(found));
    l->next_account_check = core.now();
    l->error.reset();
    return Json(nullptr);
}

CommandResult cmd_sign_out(Core& core, const Json&) {
    auto l = core.state.lock();
    std::optional<ServerSession> session = std::move(l->session);
    l->session.reset();
    // An attempt still waiting for Discord must not sign the player back in.
    ++l->sign_in_generation;
    reset_signed_out(*l, std::nullopt, core.now());
    // Best effort, still under the lock: signing out succeeds locally whatever the
    // server says, or whether it can be reached at all.
    if (session && session->key && l->client)
        (void)signed_action(*l->client, session->origin, session->token, *session->key, "logout");
    return Json(nullptr);
}

}  // namespace tolvane
