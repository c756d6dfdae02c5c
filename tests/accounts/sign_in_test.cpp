/*
 * Runs the sign_in and sign_out commands through the Dispatcher against a whole sandboxed machine.
 * It includes a CommunityServer on loopback that checks each proof, a FakeDiscord on the IPC
 * socket, a steam.exe helper process with its registry values, the fake Social SDK beside the
 * program, and host key storage in the sandbox. SetUp ends by reloading accounts, so before each
 * test the core already holds a detected Discord and Steam account and a Discord link. Tests
 * inspect the command result, the snapshot command's JSON, the core's locked state and the proofs
 * the server recorded. Several tests put the SDK in hold mode and run sign_in on another thread,
 * so they can act while the player is being asked.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "account_test_support.h"
#include "accounts/detect_accounts.h"
#include "core/commands.h"
#include "core/core.h"
#include "app/dispatcher.h"
#include "community_server/community_server.h"
#include "fixtures/test_shell.h"
#include "net/http_client.h"
#include "platform/job.h"
#include "platform/key_storage.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "server/device_key.h"

using namespace tolvane;
using namespace tolvane::test;
using namespace std::chrono_literals;

namespace {

const std::string k_discord_id = "444444444444444444";
// Matches the ActiveUser value SetUp writes; set_active_user(8) makes Steam report a different
// account.
const std::string k_steam_id = "76561197960265735";  // ActiveUser 7
// The text a sign-in fails with when the accounts differ from those detected at the start.
constexpr const char* k_changed = "บัญชี Discord หรือ Steam เปลี่ยนระหว่างเชื่อมบัญชี";

// Key storage whose platform (TPM) provider is a second file provider: a machine with a
// working TPM.
class StorageWithTpm final : public platform::KeyStorage {
public:
    // Every provider name is served by a file provider, and the platform crypto provider gets its
    // own tpm folder, so opening it succeeds as on a machine with a working TPM.
    explicit StorageWithTpm(std::filesystem::path root) : m_root(std::move(root)) {}
    platform::SecurityStatus open_storage_provider(std::string_view name, std::uint32_t,
                                                   std::unique_ptr<platform::StorageProvider>& out) override {
        out = platform::make_file_key_provider(m_root / (name == platform::k_platform_crypto_provider ? "tpm" : "soft"));
        return platform::k_key_ok;
    }

private:
    std::filesystem::path m_root;
};

// The whole machine of a sign-in: the community server on loopback that verifies every
// proof, a Discord client on the IPC socket, steam.exe with its registry values, the
// fake SDK beside the program, and the device key in the sandbox.
// Key storage that breaks in a way nobody planned for.
class ThrowingStorage final : public platform::KeyStorage {
public:
    // Every provider open throws, so the sign-in fails with an exception that no command maps to a
    // specific message.
    platform::SecurityStatus open_storage_provider(std::string_view, std::uint32_t,
                                                   std::unique_ptr<platform::StorageProvider>&) override {
        throw std::runtime_error("provider crashed");
    }
};

class SignIn : public testing::Test {
protected:
    void SetUp() override {
        auto started = CommunityServer::start();
        ASSERT_TRUE(started) << started.error();
        server = std::move(started.value());

        // XDG_RUNTIME_DIR is pointed at the sandbox so that IPC lookups for Discord reach the
        // fake's socket. The old value is kept so TearDown can restore it for later tests.
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        if (old) m_old_runtime = old;
        std::filesystem::create_directories(ipc_dir);
        ::setenv("XDG_RUNTIME_DIR", ipc_dir.c_str(), 1);

        // A manual clock keeps core->now() fixed, so session due times can be compared exactly.
        clock = std::make_shared<ManualClock>();
        platform::Platform p;
        p.clock = clock;
        p.config_dir = sb / "config";
        p.local_data_dir = sb / "data";
        p.program_dir = sb / "program";
        p.registry = platform::make_file_registry(sb / "hive");
        p.processes = platform::make_proc_process_table();
        p.keys = platform::make_host_key_storage(p.local_data_dir);
        Settings s;
        s.api_origin = server->origin();
        s.discord_app_id = "1300000000000000000";
        s.proof_domain_tag = "TOLVANE-LAUNCHER-PROOF/1.0\n";
        HttpClientOptions ho;
        // The server's certificate is trusted through its CA file.
        ho.extra_ca_file = server->ca_file();
        auto http = HttpClient::create(ho);
        ASSERT_TRUE(http) << http.error();
        core = std::make_unique<Core>(s, std::move(p), http.value(), shell);
        dispatcher = std::make_unique<Dispatcher>(*core);

        sdk = std::make_unique<FakeSdk>(sb / "program");
        sdk->configure(R"({"mode":"approve","code":"code-1","verifier":"verifier-1","redirect_uri":"http://127.0.0.1/cb"})");
        discord = std::make_unique<FakeDiscord>(sb, ipc_dir, 0, discord_user(k_discord_id, "Linked"));
        // steam_sleeper is copied under the name steam.exe so that process detection sees it, and
        // it prints ready once it has started.
        steam = std::make_unique<ChildProcess>(copy_program(helper_binary("steam_sleeper"), sb / "steam", "steam.exe"),
                                               std::vector<std::string>{});
        ASSERT_EQ(steam->read_line(), "ready");
        set_active_user(7);
        // Detection runs before each test so sign_in has accounts and a Discord link to start
        // from.
        auto reloaded = dispatcher->invoke_sync("reload_accounts");
        ASSERT_TRUE(reloaded) << reloaded.error();
    }
    void TearDown() override {
        dispatcher.reset();
        // Restores XDG_RUNTIME_DIR to its value before SetUp, or removes it if it was unset.
        if (m_old_runtime) ::setenv("XDG_RUNTIME_DIR", m_old_runtime->c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
    }

    void set_active_user(std::uint32_t user) {
        auto& reg = *core->platform.registry;
        const char* ap = "Software\\Valve\\Steam\\ActiveProcess";
        // Steam's active process pid must be the running helper's pid, and ActiveUser selects
        // which account is reported.
        ASSERT_EQ(reg.set_value(platform::Hive::current_user, ap, "pid", platform::RegValue::dword(steam->pid())), 0);
        ASSERT_EQ(reg.set_value(platform::Hive::current_user, ap, "ActiveUser", platform::RegValue::dword(user)), 0);
    }
    bool marker_present() {
        platform::RegValue v;
        // A 0 return means the value was found; a working TPM key leaves no marker, and the
        // software key leaves one.
        return core->platform.registry->get_value(platform::Hive::current_user, std::string(k_key_marker_key),
                                                  std::string(k_key_marker_value), v) == 0;
    }
    Json snapshot() {
        auto s = dispatcher->invoke_sync("snapshot");
        EXPECT_TRUE(s);
        // Returns an empty Json on failure, so callers can still index it after the EXPECT has
        // recorded the failure.
        return s ? s.value() : Json();
    }
    // A failed sign-in leaves the player signed out with the text shown and the Discord
    // link kept for the background checks.
    void expect_failed_with(const CommandResult& r, const std::string& text, bool link_kept = true) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), text);
        const Json s = snapshot();
        EXPECT_EQ(s["state"], "signedout");
        EXPECT_EQ(s["error"], text);
        auto l = core->state.lock();
        EXPECT_FALSE(l->session);
        // Callers pass false only when the Discord client was stopped before the attempt.
        EXPECT_EQ(bool(l->discord_link), link_kept);
    }

    Sandbox sb;
    std::filesystem::path ipc_dir = sb / "ipc";
    std::unique_ptr<CommunityServer> server;
    std::shared_ptr<ManualClock> clock;
    TestShell shell;
    std::unique_ptr<Core> core;
    std::unique_ptr<Dispatcher> dispatcher;
    std::unique_ptr<FakeSdk> sdk;
    std::unique_ptr<FakeDiscord> discord;
    std::unique_ptr<ChildProcess> steam;

private:
    std::optional<std::string> m_old_runtime;
};

TEST_F(SignIn, LinksBothAccountsAndTheDeviceKey) {
    auto r = dispatcher->invoke_sync("sign_in");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value(), Json(nullptr));

    const Json s = snapshot();
    EXPECT_EQ(s["state"], "idle");
    EXPECT_EQ(dump_json(s["discord"]), R"({"id":"444444444444444444","name":"Linked"})");
    EXPECT_EQ(s["steam"]["id"], k_steam_id);
    EXPECT_EQ(s["error"], nullptr);

    // The server verified the activation proof itself, authorization digest included.
    const auto proofs = server->proofs();
    ASSERT_EQ(proofs.size(), 1u);
    EXPECT_EQ(proofs[0].action, "activatesdk");
    EXPECT_TRUE(proofs[0].verified);
    ASSERT_TRUE(proofs[0].authorization);
    EXPECT_EQ(proofs[0].authorization->code, "code-1");
    EXPECT_EQ(proofs[0].authorization->verifier, "verifier-1");
    EXPECT_EQ(proofs[0].authorization->redirect_uri, "http://127.0.0.1/cb");
    auto server_session = server->session(proofs[0].session);
    ASSERT_TRUE(server_session);
    EXPECT_TRUE(server_session->activated);
    EXPECT_EQ(server_session->discord_id, k_discord_id);
    EXPECT_EQ(server_session->steam_id, k_steam_id);

    {
        auto l = core->state.lock();
        ASSERT_TRUE(l->session);
        EXPECT_EQ(l->session->token, proofs[0].session);
        // The first heartbeat is due 60 s after sign-in and the first status check at once; the
        // manual clock makes both exact.
        EXPECT_EQ(l->session->heartbeat_due, core->now() + 60s);
        EXPECT_EQ(l->session->status_due, core->now());
        EXPECT_FALSE(l->session->game_started);
        EXPECT_FALSE(l->session->join_armed);
        EXPECT_FALSE(l->discord_link);  // accounts are not watched while signed in
    }
    // Dropping the link closes the connection, which the fake reports as eof.
    EXPECT_EQ(discord->process().wait_for("eof"), "eof");
    EXPECT_TRUE(marker_present());  // no TPM here: the software key was bound
    sdk->expect_all_released();

    // A second sign-in while signed in changes nothing.
    auto again = dispatcher->invoke_sync("sign_in");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "กำลังเชื่อมบัญชีอยู่แล้ว");
    // The refused second attempt left the first session's token in place.
    EXPECT_EQ(core->state.lock()->session->token, proofs[0].session);

    // Sign-out tells the server, which ends the session.
    auto out = dispatcher->invoke_sync("sign_out");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(snapshot()["state"], "signedout");
    EXPECT_FALSE(server->session(proofs[0].session));
    // Sign-out adds a second proof, logout, which the server verifies.
    ASSERT_EQ(server->proofs().size(), 2u);
    EXPECT_EQ(server->proofs()[1].action, "logout");
    EXPECT_TRUE(server->proofs()[1].verified);
}

TEST_F(SignIn, TpmKeyLeavesNoMarker) {
    // With StorageWithTpm the key goes to the platform provider, and no marker is written.
    core->platform.keys = std::make_shared<StorageWithTpm>(sb / "keys");
    auto r = dispatcher->invoke_sync("sign_in");
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(marker_present());
}

TEST_F(SignIn, RefusedBeforeStartingWithoutChange) {
    {
        auto l = core->state.lock();
        // Without a detected Steam account sign_in is refused up front, and the state, the earlier
        // error and the link stay as they were.
        l->detected.steam.reset();
        l->error = "earlier";
    }
    auto r = dispatcher->invoke_sync("sign_in");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "เปิด Discord และ Steam บน Windows แล้วเข้าสู่ระบบก่อน");
    auto l = core->state.lock();
    EXPECT_EQ(l->state, "signedout");
    EXPECT_EQ(l->error, "earlier");
    EXPECT_TRUE(l->discord_link);

    // Setting the state by hand makes sign_in see an attempt that is already running.
    l->state = "authorizing";
    // Released before invoking, so the test does not hold the state while the command runs.
    l.unlock();
    auto busy = dispatcher->invoke_sync("sign_in");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "กำลังเชื่อมบัญชีอยู่แล้ว");
}

TEST_F(SignIn, DiscordClosedSinceTheLastCheck) {
    // Stopping the fake Discord before sign_in makes the attempt fail before any proof, and the
    // dead link is not kept.
    discord.reset();
    expect_failed_with(dispatcher->invoke_sync("sign_in"), "เปิด Discord บน Windows แล้วเข้าสู่ระบบก่อน",
                       /*link_kept=*/false);
    EXPECT_TRUE(server->proofs().empty());
}

