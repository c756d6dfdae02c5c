/*
 * Drives the account commands of a Core through its Dispatcher against real helper processes: a
 * FakeDiscord server under a redirected XDG_RUNTIME_DIR, a registry hive stored in the sandbox,
 * and a sleeping child copied as steam.exe whose pid and active user go into that hive. A
 * ManualClock lets the tests step the schedule kept in next_account_check. The tests check that
 * reload_accounts rescans and clears the error only while signed out, and that session_tick
 * redetects after 2 s when an account is missing and 15 s when both are found, only in the
 * signed-out state.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "account_test_support.h"
#include "session/account_detection.h"
#include "session/session_commands.h"
#include "core/commands.h"
#include "core/core.h"
#include "app/dispatcher.h"
#include "fixtures/test_shell.h"
#include "platform/processes.h"
#include "platform/registry.h"

using namespace tolvane;
using namespace tolvane::test;
using namespace std::chrono_literals;

namespace {

const std::string k_discord_id = "333333333333333333";

// A core whose machine is the sandbox: Discord's IPC folder, a registry hive and real
// processes. The HTTP client is not needed before sign-in.
class AccountCommands : public testing::Test {
protected:
    void SetUp() override {
        // The earlier value is saved so TearDown can restore it, or unset the variable when there
        // was none.
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        if (old) m_old_runtime = old;
        std::filesystem::create_directories(ipc_dir);
        ::setenv("XDG_RUNTIME_DIR", ipc_dir.c_str(), 1);

        clock = std::make_shared<ManualClock>();
        platform::Platform p;
        p.clock = clock;
        p.program_dir = sb / "program";
        p.registry = platform::make_file_registry(sb / "hive");
        p.processes = platform::make_proc_process_table();
        Settings s;
        // This app id reappears in the handshake line the fake server prints.
        s.discord_app_id = "1300000000000000000";
        core = std::make_unique<Core>(s, std::move(p), nullptr, shell);
        dispatcher = std::make_unique<Dispatcher>(*core);
    }
    void TearDown() override {
        dispatcher.reset();
        if (m_old_runtime) ::setenv("XDG_RUNTIME_DIR", m_old_runtime->c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
    }

    // The helper prints ready once running; only then are its pid and the active user written
    // under ActiveProcess, so detection finds a live process with that pid.
    void start_steam(std::uint32_t active_user) {
        steam = std::make_unique<ChildProcess>(copy_program(helper_binary("steam_sleeper"), sb / "steam-bin", "steam.exe"),
                                               std::vector<std::string>{});
        ASSERT_EQ(steam->read_line(), "ready");
        auto& reg = *core->platform.registry;
        const char* ap = "Software\\Valve\\Steam\\ActiveProcess";
        ASSERT_EQ(reg.set_value(platform::Hive::current_user, ap, "pid", platform::RegValue::dword(steam->pid())), 0);
        ASSERT_EQ(reg.set_value(platform::Hive::current_user, ap, "ActiveUser", platform::RegValue::dword(active_user)), 0);
    }

    // Declared first so it is destroyed last, after the steam child, the dispatcher and the core
    // that use paths inside it.
    Sandbox sb;
    std::filesystem::path ipc_dir = sb / "ipc";
    std::shared_ptr<ManualClock> clock;
    TestShell shell;
    std::unique_ptr<Core> core;
    std::unique_ptr<Dispatcher> dispatcher;
    std::unique_ptr<ChildProcess> steam;

private:
    std::optional<std::string> m_old_runtime;
};

// Seeds a kept link, an error and a check due in 15 s, then advances 3 s; the reload must drop and
// redo the link, clear the error and make the next check due at once.
TEST_F(AccountCommands, ReloadScansAfreshAndStoresTheResult) {
    FakeDiscord discord(sb, ipc_dir, 0, discord_user(k_discord_id, "Reloaded"));
    start_steam(5);
    {
        auto l = core->state.lock();
        detect_accounts(account_sources(*core), 2s, l->discord_link);
        ASSERT_TRUE(l->discord_link);
        l->error = "old failure";
        l->next_account_check = core->now() + 15s;
    }
    clock->advance(3s);

    auto r = dispatcher->invoke_sync("reload_accounts");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value(), Json(nullptr));

    // The kept link was dropped and a new one handshaken.
    EXPECT_EQ(discord.process().wait_for("eof"), "eof");
    EXPECT_EQ(discord.process().wait_for("handshake"), R"(handshake {"v":1,"client_id":"1300000000000000000"})");
    auto snap = dispatcher->invoke_sync("snapshot");
    ASSERT_TRUE(snap);
    EXPECT_EQ(dump_json(snap.value()["discord"]), R"({"id":"333333333333333333","name":"Reloaded"})");
    // start_steam(5) gives this id; start_steam(1) in SignedOutTickRedetectsOnSchedule expects one
    // lower by 4, matching the active users.
    EXPECT_EQ(dump_json(snap.value()["steam"]), R"({"id":"76561197960265733","name":null})");
    EXPECT_EQ(snap.value()["checkingApps"], false);
    EXPECT_EQ(snap.value()["error"], nullptr);
    auto l = core->state.lock();
    EXPECT_TRUE(l->discord_link);
    EXPECT_EQ(l->next_account_check, core->now());
}

// Every state but signed out is refused with the same text, and neither checkingApps nor the error
// is touched.
TEST_F(AccountCommands, ReloadOnlyWhileSignedOut) {
    for (const char* state : {"idle", "authorizing", "waiting"}) {
        {
            auto l = core->state.lock();
            l->state = state;
            l->error = "kept";
        }
        auto r = dispatcher->invoke_sync("reload_accounts");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "ตรวจบัญชีใหม่ได้ก่อนเชื่อมบัญชี");
        auto l = core->state.lock();
        EXPECT_TRUE(l->checkingApps);
        EXPECT_EQ(l->error, "kept");
    }
}

TEST_F(AccountCommands, SignedOutTickRedetectsOnSchedule) {
    // Nothing is running yet: the first due tick finds neither account and looks again
    // 2 s later.
    session_tick(*core, *core->state.lock());
    {
        auto l = core->state.lock();
        EXPECT_FALSE(l->checkingApps);
        EXPECT_FALSE(l->detected.discord || l->detected.steam);
        EXPECT_EQ(l->next_account_check, core->now() + 2s);
    }

    FakeDiscord discord(sb, ipc_dir, 0, discord_user(k_discord_id, "Ticked"));
    start_steam(1);
    // One second into the two-second wait: the tick must not detect yet.
    clock->advance(1s);
    session_tick(*core, *core->state.lock());
    EXPECT_FALSE(core->state.lock()->detected.discord);  // not due yet

    // Now exactly due, so both running helpers are found.
    clock->advance(1s);
    session_tick(*core, *core->state.lock());
    {
        auto l = core->state.lock();
        EXPECT_EQ(l->discord, (AccountInfo{k_discord_id, "Ticked"}));
        EXPECT_EQ(l->steam, (AccountInfo{"76561197960265729", std::nullopt}));
        EXPECT_EQ(l->next_account_check, core->now() + 15s);  // both found
    }

    // While authorizing, and while signed in, the tick leaves the accounts alone.
    steam->stop();
    clock->advance(15s);
    {
        auto l = core->state.lock();
        l->state = "authorizing";
    }
    session_tick(*core, *core->state.lock());
    EXPECT_TRUE(core->state.lock()->steam);
    {
        auto l = core->state.lock();
        l->state = "idle";
        l->session = ServerSession{};
    }
    session_tick(*core, *core->state.lock());
    EXPECT_TRUE(core->state.lock()->steam);

    {
        auto l = core->state.lock();
        l->session.reset();
        // Back to signed out: the due tick drops Steam, keeps Discord, and since an account is
        // missing schedules the next look in 2 s.
        l->state = "signedout";
    }
    session_tick(*core, *core->state.lock());
    auto l = core->state.lock();
    EXPECT_FALSE(l->steam);  // Steam has exited
    EXPECT_TRUE(l->discord);
    EXPECT_EQ(l->next_account_check, core->now() + 2s);
}

}  // namespace