struct ServerRefusal {
    const char* label;
    std::function<void(CommunityServer&)> script;
    std::string text;
};

class SignInRefused : public SignIn, public testing::WithParamInterface<ServerRefusal> {};

TEST_P(SignInRefused, EndsSignedOutWithTheText) {
    // Scripts the server's next answer before the attempt starts.
    GetParam().script(*server);
    // The Discord link is taken for the attempt and put back afterwards.
    auto r = dispatcher->invoke_sync("sign_in");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GetParam().text);
    const Json s = snapshot();
    EXPECT_EQ(s["state"], "signedout");
    EXPECT_EQ(s["error"], GetParam().text);
    auto l = core->state.lock();
    EXPECT_FALSE(l->session);
    EXPECT_TRUE(l->discord_link);
    // A refused attempt leaves no key marker behind.
    EXPECT_FALSE(marker_present());
}

// A JSON reply with the given body, used to return malformed start answers; the status is left at
// ServerResponse's default.
ServerResponse start_answer(const std::string& body) {
    ServerResponse r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body;
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SignInRefused,
    testing::Values(
        ServerRefusal{"browser_member_even_null",
                      [](CommunityServer& s) {
                          // A 43-character session passes on its own (42 and 44 are refused
                          // below), so this case fails only because a browser member is present,
                          // even as null.
                          s.script_next("start", start_answer(R"({"session":")" + std::string(43, 's') +
                                                             R"(","browser":null})"));
                      },
                      "เซิร์ฟเวอร์ยังไม่ได้เปิดการเชื่อมบัญชีจาก Discord Client"},
        ServerRefusal{"session_42",
                      [](CommunityServer& s) {
                          s.script_next("start", start_answer(R"({"session":")" + std::string(42, 's') + "\"}"));
                      },
                      "เซิร์ฟเวอร์ส่งเซสชันไม่ถูกต้อง"},
        ServerRefusal{"session_44",
                      [](CommunityServer& s) {
                          s.script_next("start", start_answer(R"({"session":")" + std::string(44, 's') + "\"}"));
                      },
                      "เซิร์ฟเวอร์ส่งเซสชันไม่ถูกต้อง"},
        ServerRefusal{"session_number",
                      [](CommunityServer& s) { s.script_next("start", start_answer(R"({"session":12345})")); },
                      "เซิร์ฟเวอร์ส่งเซสชันไม่ถูกต้อง"},
        ServerRefusal{"start_device_conflict",
                      [](CommunityServer& s) { s.refuse_next("start", 403, R"({"error":"device_conflict"})"); },
                      "บัญชี Steam หรือกุญแจเครื่องไม่ตรงกับที่ผูกไว้ หากเปลี่ยนเครื่องหรือต้องเปลี่ยนกุญแจจาก TPM ให้ติดต่อแอดมิน"},
        ServerRefusal{"activatesdk_idle",
                      [](CommunityServer& s) {
                          // activatesdk answers with state idle instead of completing, and the
                          // sign-in fails with its own text.
                          s.on_action("activatesdk", [](ActionCall&) { return json_answer(200, Json{{"state", "idle"}}); });
                      },
                      "เซิร์ฟเวอร์ยังยืนยันบัญชีไม่สำเร็จ"},
        ServerRefusal{"activatesdk_login_denied",
                      [](CommunityServer& s) { s.refuse_next("prove", 403, R"({"error":"login_denied"})"); },
                      "ยืนยัน Discord ไม่สำเร็จ กรุณาตรวจ Role แล้วเชื่อมบัญชีใหม่"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(SignIn, SdkFailureIsShown) {
    // The SDK's error code 4004 is carried into the text.
    sdk->configure(R"({"mode":"fail","error_code":4004})");
    expect_failed_with(dispatcher->invoke_sync("sign_in"), "Discord Social SDK ยืนยันบัญชีไม่สำเร็จ (4004)");
    EXPECT_TRUE(server->proofs().empty());  // nothing activated
}

TEST_F(SignIn, SteamUserSwitchedWhileApproving) {
    sdk->configure(R"({"mode":"hold"})");
    // The sign-in runs on another thread because the held SDK blocks it until release.
    auto pending = std::async(std::launch::async, [&] { return dispatcher->invoke_sync("sign_in"); });
    // Wait until the player is being asked; the page can see that meanwhile.
    for (int i = 0; i < 500 && sdk->report()["authorizes"] != 1; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(sdk->report()["authorizes"], 1);
    EXPECT_EQ(snapshot()["state"], "authorizing");
    // Reloading accounts is refused while an authorization is in progress.
    EXPECT_FALSE(dispatcher->invoke_sync("reload_accounts"));

    // Switching ActiveUser to 8 changes the Steam account during approval, so the attempt stops
    // with k_changed before any proof is sent.
    set_active_user(8);
    sdk->release();
    expect_failed_with(pending.get(), k_changed);
    EXPECT_TRUE(server->proofs().empty());
}

TEST_F(SignIn, DiscordRenameWhileApprovingIsFine) {
    sdk->configure(R"({"mode":"hold"})");
    auto pending = std::async(std::launch::async, [&] { return dispatcher->invoke_sync("sign_in"); });
    for (int i = 0; i < 500 && sdk->report()["authorizes"] != 1; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(sdk->report()["authorizes"], 1);
    // A new name for the same Discord id is not a change of account.
    discord->send_user_update(discord_user(k_discord_id, "Renamed"));
    sdk->release();
    auto r = pending.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(snapshot()["discord"]["name"], "Linked");  // the accounts linked at the start
}

TEST_F(SignIn, SignOutWhileApprovingIsKept) {
    sdk->configure(R"({"mode":"hold"})");
    auto pending = std::async(std::launch::async, [&] { return dispatcher->invoke_sync("sign_in"); });
    for (int i = 0; i < 500 && sdk->report()["authorizes"] != 1; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(sdk->report()["authorizes"], 1);

    // Sign-out is accepted during the approval, and the snapshot shows signedout at once.
    ASSERT_TRUE(dispatcher->invoke_sync("sign_out"));
    EXPECT_EQ(snapshot()["state"], "signedout");
    // The attempt still runs: nothing may start beside it.
    auto second = dispatcher->invoke_sync("sign_in");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "กำลังเชื่อมบัญชีอยู่แล้ว");
    // Reloading accounts is refused as well while the attempt runs.
    auto reload = dispatcher->invoke_sync("reload_accounts");
    ASSERT_FALSE(reload);
    EXPECT_EQ(reload.error(), "ตรวจบัญชีใหม่ได้ก่อนเชื่อมบัญชี");

    // Once released, the attempt finishes activating, sees the sign-out and cancels itself,
    // leaving no error in the snapshot.
    sdk->release();
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "ยกเลิกการเชื่อมบัญชีแล้ว เพราะออกจากระบบระหว่างรอ");
    const Json s = snapshot();
    EXPECT_EQ(s["state"], "signedout");
    EXPECT_EQ(s["error"], nullptr);
    {
        auto l = core->state.lock();
        EXPECT_FALSE(l->session);
        EXPECT_TRUE(l->discord_link);  // background checks go on with it
    }
    // The server activated the attempt's session, then heard it is not wanted.
    const auto proofs = server->proofs();
    ASSERT_EQ(proofs.size(), 2u);
    EXPECT_EQ(proofs[0].action, "activatesdk");
    EXPECT_EQ(proofs[1].action, "logout");
    EXPECT_TRUE(proofs[1].verified);
    // The activated session no longer exists on the server.
    EXPECT_FALSE(server->session(proofs[0].session));

    // The player can link again afterwards.
    sdk->configure(R"({"mode":"approve","code":"code-2","verifier":"verifier-2","redirect_uri":"http://127.0.0.1/cb"})");
    auto again = dispatcher->invoke_sync("sign_in");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(snapshot()["state"], "idle");
}

TEST_F(SignIn, UnexpectedErrorWhileLinkingReturnsToSignedOut) {
    // After the generic error the state is signedout and the link is kept; restoring host key
    // storage lets the next attempt succeed.
    core->platform.keys = std::make_shared<ThrowingStorage>();
    auto r = dispatcher->invoke_sync("sign_in");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "คำสั่งทำงานผิดพลาดโดยไม่คาดคิด กรุณาลองใหม่");
    EXPECT_EQ(snapshot()["state"], "signedout");
    EXPECT_TRUE(core->state.lock()->discord_link);

    core->platform.keys = platform::make_host_key_storage(core->platform.local_data_dir);
    auto again = dispatcher->invoke_sync("sign_in");
    ASSERT_TRUE(again) << again.error();
}

TEST_F(SignIn, SignOutWithoutTheServerStillSignsOut) {
    ASSERT_TRUE(dispatcher->invoke_sync("sign_in"));
    // A game running under the launcher's job.
    auto game = copy_program(helper_binary("steam_sleeper"), sb / "game", "HogwartsLegacy.exe");
    // The game is a copy of the sleeper started under a job, so sign_out can end it.
    auto started = platform::make_job_factory()->start(game, "\"" + game.string() + "\"", sb / "game");
    ASSERT_TRUE(started);
    auto job = started.take();
    const std::uint32_t game_pid = job->process_id();
    {
        auto l = core->state.lock();
        // The job is moved into the state, where sign_out finds it.
        l->game_job = std::move(job);
        l->canKill = true;
        l->error = "old";
    }
    // With the server gone the logout proof cannot be delivered, yet sign-out still succeeds.
    server.reset();  // the network is gone
    auto r = dispatcher->invoke_sync("sign_out");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value(), Json(nullptr));
    bool game_ended = false;
    // Polls up to 300 times at 10 ms, about 3 s, for the game process to disappear.
    for (int i = 0; i < 300 && !game_ended; ++i) {
        game_ended = !core->platform.processes->find(game_pid);
        if (!game_ended) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(game_ended);
    const Json s = snapshot();
    EXPECT_EQ(s["state"], "signedout");
    EXPECT_EQ(s["error"], nullptr);
    // canKill and the old error are both cleared by sign-out.
    EXPECT_EQ(s["canKill"], false);
    EXPECT_FALSE(core->state.lock()->session);

    // Signing out when not signed in is fine too.
    EXPECT_TRUE(dispatcher->invoke_sync("sign_out"));
}

}  // namespace
